import { Sound, maxChannels } from "./sound";
import { littleEndianHost, round } from "./numbers";

/** The WAV formats the program writes, with the label the editor shows. */
export const wavFormatLabels: Readonly<Record<WavBitDepth, string>> = Object.freeze({
  16: "16-bit PCM",
  24: "24-bit PCM",
  32: "32-bit float",
});

export type WavBitDepth = 16 | 24 | 32;

export interface DecodedAudio {
  sound: Sound;
  /** The format in which the editor saves the sound again. */
  bitDepth: WavBitDepth;
}

const formatPcm = 1;
const formatFloat = 3;
const formatExtensible = 0xfffe;

function fourcc(bytes: Uint8Array, at: number, code: string): boolean {
  return (
    bytes[at] === code.charCodeAt(0) &&
    bytes[at + 1] === code.charCodeAt(1) &&
    bytes[at + 2] === code.charCodeAt(2) &&
    bytes[at + 3] === code.charCodeAt(3)
  );
}

export function isWav(bytes: Uint8Array): boolean {
  return bytes.length >= 12 && fourcc(bytes, 0, "RIFF") && fourcc(bytes, 8, "WAVE");
}

interface WavFormat {
  code: number;
  channels: number;
  sampleRate: number;
  blockAlign: number;
  bits: number;
}

export function decodeWav(bytes: Uint8Array): DecodedAudio {
  if (!isWav(bytes)) throw new Error("Not a WAV file");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const total = bytes.length;
  let format: WavFormat | null = null;
  let dataOffset = -1;
  let dataSize = 0;
  // Every step moves at least 8 bytes on, and no size is trusted beyond the end.
  for (let offset = 12; offset + 8 <= total; ) {
    const body = offset + 8;
    let size = view.getUint32(offset + 4, true);
    const isData = fourcc(bytes, offset, "data");
    if (body + size > total || (isData && (size === 0 || size === 0xffffffff))) size = total - body;
    if (isData) {
      dataOffset = body;
      dataSize = size;
    } else if (fourcc(bytes, offset, "fmt ") && size >= 16) {
      let code = view.getUint16(body, true);
      if (code === formatExtensible && size >= 26) code = view.getUint16(body + 24, true);
      format = {
        code,
        channels: view.getUint16(body + 2, true),
        sampleRate: view.getUint32(body + 4, true),
        blockAlign: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
    }
    offset = body + size + (size & 1);
  }
  if (!format || dataOffset < 0) throw new Error("The WAV file is missing its format or sound data");

  const { code, channels, sampleRate, bits } = format;
  const readable =
    (code === formatPcm && (bits === 8 || bits === 16 || bits === 24 || bits === 32)) ||
    (code === formatFloat && (bits === 32 || bits === 64));
  if (!readable || channels === 0 || channels > maxChannels || sampleRate === 0) {
    throw new Error("This WAV encoding is not supported");
  }
  const width = bits / 8;
  const stride = Math.max(format.blockAlign, width * channels);
  const frames = Math.floor(dataSize / stride);
  const out: Float32Array[] = [];
  for (let c = 0; c < channels; c++) {
    const channel = new Float32Array(frames);
    readChannel(bytes, view, code, bits, dataOffset + c * width, stride, channel);
    out.push(channel);
  }
  const bitDepth: WavBitDepth = code === formatFloat ? 32 : bits > 16 ? 24 : 16;
  return { sound: new Sound(sampleRate, out), bitDepth };
}

/**
 * Reads one channel, frame by frame, from `start` in steps of `stride` bytes.
 * Where the samples are aligned for a typed view the loop reads through it;
 * dividing by a power of two is done as the exact multiplication by its inverse.
 */
function readChannel(
  bytes: Uint8Array,
  view: DataView,
  code: number,
  bits: number,
  start: number,
  stride: number,
  out: Float32Array,
): void {
  const frames = out.length;
  if (frames === 0) return;
  const at = bytes.byteOffset + start;
  const aligned = (unit: number) => littleEndianHost && at % unit === 0 && stride % unit === 0;
  const span = (unit: number) => ((frames - 1) * stride) / unit + 1;
  if (code === formatFloat && bits === 32) {
    if (aligned(4)) {
      const src = new Float32Array(bytes.buffer, at, span(4));
      const step = stride / 4;
      for (let f = 0, i = 0; f < frames; f++, i += step) out[f] = src[i];
    } else {
      for (let f = 0, p = start; f < frames; f++, p += stride) out[f] = view.getFloat32(p, true);
    }
  } else if (code === formatFloat) {
    if (aligned(8)) {
      const src = new Float64Array(bytes.buffer, at, span(8));
      const step = stride / 8;
      for (let f = 0, i = 0; f < frames; f++, i += step) out[f] = src[i];
    } else {
      for (let f = 0, p = start; f < frames; f++, p += stride) out[f] = view.getFloat64(p, true);
    }
  } else if (bits === 8) {
    for (let f = 0, p = start; f < frames; f++, p += stride) out[f] = (bytes[p] - 128) * (1 / 128);
  } else if (bits === 16) {
    const scale = 1 / 32768;
    if (aligned(2)) {
      const src = new Int16Array(bytes.buffer, at, span(2));
      const step = stride / 2;
      for (let f = 0, i = 0; f < frames; f++, i += step) out[f] = src[i] * scale;
    } else {
      for (let f = 0, p = start; f < frames; f++, p += stride) out[f] = view.getInt16(p, true) * scale;
    }
  } else if (bits === 24) {
    const scale = 1 / 8388608;
    for (let f = 0, p = start; f < frames; f++, p += stride) {
      out[f] = (((bytes[p] | (bytes[p + 1] << 8) | (bytes[p + 2] << 16)) << 8) >> 8) * scale;
    }
  } else {
    const scale = 1 / 2147483648;
    if (aligned(4)) {
      const src = new Int32Array(bytes.buffer, at, span(4));
      const step = stride / 4;
      for (let f = 0, i = 0; f < frames; f++, i += step) out[f] = src[i] * scale;
    } else {
      for (let f = 0, p = start; f < frames; f++, p += stride) out[f] = view.getInt32(p, true) * scale;
    }
  }
}

/** Writes 16-bit PCM, 24-bit PCM or 32-bit float. */
export function encodeWav(sound: Sound, bitDepth: number = 16): Uint8Array {
  if (bitDepth !== 16 && bitDepth !== 24 && bitDepth !== 32) throw new Error("Unsupported bit depth");
  const isFloat = bitDepth === 32;
  const width = bitDepth / 8;
  const channelCount = sound.channelCount;
  const frames = sound.length;
  const blockAlign = width * channelCount;
  const dataSize = frames * blockAlign;
  const fmtSize = isFloat ? 18 : 16;
  const header = 20 + fmtSize + (isFloat ? 12 : 0) + 8;
  const total = header + dataSize;
  if (total > 0xffffffff) throw new Error("The sound is too long for a WAV file");

  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  const rate = sound.sampleRate >>> 0;
  const ascii = (at: number, text: string) => {
    for (let i = 0; i < 4; i++) bytes[at + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, total - 8, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, fmtSize, true);
  view.setUint16(20, isFloat ? formatFloat : formatPcm, true);
  view.setUint16(22, channelCount, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, (rate * blockAlign) % 0x100000000, true);
  view.setUint16(32, blockAlign, true);
  view.setUint16(34, bitDepth, true);
  let at = 36;
  if (isFloat) {
    view.setUint16(36, 0, true);
    ascii(38, "fact");
    view.setUint32(42, 4, true);
    view.setUint32(46, frames, true);
    at = 50;
  }
  ascii(at, "data");
  view.setUint32(at + 4, dataSize, true);
  const data = at + 8;

  const channels = sound.channels;
  if (bitDepth === 16) {
    for (let c = 0; c < channelCount; c++) writePcm16(channels[c], bytes, view, data + c * 2, blockAlign);
  } else if (bitDepth === 24) {
    for (let c = 0; c < channelCount; c++) writePcm24(channels[c], bytes, data + c * 3, blockAlign);
  } else {
    for (let c = 0; c < channelCount; c++) writeFloat32(channels[c], bytes, view, data + c * 4, blockAlign);
  }
  return bytes;
}

/** The sample limited to −1..1; not-a-number becomes 0. */
function limit(x: number): number {
  return x >= -1 ? (x <= 1 ? x : 1) : x < -1 ? -1 : 0;
}

function writePcm16(src: Float32Array, bytes: Uint8Array, view: DataView, start: number, stride: number): void {
  const n = src.length;
  if (n === 0) return;
  if (littleEndianHost && start % 2 === 0) {
    const out = new Int16Array(bytes.buffer, start, ((n - 1) * stride) / 2 + 1);
    const step = stride / 2;
    for (let f = 0, i = 0; f < n; f++, i += step) {
      const x = limit(src[f]);
      out[i] = round(x < 0 ? x * 32768 : x * 32767);
    }
  } else {
    for (let f = 0, p = start; f < n; f++, p += stride) {
      const x = limit(src[f]);
      view.setInt16(p, round(x < 0 ? x * 32768 : x * 32767), true);
    }
  }
}

function writePcm24(src: Float32Array, bytes: Uint8Array, start: number, stride: number): void {
  const n = src.length;
  if (n === 0) return;
  for (let f = 0, p = start; f < n; f++, p += stride) {
    const x = limit(src[f]);
    const v = round(x < 0 ? x * 8388608 : x * 8388607);
    bytes[p] = v;
    bytes[p + 1] = v >> 8;
    bytes[p + 2] = v >> 16;
  }
}

function writeFloat32(src: Float32Array, bytes: Uint8Array, view: DataView, start: number, stride: number): void {
  const n = src.length;
  if (n === 0) return;
  if (littleEndianHost) {
    // The stored bits, copied as they are: not-a-number payloads survive too.
    const bits = new Uint32Array(src.buffer, src.byteOffset, n);
    if (start % 4 === 0) {
      const out = new Uint32Array(bytes.buffer, start, ((n - 1) * stride) / 4 + 1);
      const step = stride / 4;
      for (let f = 0, i = 0; f < n; f++, i += step) out[i] = bits[f];
    } else {
      for (let f = 0, p = start; f < n; f++, p += stride) view.setUint32(p, bits[f], true);
    }
  } else {
    for (let f = 0, p = start; f < n; f++, p += stride) view.setFloat32(p, src[f], true);
  }
}
