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
    !finiteNumber(start) ||
    !finiteNumber(end) ||
    !finiteNumber(threshold) ||
    !finiteNumber(bins) ||
    start < 0 ||
    end < start ||
    end > sound.duration ||
    !(threshold > 0 && threshold <= 1) ||
    !Number.isInteger(bins) ||
    bins < 0 ||
    bins > maxAnalysisBins
  ) {
    throw new Error("Invalid analysis range, threshold or bins");
  }

  const rate = sound.sampleRate;
  const a = round(start * rate);
  const b = Math.min(round(end * rate), sound.length);
  const n = b - a;
  const channels = Array.from({ length: sound.channelCount }, (_, c) => c);

  const k = bins > 0 ? Math.min(bins, n) : 0;
  const { tallies, frames, binStats } = measure(sound, a, n, k, threshold);
  const perChannel: ChannelAnalysis[] = [];
  let peak = 0;
  let squares = 0;
  let nearSamples = 0;
  for (const t of tallies) {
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
    if (t.peak > peak) peak = t.peak;
    squares += t.squares;
    nearSamples += t.count;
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
  if (bins > 0) {
    result.waveform = [];
    for (let x = 0; x < k; x++) {
      const from = a + Math.floor((x * n) / k);
      const to = a + Math.floor(((x + 1) * n) / k);
      const stats = binStats.subarray(x * channels.length * 3);
      result.waveform.push({
        start: from / rate,
        end: to / rate,
        channels: channels.map((_, c) => ({
          min: stats[3 * c],
          max: stats[3 * c + 1],
          rms: Math.sqrt(stats[3 * c + 2] / (to - from)),
        })),
      });
    }
  }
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

const newTally = (): Tally => ({ peak: 0, sum: 0, squares: 0, count: 0, run: 0, longest: 0 });

/**
 * Every figure in one pass over the range, piece by piece: a piece ends at a
 * bin's end or after `blockFrames`. Each channel's piece is tallied with its
 * bin's min, max and squares; only where two or more channels are near full
 * scale in one piece are the frames of that piece read again, from the cache.
 * Sums still run in frame order, so the figures equal a pass per figure.
 */
function measure(sound: Sound, a: number, n: number, k: number, threshold: number) {
  const channels = Array.from({ length: sound.channelCount }, (_, c) => c);
  const tallies = channels.map(newTally);
  const frames = newTally();
  const count = channels.length;
  // min, max and sum of squares per channel per bin
  const binStats = new Float64Array(Math.max(k, 1) * count * 3);
  for (let i = 0; i < binStats.length; i += 3) binStats.set([Infinity, -Infinity], i);
  const bin = new Float64Array(3);
  const near: Float32Array[] = [];
  const scratch = channels.map(() => new Float32Array(Math.min(n, blockFrames)));
  const b = a + n;
  for (let x = 0, from = a; from < b; x++) {
    const binEnd = k > 0 ? a + Math.floor(((x + 1) * n) / k) : b;
    for (; from < binEnd; from = Math.min(binEnd, from + blockFrames)) {
      const to = Math.min(binEnd, from + blockFrames);
      near.length = 0;
      for (let c = 0; c < count; c++) {
        const t = tallies[c];
        const before = t.count;
        const at = (x * count + c) * 3;
        const piece = sound.span(c, from, to, scratch[c]);
        bin.set(binStats.subarray(at, at + 3));
        tallyPiece(piece, 0, to - from, threshold, t, bin);
        binStats.set(bin, at);
        if (t.count > before) near.push(piece);
      }
      if (count === 1) {
        frames.count = tallies[0].count;
        frames.longest = tallies[0].longest;
      } else if (near.length > 0) {
        framePiece(near, 0, to - from, threshold, frames);
      } else {
        frames.run = 0;
      }
    }
  }
  return { tallies, frames, binStats };
}

/**
 * A non-finite sample makes the running sum infinite or not a number, while a
 * sum of finite 32-bit floats stays finite: so one test per piece replaces a
 * test per sample. Branches beat Math.min and Math.max here in both engines.
 */
function tallyPiece(
  channel: Float32Array,
  from: number,
  to: number,
  threshold: number,
  t: Tally,
  bin: Float64Array,
): void {
  let peak = t.peak;
  let sum = t.sum;
  let squares = t.squares;
  let count = t.count;
  let run = t.run;
  let longest = t.longest;
  let min = bin[0];
  let max = bin[1];
  let binSquares = bin[2];
  for (let i = from; i < to; i++) {
    const x = channel[i];
    const v = Math.abs(x);
    if (v > peak) peak = v;
    if (x < min) min = x;
    if (x > max) max = x;
    sum += x;
    const square = x * x;
    squares += square;
    binSquares += square;
    if (v >= threshold) {
      count++;
      if (++run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  if (!Number.isFinite(sum)) throw new Error("Audio contains non-finite samples");
  t.peak = peak;
  t.sum = sum;
  t.squares = squares;
  t.count = count;
  t.run = run;
  t.longest = longest;
  bin[0] = min;
  bin[1] = max;
  bin[2] = binSquares;
}

function framePiece(channels: readonly Float32Array[], from: number, to: number, threshold: number, t: Tally): void {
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
