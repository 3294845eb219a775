import { round } from "./numbers";
import { invoke, isDesktop } from "../shim";
import { Sound } from "./sound";
import { decodeWav, encodeWav } from "./wav";

/**
 * Changes a sound's rate with an anti-aliasing filter, keeping its channels:
 * in the desktop program through FFmpeg, in a browser through the web view's
 * own audio. The same rate gives the same Sound back. Failures are the native
 * failure texts unchanged, or the web view's own errors.
 */
export async function resampleBandLimited(sound: Sound, rate: number): Promise<Sound> {
  if (sound.sampleRate === rate) return sound;
  return isDesktop() ? resampleNative(sound, rate) : resampleOffline(sound, rate);
}

async function resampleNative(sound: Sound, rate: number): Promise<Sound> {
  const reply = await invoke<ArrayBuffer>("resample_sound", encodeWav(sound, 32), {
    headers: { "x-ovra-rate": String(rate) },
  });
  return decodeWav(new Uint8Array(reply)).sound;
}

/** Input samples per decode (16 MiB of floats): pieces go side by side, and no sound is held twice in full. */
const pieceSamples = 1 << 22;
const parallelDecodes = 4;

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

/**
 * Playing a buffer at a foreign rate in an offline context interpolates
 * without any low-pass in the common engines: a tone above the new Nyquist
 * folds back hardly weaker. Their decoders convert band-limited to the
 * context's rate, so the sound goes through an offline context's decoder as
 * float WAV instead.
 *
 * Long sounds go in pieces that start on frames where both rates meet on a
 * whole frame, each with some sound on either side for the filter to settle,
 * so that the pieces join exactly. A little silence after the end keeps the
 * decoder's rounding of the length from costing the last frames.
 */
async function resampleOffline(sound: Sound, rate: number): Promise<Sound> {
  const frames = round(sound.duration * rate);
  const count = sound.channelCount;
  // The web view's own refusal of a zero length.
  if (frames === 0) new OfflineAudioContext(count, 0, rate);
  const from = sound.sampleRate;
  const n = sound.length;
  const step = Number.isInteger(from) && Number.isInteger(rate) ? from / gcd(from, rate) : n;
  const margin = Math.ceil(Math.max(1024, (256 * from) / rate) / step) * step;
  const pieceFrames = Math.floor(pieceSamples / count);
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
    const channels = sound.channels.map((channel) => {
      if (!last) return channel.subarray(a, b);
      const padded = new Float32Array(b - a + tail);
      padded.set(channel.subarray(a, b));
      return padded;
    });
    const body = encodeWav(new Sound(from, channels), 32);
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
