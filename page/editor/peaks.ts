// Cached min/max of 256-frame units per sample array: each block of a Sound's
// channels has its own, held weakly by the block. Blocks never change, so a
// summary never goes stale, and an edit, which shares every block it leaves
// whole, leaves their summaries to the new sound: only its new blocks are
// summarised. An array longer than a block is summarised in slices between
// frames; until a unit is ready the painter estimates it from a sparse scan
// and repaints on progress.

import { blockSamples, type Channel, type Sound } from "../engine/sound";
import { summariseBlocks, summaryBlockFrames, type ChannelBlocks } from "../engine/blocks";
import type { DecodedSoFar } from "../engine/wav";

export const peakBlockSize = summaryBlockFrames;

/** Arrays up to this length are summarised at once (a few milliseconds). */
const syncFrames = 1 << 21;
/** Frames summarised per slice of the background build. */
const sliceFrames = 1 << 20;
/** Time one background task may take before it yields to the page. */
const taskBudgetMs = 8;
/** Least time between two progress reports. */
const progressIntervalMs = 120;

export interface PeakBlocks {
  readonly min: Float32Array;
  readonly max: Float32Array;
}

/** Blocks per group of the second level, which wide columns read instead of blocks. */
export const peakGroupBlocks = 64;

export class PeakSummary implements PeakBlocks {
  readonly min: Float32Array;
  readonly max: Float32Array;
  readonly count: number;
  /** Blocks 0 … ready − 1 hold their final values. */
  ready = 0;
  /** Min and max of groups of 64 blocks; groups 0 … groupsReady − 1 are final. */
  readonly groupMin: Float32Array;
  readonly groupMax: Float32Array;
  groupsReady = 0;
  private waiters: (() => void)[] = [];

  /** Over `blocks` when given: a summary that fills as they do. */
  constructor(length: number, blocks?: ChannelBlocks) {
    this.count = Math.ceil(length / peakBlockSize);
    this.min = blocks?.min ?? new Float32Array(this.count);
    this.max = blocks?.max ?? new Float32Array(this.count);
    const groups = Math.ceil(this.count / peakGroupBlocks);
    this.groupMin = new Float32Array(groups);
    this.groupMax = new Float32Array(groups);
  }

  get complete(): boolean {
    return this.ready >= this.count;
  }

  /** Summarises blocks ready … upTo − 1. */
  advance(samples: Float32Array, upTo: number): void {
    const end = Math.min(this.count, upTo);
    for (let b = this.ready; b < end; b += 4096)
      summariseBlocks(samples, this.min, this.max, b, Math.min(end, b + 4096));
    this.settle(end);
  }

  /** Blocks before `upTo` hold their final values: the groups over them are made. */
  settle(upTo: number): void {
    const end = Math.min(this.count, upTo);
    if (end > this.ready) this.ready = end;
    const groups = this.complete ? this.groupMin.length : Math.floor(this.ready / peakGroupBlocks);
    for (let g = this.groupsReady; g < groups; g++) {
      let lo = Infinity;
      let hi = -Infinity;
      const last = Math.min(this.count, (g + 1) * peakGroupBlocks);
      for (let b = g * peakGroupBlocks; b < last; b++) {
        if (this.min[b] < lo) lo = this.min[b];
        if (this.max[b] > hi) hi = this.max[b];
      }
      this.groupMin[g] = lo;
      this.groupMax[g] = hi;
    }
    if (groups > this.groupsReady) this.groupsReady = groups;
    if (this.complete) {
      const waiters = this.waiters;
      this.waiters = [];
      for (const resolve of waiters) resolve();
    }
  }

  whenComplete(): Promise<void> {
    if (this.complete) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }
}

const summaries = new WeakMap<Float32Array, PeakSummary>();
const building: { array: WeakRef<Float32Array>; summary: PeakSummary }[] = [];
const listeners = new Set<() => void>();
let scheduled = false;
let lastReport = 0;
let post: (() => void) | null = null;

function schedule(): void {
  if (scheduled) return;
  scheduled = true;
  if (!post) {
    if (typeof MessageChannel === "function") {
      // A message task runs without the clamping of nested timeouts.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => work();
      (channel.port1 as unknown as { unref?: () => void }).unref?.();
      post = () => channel.port2.postMessage(0);
    } else {
      post = () => setTimeout(work, 0);
    }
  }
  post();
}

function now(): number {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}

function work(): void {
  scheduled = false;
  const started = now();
  let finished = false;
  while (building.length > 0 && now() - started < taskBudgetMs) {
    const job = building[0];
    const array = job.array.deref();
    if (!array) {
      building.shift();
      continue;
    }
    job.summary.advance(array, job.summary.ready + sliceFrames / peakBlockSize);
    if (job.summary.complete) {
      building.shift();
      finished = true;
    }
  }
  if (building.length > 0) schedule();
  if (finished || building.length === 0 || now() - lastReport >= progressIntervalMs) {
    lastReport = now();
    for (const listener of [...listeners]) listener();
  }
}

/**
 * The summary of an array, possibly still being built: a short array is
 * summarised at once unless `atOnce` is false, when it too is built in the
 * background.
 */
export function peakSummary(samples: Float32Array, atOnce = true): PeakSummary {
  let summary = summaries.get(samples);
  if (!summary) {
    summary = new PeakSummary(samples.length);
    summaries.set(samples, summary);
    if (atOnce && samples.length <= syncFrames) {
      summary.advance(samples, summary.count);
    } else {
      building.push({ array: new WeakRef(samples), summary });
      schedule();
    }
  }
  return summary;
}

/**
 * Summaries of the blocks of channels that fill from the start while a file
 * arrives, over the units the decoder summarises as it reads them; complete
 * ones join the cache, so the opened sound's waveform needs no scan of its own.
 */
export class ArrivingPeaks {
  private channels: DecodedSoFar["channels"] = [];
  private built: PeakSummary[][] = [];
  /** Blocks before this one are settled in every channel. */
  private settled = 0;

  advance({ channels, blocks, blocksReady }: DecodedSoFar): void {
    const units = blockSamples / peakBlockSize;
    // A later data chunk of the file brings blocks of its own.
    if (channels[0] !== this.channels[0]) {
      this.channels = channels;
      this.settled = 0;
      this.built = channels.map((list, c) =>
        list.map(
          (block, k) =>
            new PeakSummary(block.length, {
              min: blocks[c].min.subarray(k * units, (k + 1) * units),
              max: blocks[c].max.subarray(k * units, (k + 1) * units),
            }),
        ),
      );
    }
    const count = this.built[0]?.length ?? 0;
    for (let k = this.settled; k < count && k * units < blocksReady; k++) {
      for (const list of this.built) list[k].settle(blocksReady - k * units);
      if (this.built[0][k].complete) this.settled = k + 1;
    }
  }

  /** Hands the summaries of the sound's blocks to the cache when they are the ones built and complete. */
  adopt(sound: Sound): void {
    for (let c = 0; c < sound.channelCount; c++) {
      sound.channel(c).blocks.forEach((block, k) => {
        const summary = this.built[c]?.[k];
        if (summary?.complete && block === this.channels[c][k] && !summaries.has(block)) summaries.set(block, summary);
      });
    }
  }
}

/** The complete summary of an array, finished at once when still being built. */
export function peakBlocks(samples: Float32Array): PeakBlocks {
  const summary = peakSummary(samples);
  if (!summary.complete) {
    summary.advance(samples, summary.count);
    const at = building.findIndex((job) => job.summary === summary);
    if (at >= 0) building.splice(at, 1);
  }
  return summary;
}

/** Called after background progress; returns the function that unsubscribes. */
export function onPeaksProgress(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Min and max of a frame range; `lo` > `hi` when it holds no number. */
export interface Extents {
  lo: number;
  hi: number;
}

function scan(samples: Float32Array, from: number, to: number, out: Extents): void {
  let lo = out.lo;
  let hi = out.hi;
  for (let i = from; i < to; i++) {
    const v = samples[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  out.lo = lo;
  out.hi = hi;
}

/** Runs of a sparse scan, and frames per run. */
const estimateRuns = 8;
const estimateRun = 32;

/**
 * Min and max of frames from … to − 1, folded into out. Whole blocks come from
 * the summary; blocks not summarised yet are estimated from a sparse scan, so
 * the cost stays bounded by the column count, not the sound's length.
 */
export function rangeExtents(
  samples: Float32Array,
  summary: PeakSummary,
  from: number,
  to: number,
  out: Extents,
): void {
  if (to - from < 2 * peakBlockSize) {
    scan(samples, from, to, out);
    return;
  }
  const first = Math.ceil(from / peakBlockSize);
  const last = Math.floor(to / peakBlockSize);
  scan(samples, from, first * peakBlockSize, out);
  scan(samples, last * peakBlockSize, to, out);
  const ready = Math.min(last, summary.ready);
  let lo = out.lo;
  let hi = out.hi;
  const { min, max, groupMin, groupMax } = summary;
  // Whole groups in the middle come from the second level.
  const g0 = Math.ceil(first / peakGroupBlocks);
  const g1 = Math.min(summary.groupsReady, Math.floor(ready / peakGroupBlocks));
  const headEnd = g1 > g0 ? g0 * peakGroupBlocks : ready;
  for (let b = first; b < headEnd; b++) {
    if (min[b] < lo) lo = min[b];
    if (max[b] > hi) hi = max[b];
  }
  if (g1 > g0) {
    for (let g = g0; g < g1; g++) {
      if (groupMin[g] < lo) lo = groupMin[g];
      if (groupMax[g] > hi) hi = groupMax[g];
    }
    for (let b = g1 * peakGroupBlocks; b < ready; b++) {
      if (min[b] < lo) lo = min[b];
      if (max[b] > hi) hi = max[b];
    }
  }
  out.lo = lo;
  out.hi = hi;
  const rest = Math.max(first, ready);
  if (rest < last) {
    const start = rest * peakBlockSize;
    const span = last * peakBlockSize - start;
    if (span <= estimateRuns * estimateRun * 4) {
      scan(samples, start, start + span, out);
    } else {
      const step = span / estimateRuns;
      for (let k = 0; k < estimateRuns; k++) {
        const at = start + Math.floor(k * step);
        scan(samples, at, at + estimateRun, out);
      }
    }
  }
}

/**
 * Min and max of frames from … to − 1 of a channel, folded into out, from its
 * blocks' summaries. Blocks not summarised yet are summarised at once until
 * the clock passes `until`, later ones in the background and estimated meanwhile.
 */
export function channelExtents(channel: Channel, from: number, to: number, out: Extents, until = Infinity): void {
  // The clock is read only for a block that has no summary yet: a paint visits thousands.
  channel.forEachBlock(from, to, (block, a, b) =>
    rangeExtents(block, summaries.get(block) ?? peakSummary(block, until === Infinity || now() < until), a, b, out),
  );
}

/** Largest absolute sample of frames a … b − 1 of every channel, from the blocks' complete summaries. */
export function rangePeak(sound: Sound, a: number, b: number): number {
  let peak = 0;
  const out: Extents = { lo: Infinity, hi: -Infinity };
  const from = Math.max(0, Math.min(a, sound.length));
  const to = Math.max(from, Math.min(b, sound.length));
  for (let c = 0; c < sound.channelCount; c++) {
    out.lo = Infinity;
    out.hi = -Infinity;
    sound.forEachBlock(c, from, to, (block, x, y) => rangeExtents(block, peakBlocks(block) as PeakSummary, x, y, out));
    if (-out.lo > peak) peak = -out.lo;
    if (out.hi > peak) peak = out.hi;
  }
  return peak;
}
