import { unreadableSound } from "../facts";
import { checkSampleLimit, isRefusal, type SampleLimit } from "./budget";
import { Channel, Sound, blockSamples, maxChannels } from "./sound";
import { blockFrames, littleEndianHost } from "./numbers";
import {
  OpenBlocks,
  channelBlocks,
  summaryBlockFrames,
  foldFrames,
  readPcm16Blocks,
  readPcm16StereoBlocks,
  type ChannelBlocks,
} from "./blocks";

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
  /** Set when the file ends before the sound data it declares: the frames it declares. */
  declaredFrames?: number;
}

/** A data chunk's size before it is cut to the file, when it states one (0 and all ones run to the end). */
function statedSize(size: number): number | null {
  return size === 0 || size === 0xffffffff ? null : size;
}

/** What a data chunk cut short declared, for `DecodedAudio.declaredFrames`. */
function shortOf(stated: number | null, size: number, stride: number): { declaredFrames?: number } {
  return stated !== null && stated > size ? { declaredFrames: Math.floor(stated / stride) } : {};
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

/** RIFF/WAVE, or one of its 64-bit forms (RF64, BW64), which keep their sizes elsewhere and are not read here. */
export function isWavContainer(bytes: Uint8Array): boolean {
  return (
    bytes.length >= 12 &&
    (fourcc(bytes, 0, "RIFF") || fourcc(bytes, 0, "RF64") || fourcc(bytes, 0, "BW64")) &&
    fourcc(bytes, 8, "WAVE")
  );
}

export { unreadableSound };

/**
 * The program's one rule for WAV files, the editor's and the runner's alike:
 * what `decodeWav` reads, and for anything it refuses the editor's text.
 */
export function decodeWavOnly(bytes: Uint8Array, limit?: SampleLimit): DecodedAudio {
  try {
    return decodeWav(bytes, limit);
  } catch (error) {
    if (isRefusal(error)) throw error;
    throw new Error(unreadableSound, { cause: error });
  }
}

/**
 * Sample rates a WAV may have: the web view plays nothing outside them
 * (FFmpeg and the engine take them all).
 */
export const wavRateRange = Object.freeze({ min: 3000, max: 384000 });

interface WavFormat {
  code: number;
  channels: number;
  sampleRate: number;
  blockAlign: number;
  bits: number;
}

/** A format chunk of at least 16 bytes whose body starts at `body`. */
function readFormat(view: DataView, body: number, size: number): WavFormat {
  let code = view.getUint16(body, true);
  if (code === formatExtensible && size >= 26) code = view.getUint16(body + 24, true);
  return {
    code,
    channels: view.getUint16(body + 2, true),
    sampleRate: view.getUint32(body + 4, true),
    blockAlign: view.getUint16(body + 12, true),
    bits: view.getUint16(body + 14, true),
  };
}

function sameFormat(a: WavFormat | null, b: WavFormat): boolean {
  return (
    a !== null &&
    a.code === b.code &&
    a.channels === b.channels &&
    a.sampleRate === b.sampleRate &&
    a.blockAlign === b.blockAlign &&
    a.bits === b.bits
  );
}

function readable({ code, bits, channels, sampleRate, blockAlign }: WavFormat): boolean {
  const known =
    (code === formatPcm && (bits === 8 || bits === 16 || bits === 24 || bits === 32)) ||
    (code === formatFloat && (bits === 32 || bits === 64));
  return (
    known &&
    channels > 0 &&
    channels <= maxChannels &&
    sampleRate >= wavRateRange.min &&
    sampleRate <= wavRateRange.max &&
    // A frame too small for its samples: the header contradicts itself.
    blockAlign >= (bits / 8) * channels
  );
}

/** Bytes from one frame to the next; `readable` refuses a block align too small for the samples. */
function frameStride(format: WavFormat): number {
  return Math.max(format.blockAlign, (format.bits / 8) * format.channels);
}

function bitDepthOf(format: WavFormat): WavBitDepth {
  return format.code === formatFloat ? 32 : format.bits > 16 ? 24 : 16;
}

/** Where the first chunk header of a RIFF/WAVE file is, after the file's own header. */
const firstChunk = 12;

/** A chunk as its header says, with no size trusted beyond the file's end. */
interface ChunkStep {
  /** A data chunk, a format chunk long enough to read, or one to pass over. */
  kind: "data" | "format" | "other";
  body: number;
  /** The body's size, cut to the file; a data chunk that states none runs to the end. */
  size: number;
  /** A data chunk's size as stated, before it was cut to the file. */
  stated: number | null;
  /** The next chunk header's offset; every step moves at least 8 bytes on. */
  next: number;
}

/** Whether a chunk header fits at `offset`: the walk ends where none does. */
function chunkFits(offset: number, total: number): boolean {
  return offset + 8 <= total;
}

/**
 * One step of the chunk walk both readers take: the chunk whose header is at
 * `at` of `bytes` and at `offset` of a file of `total` bytes (the same place
 * when `bytes` is the whole file).
 */
function chunkStep(bytes: Uint8Array, at: number, total: number, offset: number = at): ChunkStep {
  const body = offset + 8;
  let size = (bytes[at + 4] | (bytes[at + 5] << 8) | (bytes[at + 6] << 16) | (bytes[at + 7] << 24)) >>> 0;
  const isData = fourcc(bytes, at, "data");
  const stated = statedSize(size);
  if (body + size > total || (isData && stated === null)) size = total - body;
  const kind = isData ? "data" : fourcc(bytes, at, "fmt ") && size >= 16 ? "format" : "other";
  return { kind, body, size, stated, next: body + size + (size & 1) };
}

/** Where a WAV file's format and sound data are, as its chunks say; null when either is missing. */
function readLayout(
  bytes: Uint8Array,
): { format: WavFormat; dataOffset: number; dataSize: number; stated: number | null } | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const total = bytes.length;
  let format: WavFormat | null = null;
  let dataOffset = -1;
  let dataSize = 0;
  let stated: number | null = null;
  for (let offset = firstChunk; chunkFits(offset, total);) {
    const chunk = chunkStep(bytes, offset, total);
    if (chunk.kind === "data") {
      dataOffset = chunk.body;
      dataSize = chunk.size;
      stated = chunk.stated;
    } else if (chunk.kind === "format") {
      format = readFormat(view, chunk.body, chunk.size);
    }
    offset = chunk.next;
  }
  return format && dataOffset >= 0 ? { format, dataOffset, dataSize, stated } : null;
}

/**
 * Bytes of samples a WAV file's bytes would decode to, from its format and
 * data chunk; null when it has none the reader would take.
 */
export function wavSampleBytes(bytes: Uint8Array): number | null {
  const layout = isWav(bytes) ? readLayout(bytes) : null;
  if (!layout || !readable(layout.format)) return null;
  return Math.floor(layout.dataSize / frameStride(layout.format)) * layout.format.channels * 4;
}

export function decodeWav(bytes: Uint8Array, limit?: SampleLimit): DecodedAudio {
  if (!isWav(bytes)) throw new Error("Not a WAV file");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const layout = readLayout(bytes);
  if (!layout) throw new Error("The WAV file is missing its format or sound data");
  const { format, dataOffset, dataSize, stated } = layout;

  if (!readable(format)) throw new Error("This WAV encoding is not supported");
  const { code, channels, sampleRate, bits } = format;
  const width = bits / 8;
  const stride = frameStride(format);
  const frames = Math.floor(dataSize / stride);
  if (limit) checkSampleLimit(limit, frames * channels * 4);
  const out: Float32Array[] = [];
  for (let c = 0; c < channels; c++) {
    const channel = new Float32Array(frames);
    readChannel(bytes, view, code, bits, dataOffset + c * width, stride, channel);
    out.push(channel);
  }
  return { sound: new Sound(sampleRate, out), bitDepth: bitDepthOf(format), ...shortOf(stated, dataSize, stride) };
}

/** Data bytes a `WavPieceDecoder` gathers before reading them. */
const batchBytes = 1 << 18;

/** The sound data being read by a `WavPieceDecoder`: the format it is read with and its arrays. */
interface DataInProgress {
  format: WavFormat | null;
  /** Absolute offsets of its first byte and of the end of its last whole frame. */
  start: number;
  end: number;
  stride: number;
  /** The whole frames it holds. */
  frames: number;
  /** The alignment at which its samples can be read through a typed view; 1 when they never are. */
  unit: number;
  /** Each channel's blocks, filled in order. */
  channels: Float32Array[][] | null;
  /** The channels' block summaries, built as their frames are read. */
  blocks: ChannelBlocks[] | null;
  open: OpenBlocks | null;
  /** 16-bit samples read through a typed view: converted and summarised in one pass. */
  pcm16: boolean;
}

/** What a `WavPieceDecoder` has read so far of its latest data chunk. */
export interface DecodedSoFar {
  /** Each channel's blocks of samples. */
  channels: readonly (readonly Float32Array[])[];
  /** Its first frames that are final. */
  frames: number;
  /** The block summary of each channel, and how many of its first blocks are final. */
  blocks: readonly ChannelBlocks[];
  blocksReady: number;
}

/**
 * Decodes a WAV file from its bytes in order, piece by piece, straight into the
 * final sample arrays, without ever holding the whole file, and summarises
 * each channel's blocks in the same pass. Given the file's
 * length up front it walks the chunks exactly as `decodeWav` does, and its
 * result and failures are those of `decodeWav` on the whole file. A few
 * layouts cannot be read in one pass (a format chunk after the data it would
 * govern, data before any format) and a length other than the one announced:
 * `finish` then answers null, and the caller decodes the whole file instead.
 * Data that would hold more than `limit` allows is refused as its chunk
 * begins, before anything is allocated for it.
 */
export class WavPieceDecoder {
  private received = 0;
  /** Where the walk is: the RIFF header, a chunk header, a format body, data, or bytes to pass over. */
  private region: "riff" | "chunk" | "format" | "data" | "skip" = "riff";
  private regionEnd = firstChunk;
  /** The next chunk header's offset. */
  private next = firstChunk;
  /** The bytes of a header or a format body gathered across pieces. */
  private gathered = new Uint8Array(26);
  private gatheredLength = 0;
  private formatSize = 0;
  private notWav = false;
  private format: WavFormat | null = null;
  private data: DataInProgress | null = null;
  /** A format different from the one the data was read with has come after it. */
  private stale = false;
  /**
   * Data bytes gathered from a frame boundary before they are read: the
   * channel came in pieces of a few KiB, and reading each piece on its own
   * costs a call per channel; the batch also holds a frame split between two
   * pieces, and frames that arrive off their samples' alignment.
   */
  private batch = new Uint8Array(0);
  private batchLength = 0;
  /** Frames of the data chunk read into its arrays. */
  private framesRead = 0;
  /** The latest data chunk's size as stated, before it was cut to the file. */
  private stated: number | null = null;
  private dataSize = 0;

  constructor(
    private readonly total: number,
    private readonly limit?: SampleLimit,
  ) {}

  push(piece: Uint8Array): void {
    let i = 0;
    while (i < piece.length) {
      const at = this.received;
      const take = Math.min(piece.length - i, this.regionEnd - at);
      const bytes = piece.subarray(i, i + take);
      if (this.region === "data") this.readData(bytes);
      else if (this.region !== "skip") {
        this.gathered.set(bytes, this.gatheredLength);
        this.gatheredLength += take;
      }
      i += take;
      this.received += take;
      if (this.received === this.regionEnd) this.endRegion();
    }
  }

  /** The decoded sound, null when the whole file must be decoded instead; fails as `decodeWav` does. */
  finish(): DecodedAudio | null {
    if (this.received !== this.total) return null;
    if (this.notWav || this.total < 12) throw new Error("Not a WAV file");
    const data = this.data;
    if (!this.format || !data) throw new Error("The WAV file is missing its format or sound data");
    if (this.stale || !data.format) return null;
    if (!readable(data.format) || !data.channels) throw new Error("This WAV encoding is not supported");
    const channels = data.channels.map((blocks) => Channel.fromBlocks(blocks));
    return {
      sound: new Sound(data.format.sampleRate, channels),
      bitDepth: bitDepthOf(data.format),
      ...shortOf(this.stated, this.dataSize, data.stride),
    };
  }

  /** The arrays the latest data chunk is read into, their summaries, and how much of each is final. */
  decodedSoFar(): DecodedSoFar | null {
    const data = this.data;
    if (!data?.channels || !data.blocks) return null;
    const frames = this.framesRead;
    const complete = frames === data.frames;
    const blocksReady = complete ? data.blocks[0].min.length : Math.floor(frames / summaryBlockFrames);
    return { channels: data.channels, frames, blocks: data.blocks, blocksReady };
  }

  private endRegion(): void {
    const view = new DataView(this.gathered.buffer);
    const body = this.received;
    switch (this.region) {
      case "riff":
        this.notWav = !isWav(this.gathered.subarray(0, 12));
        this.goTo(this.notWav ? "skip" : "chunk", this.notWav ? Infinity : body + 8);
        return;
      case "chunk": {
        const chunk = chunkStep(this.gathered, 0, this.total, body - 8);
        this.next = chunk.next;
        if (chunk.kind === "data") {
          this.stated = chunk.stated;
          this.dataSize = chunk.size;
          this.startData(body, chunk.size);
        } else if (chunk.kind === "format") {
          this.formatSize = chunk.size;
          this.goTo("format", body + Math.min(chunk.size, 26));
        } else {
          this.goTo("skip", this.next);
        }
        return;
      }
      case "format": {
        const format = readFormat(view, 0, this.formatSize);
        this.format = format;
        if (this.data && !sameFormat(this.data.format, format)) this.stale = true;
        this.goTo("skip", this.next);
        return;
      }
      default:
        // The data ends on a whole frame: what is gathered is read.
        if (this.region === "data") this.readBatch();
        this.goTo("chunk", this.next + 8);
    }
  }

  private goTo(region: WavPieceDecoder["region"], end: number): void {
    this.region = region;
    this.gatheredLength = 0;
    this.regionEnd = end;
    // The walk ends as the whole-file reader's does, where no chunk header fits.
    if (region === "chunk") {
      if (!chunkFits(this.next, this.total)) {
        this.region = "skip";
        this.regionEnd = Infinity;
      } else if (this.received !== this.next) {
        this.region = "skip";
        this.regionEnd = this.next;
      }
    }
    // A region of no bytes ends at once.
    if (this.received === this.regionEnd) this.endRegion();
  }

  /** A later data chunk replaces an earlier one, read with the format known now. */
  private startData(start: number, size: number): void {
    const format = this.format;
    const usable = format !== null && readable(format);
    const stride = usable ? frameStride(format) : 1;
    const frames = usable ? Math.floor(size / stride) : 0;
    if (usable && this.limit) checkSampleLimit(this.limit, frames * format.channels * 4);
    const unit = usable ? typedUnit(format) : 1;
    this.data = {
      format,
      start,
      end: start + frames * stride,
      stride,
      unit,
      frames,
      channels: usable ? Array.from({ length: format.channels }, () => emptyBlocks(frames)) : null,
      blocks: usable ? Array.from({ length: format.channels }, () => channelBlocks(frames)) : null,
      open: usable ? new OpenBlocks(format.channels) : null,
      pcm16: usable && format.code === formatPcm && format.bits === 16 && unit === 2,
    };
    this.stale = false;
    // No larger than the data: fresh memory is slow to fill, and most files are small.
    const batchSize = Math.max(stride, Math.min(batchBytes, frames * stride));
    if (usable && this.batch.length < batchSize) this.batch = new Uint8Array(batchSize);
    this.batchLength = 0;
    this.framesRead = 0;
    this.goTo(usable ? "data" : "skip", usable ? this.data.end : this.next);
  }

  /** Bytes of the data chunk, within its whole frames, in order. */
  private readData(bytes: Uint8Array): void {
    const { stride, unit } = this.data!;
    const batch = this.batch;
    let i = 0;
    while (i < bytes.length) {
      const rest = bytes.length - i;
      // A large aligned piece is read where it is.
      if (this.batchLength === 0 && rest >= batch.length && (bytes.byteOffset + i) % unit === 0) {
        const whole = Math.floor(rest / stride);
        this.readFrames(bytes, i, whole);
        i += whole * stride;
        continue;
      }
      const take = Math.min(rest, batch.length - this.batchLength);
      batch.set(bytes.subarray(i, i + take), this.batchLength);
      this.batchLength += take;
      i += take;
      if (this.batchLength === batch.length) this.readBatch();
    }
  }

  /** Reads the whole frames gathered; a split frame's start stays for the next piece. */
  private readBatch(): void {
    const stride = this.data!.stride;
    const whole = Math.floor(this.batchLength / stride);
    this.readFrames(this.batch, 0, whole);
    this.batch.copyWithin(0, whole * stride, this.batchLength);
    this.batchLength -= whole * stride;
  }

  private readFrames(bytes: Uint8Array, from: number, count: number): void {
    if (count === 0) return;
    const first = this.framesRead;
    const end = (this.framesRead += count);
    // Block by block: each block's frames and summary in the block's own terms.
    for (let frame = first; frame < end;) {
      const k = Math.floor(frame / blockSamples);
      const base = k * blockSamples;
      const stop = Math.min(end, base + blockSamples);
      this.readBlockFrames(bytes, from + (frame - first) * this.data!.stride, k, frame - base, stop - base);
      frame = stop;
    }
  }

  /** Frames from … to − 1 of block `k` of every channel, the first of them at byte `at`. */
  private readBlockFrames(bytes: Uint8Array, at: number, k: number, from: number, to: number): void {
    const { format, stride, pcm16 } = this.data!;
    const channels = this.data!.channels!;
    const open = this.data!.open!;
    const units = blockSamples / summaryBlockFrames;
    const blocks = this.data!.blocks!.map(({ min, max }) => ({
      min: min.subarray(k * units, (k + 1) * units),
      max: max.subarray(k * units, (k + 1) * units),
    }));
    const count = to - from;
    if (pcm16) {
      // Aligned, as `unit` keeps them: a view of the frames' samples.
      const step = stride / 2;
      const src = new Int16Array(bytes.buffer, bytes.byteOffset + at, ((count - 1) * stride) / 2 + channels.length);
      if (channels.length === 2 && step === 2) {
        readPcm16StereoBlocks(src, 0, channels[0][k], channels[1][k], blocks, open, from, to);
      } else {
        channels.forEach((channel, c) => readPcm16Blocks(src, c, step, channel[k], c, blocks[c], open, from, to));
      }
      return;
    }
    const { code, bits } = format!;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    channels.forEach((channel, c) => {
      const block = channel[k];
      readChannel(bytes, view, code, bits, at + (c * bits) / 8, stride, block.subarray(from, to));
      foldFrames(block, c, blocks[c], open, from, to);
    });
  }
}

/** The blocks of a channel of `frames` frames, not yet filled. */
function emptyBlocks(frames: number): Float32Array[] {
  const blocks: Float32Array[] = [];
  for (let at = 0; at < frames; at += blockSamples)
    blocks.push(new Float32Array(Math.min(frames, at + blockSamples) - at));
  return blocks;
}

/** The alignment `readChannel` needs for a typed view of these samples; 1 where it reads bytes or a DataView anyway. */
function typedUnit(format: WavFormat): number {
  const width = format.bits / 8;
  const typed = width === 2 || width === 4 || width === 8;
  return typed && littleEndianHost && frameStride(format) % width === 0 ? width : 1;
}

/** Reads frames from..to−1 of one channel; `at` and `step` count in the source's units. */
type Reader<S> = (src: S, out: Float32Array, from: number, to: number, at: number, step: number) => void;

function inBlocks<S>(read: Reader<S>, src: S, out: Float32Array, at: number, step: number): void {
  for (let f = 0; f < out.length; f += blockFrames) {
    read(src, out, f, Math.min(out.length, f + blockFrames), at + f * step, step);
  }
}

// Dividing by a power of two is done as the exact multiplication by its inverse.
const readFloat32: Reader<Float32Array> = (src, out, from, to, i, step) => {
  for (let f = from; f < to; f++, i += step) out[f] = src[i];
};
const readFloat32At: Reader<DataView> = (view, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) out[f] = view.getFloat32(p, true);
};
const readFloat64: Reader<Float64Array> = (src, out, from, to, i, step) => {
  for (let f = from; f < to; f++, i += step) out[f] = src[i];
};
const readFloat64At: Reader<DataView> = (view, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) out[f] = view.getFloat64(p, true);
};
const readPcm8: Reader<Uint8Array> = (bytes, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) out[f] = (bytes[p] - 128) * (1 / 128);
};
const readPcm16: Reader<Int16Array> = (src, out, from, to, i, step) => {
  for (let f = from; f < to; f++, i += step) out[f] = src[i] * (1 / 32768);
};
const readPcm16At: Reader<DataView> = (view, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) out[f] = view.getInt16(p, true) * (1 / 32768);
};
const readPcm24: Reader<Uint8Array> = (bytes, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) {
    out[f] = (((bytes[p] << 8) | (bytes[p + 1] << 16) | (bytes[p + 2] << 24)) >> 8) * (1 / 8388608);
  }
};
const readPcm32: Reader<Int32Array> = (src, out, from, to, i, step) => {
  for (let f = from; f < to; f++, i += step) out[f] = src[i] * (1 / 2147483648);
};
const readPcm32At: Reader<DataView> = (view, out, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) out[f] = view.getInt32(p, true) * (1 / 2147483648);
};

/**
 * Reads one channel, frame by frame, from `start` in steps of `stride` bytes;
 * through a typed view where the samples are aligned for one.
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
    if (aligned(4)) inBlocks(readFloat32, new Float32Array(bytes.buffer, at, span(4)), out, 0, stride / 4);
    else inBlocks(readFloat32At, view, out, start, stride);
  } else if (code === formatFloat) {
    if (aligned(8)) inBlocks(readFloat64, new Float64Array(bytes.buffer, at, span(8)), out, 0, stride / 8);
    else inBlocks(readFloat64At, view, out, start, stride);
  } else if (bits === 8) {
    inBlocks(readPcm8, bytes, out, start, stride);
  } else if (bits === 16) {
    if (aligned(2)) inBlocks(readPcm16, new Int16Array(bytes.buffer, at, span(2)), out, 0, stride / 2);
    else inBlocks(readPcm16At, view, out, start, stride);
  } else if (bits === 24) {
    inBlocks(readPcm24, bytes, out, start, stride);
  } else {
    if (aligned(4)) inBlocks(readPcm32, new Int32Array(bytes.buffer, at, span(4)), out, 0, stride / 4);
    else inBlocks(readPcm32At, view, out, start, stride);
  }
}

/**
 * A sound's WAV file (16-bit PCM, 24-bit PCM or 32-bit float), written any
 * stretch at a time: a large file can be sent in pieces and never held whole.
 */
export class WavEncoder {
  readonly byteLength: number;
  private readonly header: Uint8Array;
  private readonly blockAlign: number;
  private readonly width: number;

  constructor(
    private readonly sound: Sound,
    private readonly bitDepth: number = 16,
  ) {
    if (bitDepth !== 16 && bitDepth !== 24 && bitDepth !== 32) throw new Error("Unsupported bit depth");
    const isFloat = bitDepth === 32;
    this.width = bitDepth / 8;
    const channelCount = sound.channelCount;
    const frames = sound.length;
    const blockAlign = (this.blockAlign = this.width * channelCount);
    const dataSize = frames * blockAlign;
    const fmtSize = isFloat ? 18 : 16;
    const headerSize = 20 + fmtSize + (isFloat ? 12 : 0) + 8;
    const total = headerSize + dataSize;
    if (total > 0xffffffff) throw new Error("The sound is too long for a WAV file");
    this.byteLength = total;

    const bytes = (this.header = new Uint8Array(headerSize));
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
  }

  /** The whole file. */
  bytes(): Uint8Array {
    const out = new Uint8Array(this.byteLength);
    this.copyTo(out, 0);
    return out;
  }

  /** Fills `out` with the file's bytes from `offset` on. */
  copyTo(out: Uint8Array, offset: number): void {
    const end = offset + out.byteLength;
    if (!Number.isSafeInteger(offset) || offset < 0 || end > this.byteLength) {
      throw new RangeError("The stretch lies outside the file");
    }
    const headerSize = this.header.byteLength;
    if (offset < headerSize) out.set(this.header.subarray(offset, Math.min(end, headerSize)));
    if (end <= headerSize) return;
    const ba = this.blockAlign;
    const d0 = Math.max(offset, headerSize) - headerSize;
    const d1 = end - headerSize;
    // Whole frames straight into `out`; a frame cut by either end through a
    // one-frame scratch.
    const first = Math.floor(d0 / ba);
    const whole0 = Math.ceil(d0 / ba);
    const whole1 = Math.floor(d1 / ba);
    const last = Math.ceil(d1 / ba);
    if (whole0 < whole1) this.writeFrames(out, whole0, whole1, headerSize + whole0 * ba - offset);
    const cut = (f: number) => {
      const scratch = new Uint8Array(ba);
      this.writeFrames(scratch, f, f + 1, 0);
      const from = Math.max(d0, f * ba);
      const to = Math.min(d1, (f + 1) * ba);
      out.set(scratch.subarray(from - f * ba, to - f * ba), headerSize + from - offset);
    };
    if (first < whole0) cut(first);
    if (whole1 < last && whole1 >= whole0) cut(whole1);
  }

  // Frames from..to−1 of every channel, interleaved from byte `at` of `out`, block by block.
  private writeFrames(out: Uint8Array, from: number, to: number, at: number): void {
    const { width, blockAlign, bitDepth, sound } = this;
    const view = new DataView(out.buffer, out.byteOffset, out.byteLength);
    const shorts =
      bitDepth === 16 && littleEndianHost && out.byteOffset % 2 === 0 && at % 2 === 0
        ? new Int16Array(out.buffer, out.byteOffset, out.byteLength >> 1)
        : null;
    for (let c = 0; c < sound.channelCount; c++) {
      sound.forEachBlock(c, from, to, (block, a, b, frame) => {
        const p = at + (frame - from) * blockAlign + c * width;
        if (bitDepth === 16) {
          if (shorts) writeBlocks(writePcm16, block, shorts, a, b, p / 2, blockAlign / 2);
          else writeBlocks(writePcm16At, block, view, a, b, p, blockAlign);
        } else if (bitDepth === 24) {
          writeBlocks(writePcm24, block, out, a, b, p, blockAlign);
        } else if (littleEndianHost) {
          // The stored bits, copied as they are: not-a-number payloads survive too.
          const bitsOf = new Uint32Array(block.buffer, block.byteOffset, block.length);
          writeBlocks(writeBits32At, bitsOf, view, a, b, p, blockAlign);
        } else {
          writeBlocks(writeFloat32At, block, view, a, b, p, blockAlign);
        }
      });
    }
  }
}

/** Writes 16-bit PCM, 24-bit PCM or 32-bit float. */
export function encodeWav(sound: Sound, bitDepth: number = 16): Uint8Array {
  return new WavEncoder(sound, bitDepth).bytes();
}

/** Writes frames from..to−1 of one channel; `at` and `step` count in the target's units. */
type Writer<S, T> = (src: S, out: T, from: number, to: number, at: number, step: number) => void;

// Frames from..to−1 in blocks; `at` is where frame `from` goes.
function writeBlocks<S, T>(
  write: Writer<S, T>,
  src: S,
  out: T,
  from: number,
  to: number,
  at: number,
  step: number,
): void {
  for (let f = from; f < to; f += blockFrames) {
    write(src, out, f, Math.min(to, f + blockFrames), at + (f - from) * step, step);
  }
}

/**
 * PCM value of a sample: round(x × 2^(bits−1)) limited to the depth's range,
 * the scale the reader divides by, so that a sample read from a file of the
 * same depth is written back exactly; not-a-number gives 0 (the typed store
 * and `| 0` turn it into 0). floor(y + 0.5) is round half up here: y is a
 * 32-bit float times a power of two, so y + 0.5 is exact. Math.min and
 * Math.max compile to branch-free code, which keeps noisy sound from paying
 * for mispredicted branches.
 */
const writePcm16: Writer<Float32Array, Int16Array> = (src, out, from, to, i, step) => {
  for (let f = from; f < to; f++, i += step)
    out[i] = Math.max(-32768, Math.min(32767, Math.floor(src[f] * 32768 + 0.5)));
};
const writePcm16At: Writer<Float32Array, DataView> = (src, view, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) {
    view.setInt16(p, Math.max(-32768, Math.min(32767, Math.floor(src[f] * 32768 + 0.5))) | 0, true);
  }
};
const writePcm24: Writer<Float32Array, Uint8Array> = (src, bytes, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) {
    const v = Math.max(-8388608, Math.min(8388607, Math.floor(src[f] * 8388608 + 0.5))) | 0;
    bytes[p] = v;
    bytes[p + 1] = v >> 8;
    bytes[p + 2] = v >> 16;
  }
};
const writeBits32At: Writer<Uint32Array, DataView> = (bits, view, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) view.setUint32(p, bits[f], true);
};
const writeFloat32At: Writer<Float32Array, DataView> = (src, view, from, to, p, step) => {
  for (let f = from; f < to; f++, p += step) view.setFloat32(p, src[f], true);
};
