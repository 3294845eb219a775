import type { Sound } from "./sound";
import { round } from "./numbers";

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
  const threshold = opts.threshold === undefined ? 0.9999 : opts.threshold;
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
  let peak = 0;
  let squares = 0;
  let nearSamples = 0;
  for (const channel of channels) {
    let chPeak = 0;
    let sum = 0;
    let sumSquares = 0;
    let count = 0;
    let run = 0;
    let longest = 0;
    for (let i = a; i < b; i++) {
      const x = channel[i];
      if (x - x !== 0) throw new Error("Audio contains non-finite samples");
      const v = Math.abs(x);
      if (v > chPeak) chPeak = v;
      sum += x;
      sumSquares += x * x;
      if (v >= threshold) {
        count++;
        if (++run > longest) longest = run;
      } else {
        run = 0;
      }
    }
    const rms = n > 0 ? Math.sqrt(sumSquares / n) : 0;
    perChannel.push({
      peak: chPeak,
      peak_db: dbOrNull(chPeak),
      rms,
      rms_db: dbOrNull(rms),
      dc: n > 0 ? sum / n : 0,
      near_full_scale_samples: count,
      longest_run: longest,
    });
    if (chPeak > peak) peak = chPeak;
    squares += sumSquares;
    nearSamples += count;
  }

  let nearFrames = 0;
  let run = 0;
  let longestRun = 0;
  for (let i = a; i < b; i++) {
    let near = false;
    for (let c = 0; c < channels.length; c++) {
      if (Math.abs(channels[c][i]) >= threshold) {
        near = true;
        break;
      }
    }
    if (near) {
      nearFrames++;
      if (++run > longestRun) longestRun = run;
    } else {
      run = 0;
    }
  }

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

function waveformBins(channels: readonly Float32Array[], a: number, n: number, k: number, rate: number): AnalysisBin[] {
  const out: AnalysisBin[] = [];
  for (let x = 0; x < k; x++) {
    const from = a + Math.floor((x * n) / k);
    const to = a + Math.floor(((x + 1) * n) / k);
    const stats = channels.map((channel) => {
      let min = Infinity;
      let max = -Infinity;
      let squares = 0;
      for (let i = from; i < to; i++) {
        const v = channel[i];
        if (v < min) min = v;
        if (v > max) max = v;
        squares += v * v;
      }
      return { min, max, rms: Math.sqrt(squares / (to - from)) };
    });
    out.push({ start: from / rate, end: to / rate, channels: stats });
  }
  return out;
}
