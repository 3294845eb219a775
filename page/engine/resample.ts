import { round } from "./numbers";
import { Sound } from "./sound";
import { decodeWav, encodeWav } from "./wav";

/** Answers the WAV that FFmpeg made from a 32-bit float WAV at the target rate, or throws its failure text. */
export type WavResampler = (body: Uint8Array, rate: number) => Promise<ArrayBuffer | Uint8Array>;

/**
 * Changes a sound's rate with an anti-aliasing filter, keeping its channels:
 * through `native` where the program has one (FFmpeg), otherwise through the
 * web view's own audio. The same rate gives the same Sound back. Failures are
 * the native failure texts unchanged, or the web view's own errors.
 */
export async function resampleBandLimited(sound: Sound, rate: number, native?: WavResampler): Promise<Sound> {
  if (sound.sampleRate === rate) return sound;
  return native ? resampleThroughWav(sound, rate, native) : resampleOffline(sound, rate);
}

/**
 * The desktop exchange: the sound goes out as a 32-bit float WAV and the WAV
 * that comes back is read. The command-line runner sends it to the same
 * native resample as the editor's command does.
 */
export async function resampleThroughWav(sound: Sound, rate: number, send: WavResampler): Promise<Sound> {
  const reply = await send(encodeWav(sound, 32), rate);
  return decodeWav(reply instanceof Uint8Array ? reply : new Uint8Array(reply)).sound;
}

const parallelDecodes = 4;

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

/** Stopband attenuation of the anti-alias low-pass, in dB. */
const stopbandDb = 160;
/** The low-pass passes up to this share of the new Nyquist and stops from the Nyquist itself. */
const passbandShare = 0.9;

function besselI0(x: number): number {
  let sum = 1;
  let term = 1;
  for (let k = 1; term > sum * 1e-17; k++) {
    term *= (x / (2 * k)) ** 2;
    sum += term;
  }
  return sum;
}

/**
 * A Kaiser-windowed sinc low-pass at the source rate whose stopband begins at
 * the new Nyquist. Odd length, so that its delay is a whole number of frames;
 * unit gain at DC.
 */
function antiAliasKernel(from: number, to: number): Float64Array {
  const stop = to / 2;
  const pass = stop * passbandShare;
  const cutoff = (pass + stop) / 2 / from;
  const width = (stop - pass) / from;
  const beta = 0.1102 * (stopbandDb - 8.7);
  const taps = 2 * Math.ceil((stopbandDb - 7.95) / (14.36 * width) / 2) + 1;
  const half = (taps - 1) / 2;
  const h = new Float64Array(taps);
  const norm = besselI0(beta);
  let sum = 0;
  for (let i = 0; i < taps; i++) {
    const t = i - half;
    const sinc = t === 0 ? 2 * cutoff : Math.sin(2 * Math.PI * cutoff * t) / (Math.PI * t);
    h[i] = (sinc * besselI0(beta * Math.sqrt(Math.max(0, 1 - (t / half) ** 2)))) / norm;
    sum += h[i];
  }
  for (let i = 0; i < taps; i++) h[i] /= sum;
  return h;
}

/** An in-place radix-2 complex FFT of one power-of-two size, tables made once. */
class Fft {
  readonly size: number;
  private readonly cos: Float64Array;
  private readonly sin: Float64Array;
  private readonly reversed: Uint32Array;

  constructor(size: number) {
    this.size = size;
    this.cos = new Float64Array(size / 2);
    this.sin = new Float64Array(size / 2);
    for (let i = 0; i < size / 2; i++) {
      this.cos[i] = Math.cos((2 * Math.PI * i) / size);
      this.sin[i] = -Math.sin((2 * Math.PI * i) / size);
    }
    this.reversed = new Uint32Array(size);
    const bits = Math.log2(size);
    for (let i = 0; i < size; i++) {
      let r = 0;
      for (let b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b);
      this.reversed[i] = r;
    }
  }

  /** Forward transform; the inverse is the forward one of the conjugate, conjugated and scaled. */
  transform(re: Float64Array, im: Float64Array): void {
    const n = this.size;
    const rev = this.reversed;
    for (let i = 0; i < n; i++) {
      const j = rev[i];
      if (j > i) {
        let t = re[i];
        re[i] = re[j];
        re[j] = t;
        t = im[i];
        im[i] = im[j];
        im[j] = t;
      }
    }
    // Stages in pairs (one radix-4 pass does two radix-2 ones); an odd stage
    // count starts with the first stage alone, which needs no twiddle factors.
    let h = 1;
    if (Math.log2(n) % 2 === 1) {
      for (let a = 0; a < n; a += 2) {
        const b = a + 1;
        const xr = re[b];
        const xi = im[b];
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
      h = 2;
    }
    const cos = this.cos;
    const sin = this.sin;
    for (; 4 * h <= n; h *= 4) {
      const s1 = n / (2 * h);
      const s2 = n / (4 * h);
      for (let i = 0; i < n; i += 4 * h) {
        for (let k = 0; k < h; k++) {
          const i0 = i + k;
          const i1 = i0 + h;
          const i2 = i1 + h;
          const i3 = i2 + h;
          const w1r = cos[k * s1];
          const w1i = sin[k * s1];
          const w2r = cos[k * s2];
          const w2i = sin[k * s2];
          let tr = re[i1] * w1r - im[i1] * w1i;
          let ti = re[i1] * w1i + im[i1] * w1r;
          const b0r = re[i0] + tr;
          const b0i = im[i0] + ti;
          const b1r = re[i0] - tr;
          const b1i = im[i0] - ti;
          tr = re[i3] * w1r - im[i3] * w1i;
          ti = re[i3] * w1i + im[i3] * w1r;
          const b2r = re[i2] + tr;
          const b2i = im[i2] + ti;
          const b3r = re[i2] - tr;
          const b3i = im[i2] - ti;
          tr = b2r * w2r - b2i * w2i;
          ti = b2r * w2i + b2i * w2r;
          re[i0] = b0r + tr;
          im[i0] = b0i + ti;
          re[i2] = b0r - tr;
          im[i2] = b0i - ti;
          // The second pair's twiddle is the first's turned by -90 degrees.
          const ur = b3r * w2r - b3i * w2i;
          const ui = b3r * w2i + b3i * w2r;
          tr = ui;
          ti = -ur;
          re[i1] = b1r + tr;
          im[i1] = b1i + ti;
          re[i3] = b1r - tr;
          im[i3] = b1i - ti;
        }
      }
    }
  }
}

/**
 * The channels low-passed by `kernel` (zero outside them, the output aligned
 * with the input), written straight into a 32-bit float WAV for the web
 * view's decoder. FFT convolution by overlap-save; two channels go through one
 * complex transform as its real and imaginary parts, which a real kernel
 * keeps apart. The 44-byte header puts the samples on a float boundary.
 */
function lowPassedWav(
  channels: Float32Array[],
  rate: number,
  kernel: Float64Array,
  fft: Fft,
  spectrum: [Float64Array, Float64Array],
): Uint8Array {
  const count = channels.length;
  const frames = channels[0].length;
  const bytes = new Uint8Array(44 + 4 * frames * count);
  const view = new DataView(bytes.buffer);
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < 4; i++) bytes[at + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 3, true);
  view.setUint16(22, count, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, (rate * 4 * count) % 0x100000000, true);
  view.setUint16(32, 4 * count, true);
  view.setUint16(34, 32, true);
  ascii(36, "data");
  view.setUint32(40, 4 * frames * count, true);
  const data = new Float32Array(bytes.buffer, 44, frames * count);

  const n = fft.size;
  const half = (kernel.length - 1) / 2;
  const step = n - kernel.length + 1;
  const [hr, hi] = spectrum;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let c = 0; c < count; c += 2) {
    const x = channels[c];
    const y = c + 1 < count ? channels[c + 1] : null;
    for (let first = 0; first < frames; first += step) {
      // The block's input runs from first − half for n frames; zero outside.
      const s = first - half;
      const lo = Math.max(0, -s);
      const hiIndex = Math.min(n, frames - s);
      re.fill(0, 0, lo);
      im.fill(0, 0, lo);
      for (let j = lo; j < hiIndex; j++) re[j] = x[s + j];
      if (y) for (let j = lo; j < hiIndex; j++) im[j] = y[s + j];
      else im.fill(0, lo, hiIndex);
      if (hiIndex < n) {
        re.fill(0, Math.max(lo, hiIndex));
        im.fill(0, Math.max(lo, hiIndex));
      }
      fft.transform(re, im);
      // Multiply by the kernel's spectrum and conjugate, for the inverse.
      for (let k = 0; k < n; k++) {
        const a = re[k];
        const b = im[k];
        re[k] = a * hr[k] - b * hi[k];
        im[k] = -(a * hi[k] + b * hr[k]);
      }
      fft.transform(re, im);
      const last = Math.min(frames, first + step);
      const scale = 1 / n;
      for (let f = first, j = kernel.length - 1; f < last; f++, j++) {
        data[f * count + c] = re[j] * scale;
        if (y) data[f * count + c + 1] = -im[j] * scale;
      }
    }
  }
  return bytes;
}

function kernelSpectrum(kernel: Float64Array, fft: Fft): [Float64Array, Float64Array] {
  const re = new Float64Array(fft.size);
  const im = new Float64Array(fft.size);
  re.set(kernel);
  fft.transform(re, im);
  return [re, im];
}

/** Input samples per decode (16 MiB of floats): pieces go side by side, and no sound is held twice in full. */
export const offlinePieceSamples = 1 << 22;

/**
 * Playing a buffer at a foreign rate in an offline context interpolates
 * without any low-pass in the common engines: a tone above the new Nyquist
 * folds back hardly weaker. Their decoders convert to the context's rate
 * band-limited, but with a short filter that lets a tone just above the new
 * Nyquist back at about -50 dB. So the sound is first low-passed at its own
 * rate with a long filter whose stopband begins at the new Nyquist (when the
 * rate goes down), then goes through an offline context's decoder as float WAV.
 *
 * Long sounds go in pieces that start on frames where both rates meet on a
 * whole frame, each with some sound on either side for both filters to settle,
 * so that the pieces join exactly. A little silence after the end keeps the
 * decoder's rounding of the length from costing the last frames.
 */
export async function resampleOffline(sound: Sound, rate: number, pieceSamples = offlinePieceSamples): Promise<Sound> {
  const frames = round(sound.duration * rate);
  const count = sound.channelCount;
  // The web view's own refusal of a zero length.
  if (frames === 0) new OfflineAudioContext(count, 0, rate);
  const from = sound.sampleRate;
  const n = sound.length;
  const kernel = rate < from ? antiAliasKernel(from, rate) : null;
  const fft = kernel ? new Fft(Math.max(1024, 2 ** Math.ceil(Math.log2(16 * kernel.length)))) : null;
  const spectrum = kernel && fft ? kernelSpectrum(kernel, fft) : null;
  const reach = kernel ? kernel.length : 0;
  const step = Number.isInteger(from) && Number.isInteger(rate) ? from / gcd(from, rate) : n;
  const margin = Math.ceil((Math.max(1024, (256 * from) / rate) + reach) / step) * step;
  const pieceFrames = Math.max(1, Math.floor(pieceSamples / count));
  const piece = step >= pieceFrames || step === n ? n : Math.floor(pieceFrames / step) * step;
  const tail = Math.ceil((8 * from) / rate) + 16;
  const starts: number[] = [];
  for (let s = 0; s < n; s += piece) starts.push(s);

  const out = Array.from({ length: count }, () => new Float32Array(frames));
  const decodePiece = async (index: number) => {
    const start = starts[index];
    const last = index === starts.length - 1;
    const end = last ? n : start + piece;
    const a = Math.max(0, start - margin);
    const b = Math.min(n, end + margin);
    const channels = Array.from({ length: count }, (_, c) =>
      sound.read(c, a, b, new Float32Array(b - a + (last ? tail : 0))),
    );
    const body =
      kernel && fft && spectrum
        ? lowPassedWav(channels, from, kernel, fft, spectrum)
        : encodeWav(new Sound(from, channels), 32);
    const decoded = await new OfflineAudioContext(count, 1, rate).decodeAudioData(body.buffer as ArrayBuffer);
    const to = last ? frames : round((end * rate) / from);
    const at = round((start * rate) / from);
    const offset = round(((start - a) * rate) / from);
    for (let c = 0; c < count; c++) {
      const data = decoded.getChannelData(c);
      out[c].set(data.subarray(Math.min(offset, data.length), Math.min(offset + to - at, data.length)), at);
    }
  };
  let next = 0;
  const worker = async () => {
    while (next < starts.length) await decodePiece(next++);
  };
  await Promise.all(Array.from({ length: Math.min(parallelDecodes, starts.length) }, worker));
  return new Sound(rate, out);
}
