import type { Sound } from "./sound";
import { blockFrames, round } from "./numbers";

export interface AnalysisOptions {
  /** Seconds; 0 by default. */
  start?: unknown;
  /** Seconds; the sound's duration by default. */
  end?: unknown;
  /** Waveform bins, 0 to 4096; 0 (no waveform) by default. */
  bins?: unknown;
  /** Near-full-scale level, above 0 and at most 1; 0.9999 by default. */
  threshold?: unknown;
}

export interface ChannelAnalysis {
  peak: number;
  peak_db: number | null;
  rms: number;
  rms_db: number | null;
  dc: number;
  near_full_scale_samples: number;
  longest_run: number;
}

export interface AnalysisBin {
  start: number;
  end: number;
  channels: { min: number; max: number; rms: number }[];
}

export interface AnalysisResult {
  sample_rate: number;
  channels: number;
  samples: number;
  start_sample: number;
  end_sample: number;
  seconds: number;
  peak: number;
  peak_db: number | null;
  rms_db: number | null;
  threshold: number;
  near_full_scale_samples: number;
  near_full_scale_frames: number;
  longest_run: number;
  per_channel: ChannelAnalysis[];
  waveform?: AnalysisBin[];
}

export const maxAnalysisBins = 4096;
/** What counts as near full scale when the caller does not say. */
export const defaultThreshold = 0.9999;

/** Level in dB, or null for silence (never minus infinity). */
export function dbOrNull(x: number): number | null {
  return x > 0 ? 20 * Math.log10(x) : null;
}

function finiteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function analyzeSound(sound: Sound, options: AnalysisOptions = {}): AnalysisResult {
  const opts = options ?? {};
  const start = opts.start === undefined ? 0 : opts.start;
  const end = opts.end === undefined ? sound.duration : opts.end;
  const bins = opts.bins === undefined ? 0 : opts.bins;
  const threshold = opts.threshold === undefined ? defaultThreshold : opts.threshold;
  if (
    !finiteNumber(start) || !finiteNumber(end) || !finiteNumber(threshold) || !finiteNumber(bins) ||
    start < 0 || end < start || end > sound.duration ||
    !(threshold > 0 && threshold <= 1) ||
    !Number.isInteger(bins) || bins < 0 || bins > maxAnalysisBins
  ) {
    throw new Error("Invalid analysis range, threshold or bins");
  }

  const rate = sound.sampleRate;
  const a = round(start * rate);
  const b = Math.min(round(end * rate), sound.length);
  const n = b - a;
  const channels = sound.channels;

  const perChannel: ChannelAnalysis[] = [];
  const tallies: Tally[] = [];
  let peak = 0;
  let squares = 0;
  let nearSamples = 0;
  for (const channel of channels) {
    const t: Tally = { peak: 0, sum: 0, squares: 0, count: 0, run: 0, longest: 0 };
    for (let i = a; i < b; i += blockFrames) tallyBlock(channel, i, Math.min(b, i + blockFrames), threshold, t);
    const rms = n > 0 ? Math.sqrt(t.squares / n) : 0;
    perChannel.push({
      peak: t.peak,
      peak_db: dbOrNull(t.peak),
      rms,
      rms_db: dbOrNull(rms),
      dc: n > 0 ? t.sum / n : 0,
      near_full_scale_samples: t.count,
      longest_run: t.longest,
    });
    tallies.push(t);
    if (t.peak > peak) peak = t.peak;
    squares += t.squares;
    nearSamples += t.count;
  }

  // A frame is near full scale when any channel is; with at most one channel
  // that ever is, the frames are that channel's samples and need no new pass.
  const near = tallies.flatMap((t, c) => (t.count > 0 ? [c] : []));
  const frames: Tally = { peak: 0, sum: 0, squares: 0, count: 0, run: 0, longest: 0 };
  if (near.length === 1) {
    frames.count = tallies[near[0]].count;
    frames.longest = tallies[near[0]].longest;
  } else if (near.length > 1) {
    const nearChannels = near.map((c) => channels[c]);
    for (let i = a; i < b; i += blockFrames) frameBlock(nearChannels, i, Math.min(b, i + blockFrames), threshold, frames);
  }
  const nearFrames = frames.count;
  const longestRun = frames.longest;

  const result: AnalysisResult = {
    sample_rate: rate,
    channels: channels.length,
    samples: n,
    start_sample: a,
    end_sample: b,
    seconds: n / rate,
    peak,
    peak_db: dbOrNull(peak),
    rms_db: dbOrNull(n > 0 ? Math.sqrt(squares / (n * channels.length)) : 0),
    threshold,
    near_full_scale_samples: nearSamples,
    near_full_scale_frames: nearFrames,
    longest_run: longestRun,
    per_channel: perChannel,
  };
  if (bins > 0) result.waveform = waveformBins(channels, a, n, Math.min(bins, n), rate);
  return result;
}

interface Tally {
  peak: number;
  sum: number;
  squares: number;
  count: number;
  run: number;
  longest: number;
}

/** The largest finite 32-bit float: an absolute value above it is infinite or not a number. */
const largestFloat = 3.4028234663852886e38;

function tallyBlock(channel: Float32Array, from: number, to: number, threshold: number, t: Tally): void {
  let peak = t.peak;
  let sum = t.sum;
  let squares = t.squares;
  let count = t.count;
  let run = t.run;
  let longest = t.longest;
  for (let i = from; i < to; i++) {
    const x = channel[i];
    const v = Math.abs(x);
    if (!(v <= largestFloat)) throw new Error("Audio contains non-finite samples");
    if (v > peak) peak = v;
    sum += x;
    squares += x * x;
    if (v >= threshold) {
      count++;
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  t.peak = peak;
  t.sum = sum;
  t.squares = squares;
  t.count = count;
  t.run = run;
  t.longest = longest;
}

function frameBlock(channels: readonly Float32Array[], from: number, to: number, threshold: number, t: Tally): void {
  let count = t.count;
  let run = t.run;
  let longest = t.longest;
  for (let i = from; i < to; i++) {
    let near = false;
    for (let c = 0; c < channels.length && !near; c++) near = Math.abs(channels[c][i]) >= threshold;
    if (near) {
      count++;
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  t.count = count;
  t.run = run;
  t.longest = longest;
}

function waveformBins(channels: readonly Float32Array[], a: number, n: number, k: number, rate: number): AnalysisBin[] {
  const out: AnalysisBin[] = [];
  for (let x = 0; x < k; x++) {
    const from = a + Math.floor((x * n) / k);
    const to = a + Math.floor(((x + 1) * n) / k);
    const stats = channels.map((channel) => {
      const t: BinTally = { min: Infinity, max: -Infinity, squares: 0 };
      for (let i = from; i < to; i += blockFrames) binBlock(channel, i, Math.min(to, i + blockFrames), t);
      return { min: t.min, max: t.max, rms: Math.sqrt(t.squares / (to - from)) };
    });
    out.push({ start: from / rate, end: to / rate, channels: stats });
  }
  return out;
}

interface BinTally {
  min: number;
  max: number;
  squares: number;
}

function binBlock(channel: Float32Array, from: number, to: number, t: BinTally): void {
  let min = t.min;
  let max = t.max;
  let squares = t.squares;
  for (let i = from; i < to; i++) {
    const v = channel[i];
    if (v < min) min = v;
    if (v > max) max = v;
    squares += v * v;
  }
  t.min = min;
  t.max = max;
  t.squares = squares;
}
