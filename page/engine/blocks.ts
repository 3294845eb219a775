// Min and max of each block of 256 frames of a channel: the summary the
// waveform reads instead of the samples. The WAV decoder builds it while it
// converts the samples, and the editor for any other array.

/** Frames per block of a summary. */
export const summaryBlockFrames = 256;

/** The summary of one channel: min and max of each block, a block with no number holding +∞ and −∞. */
export interface ChannelBlocks {
  readonly min: Float32Array;
  readonly max: Float32Array;
}

export function channelBlocks(frames: number): ChannelBlocks {
  const count = Math.ceil(frames / summaryBlockFrames);
  return { min: new Float32Array(count), max: new Float32Array(count) };
}

/** Summarises blocks from … to − 1 of `samples`; not-a-number is never a block's min or max. */
export function summariseBlocks(
  samples: Float32Array,
  min: Float32Array,
  max: Float32Array,
  from: number,
  to: number,
): void {
  const length = samples.length;
  for (let b = from; b < to; b++) {
    let lo = Infinity;
    let hi = -Infinity;
    const end = Math.min(length, (b + 1) * summaryBlockFrames);
    for (let i = b * summaryBlockFrames; i < end; i++) {
      const v = samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    min[b] = lo;
    max[b] = hi;
  }
}

/**
 * The extremes of a block that is still being filled, per channel: the
 * block's own pieces arrive one call apart. Each pair starts at +∞, −∞.
 */
export class OpenBlocks {
  readonly lo: Float64Array;
  readonly hi: Float64Array;

  constructor(channels: number) {
    this.lo = new Float64Array(channels).fill(Infinity);
    this.hi = new Float64Array(channels).fill(-Infinity);
  }

  /**
   * Folds the extremes of frames `from` … `to` − 1 of channel `c` (one block
   * at most) into its open block, and stores the block once `to` ends it or
   * ends the channel.
   */
  fold(c: number, blocks: ChannelBlocks, lo: number, hi: number, to: number, frames: number): void {
    const a = Math.min(this.lo[c], lo);
    const b = Math.max(this.hi[c], hi);
    if (to % summaryBlockFrames === 0 || to === frames) {
      const block = Math.ceil(to / summaryBlockFrames) - 1;
      blocks.min[block] = a;
      blocks.max[block] = b;
      this.lo[c] = Infinity;
      this.hi[c] = -Infinity;
    } else {
      this.lo[c] = a;
      this.hi[c] = b;
    }
  }
}

/** The end of the block that frame `f` is in, or `to` when that comes first. */
function blockStop(f: number, to: number): number {
  return Math.min(to, (Math.floor(f / summaryBlockFrames) + 1) * summaryBlockFrames);
}

/**
 * Summarises frames from … to − 1 of channel `c` once they are final,
 * continuing its open block; for samples a decoder has just written.
 */
export function foldFrames(
  samples: Float32Array,
  c: number,
  blocks: ChannelBlocks,
  open: OpenBlocks,
  from: number,
  to: number,
): void {
  for (let f = from; f < to;) {
    const stop = blockStop(f, to);
    let lo = Infinity;
    let hi = -Infinity;
    for (; f < stop; f++) {
      const v = samples[f];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    open.fold(c, blocks, lo, hi, stop, samples.length);
  }
}

// 16-bit samples: converted and summarised in one pass, the extremes taken on
// the integers, which Math.min and Math.max compile to branch-free code for.
// Dividing by 32768 is exact, so the extremes are those of the converted
// samples.
const pcm16Scale = 1 / 32768;

/**
 * Converts frames from … to − 1 of one channel of 16-bit samples, `src[at]`
 * being frame `from` and `step` samples apart, and summarises them.
 */
export function readPcm16Blocks(
  src: Int16Array,
  at: number,
  step: number,
  out: Float32Array,
  c: number,
  blocks: ChannelBlocks,
  open: OpenBlocks,
  from: number,
  to: number,
): void {
  let i = at;
  for (let f = from; f < to;) {
    const stop = blockStop(f, to);
    let lo = 32767;
    let hi = -32768;
    for (; f < stop; f++, i += step) {
      const v = src[i];
      out[f] = v * pcm16Scale;
      lo = Math.min(lo, v);
      hi = Math.max(hi, v);
    }
    open.fold(c, blocks, lo * pcm16Scale, hi * pcm16Scale, stop, out.length);
  }
}

/** `readPcm16Blocks` for both channels of interleaved stereo at once: one pass over the bytes instead of two. */
export function readPcm16StereoBlocks(
  src: Int16Array,
  at: number,
  left: Float32Array,
  right: Float32Array,
  blocks: readonly ChannelBlocks[],
  open: OpenBlocks,
  from: number,
  to: number,
): void {
  let i = at;
  for (let f = from; f < to;) {
    const stop = blockStop(f, to);
    let lo0 = 32767;
    let hi0 = -32768;
    let lo1 = 32767;
    let hi1 = -32768;
    for (; f < stop; f++, i += 2) {
      const a = src[i];
      const b = src[i + 1];
      left[f] = a * pcm16Scale;
      right[f] = b * pcm16Scale;
      lo0 = Math.min(lo0, a);
      hi0 = Math.max(hi0, a);
      lo1 = Math.min(lo1, b);
      hi1 = Math.max(hi1, b);
    }
    open.fold(0, blocks[0], lo0 * pcm16Scale, hi0 * pcm16Scale, stop, left.length);
    open.fold(1, blocks[1], lo1 * pcm16Scale, hi1 * pcm16Scale, stop, right.length);
  }
}
