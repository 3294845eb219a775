import { maxSampleRate, maxSoundSamples, minSampleRate } from "../facts";
import { analyzeSound, type AnalysisResult } from "./analysis";
import { blockFrames, round } from "./numbers";
import { Sound } from "./sound";

/** The options `prepareClip` accepts. */
export const clipOptionKeys: ReadonlySet<string> = new Set([
  "at",
  "secs",
  "mono",
  "sample_rate",
  "peak",
  "peak_db",
  "rms",
  "edge",
  "tail",
  "loop",
  "fade",
  "peakOver",
]);

/** Values are checked by `prepareClip`; callers pass what they were given. */
export interface ClipOptions {
  at?: unknown;
  secs?: unknown;
  mono?: unknown;
  sample_rate?: unknown;
  peak?: unknown;
  peak_db?: unknown;
  rms?: unknown;
  edge?: unknown;
  tail?: unknown;
  loop?: unknown;
  fade?: unknown;
  peakOver?: unknown;
}

/** The options passed, completed with every value that was used. */
export type ClipRecipe = Record<string, unknown>;

export interface PreparedClip {
  sound: Sound;
  recipe: ClipRecipe;
  source_analysis: AnalysisResult;
}

/** Changes a sound's rate; `prepareClip` is given the band-limited one. */
export type Resampler = (sound: Sound, rate: number) => Promise<Sound>;

/** The most samples, frames × channels, a prepared clip may have. */
export const clipSampleLimit = maxSoundSamples;
const ceiling = 0.98;

const resolvedKeys = ["at", "secs", "mono", "sample_rate", "edge", "tail", "loop", "fade"] as const;
type Resolved = {
  at: number;
  secs: number;
  mono: boolean;
  sample_rate: number;
  edge: number;
  tail: number;
  loop: boolean;
  fade: number;
};

const timesOrFormat = "Invalid preparation times or format";
const levelMessage = "Level must be positive and leave at least 0.175 dB headroom (maximum 0.98)";

const finite = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

/**
 * Cuts, mixes, resamples, loops, levels and fades a stretch of `source` into a
 * new clip. The source is never changed; every failure is an Error whose
 * message the caller shows.
 */
export async function prepareClip(
  source: Sound,
  options: ClipOptions = {},
  resampler?: Resampler,
): Promise<PreparedClip> {
  const opts = (options ?? {}) as Record<string, unknown>;
  const keys = Object.keys(opts);
  const unknown = keys.find((key) => !clipOptionKeys.has(key));
  if (unknown !== undefined) throw new Error(`Unknown preparation option: ${unknown}`);
  // null is present: it fails validation instead of taking the default.
  const given = (key: string) => Object.hasOwn(opts, key) && opts[key] !== undefined;
  const value = (key: string, fallback: unknown) => (given(key) ? opts[key] : fallback);

  const at = value("at", 0);
  const secs = value("secs", finite(at) ? source.duration - at : NaN);
  const mono = value("mono", true);
  const rate = value("sample_rate", 48000);
  const edge = value("edge", 0.001);
  const tail = value("tail", 0.25);
  const loop = value("loop", false);
  const fade = value("fade", 0);
  if (
    !finite(at) ||
    !finite(secs) ||
    !finite(rate) ||
    !finite(edge) ||
    !finite(tail) ||
    !finite(fade) ||
    at < 0 ||
    secs <= 0 ||
    at + secs > source.duration + 0.5 / source.sampleRate ||
    edge < 0 ||
    tail < 0 ||
    fade < 0 ||
    !Number.isInteger(rate) ||
    rate < minSampleRate ||
    rate > maxSampleRate ||
    typeof mono !== "boolean" ||
    typeof loop !== "boolean"
  ) {
    throw new Error(timesOrFormat);
  }
  const used: Resolved = { at, secs, mono, sample_rate: rate, edge, tail, loop, fade };

  if (round(secs * rate) * (mono ? 1 : source.channelCount) > clipSampleLimit) {
    throw new Error("Prepared clip exceeds the 128 MiB sample limit");
  }
  if (["peak", "peak_db", "rms"].filter(given).length > 1) throw new Error("Choose one of peak, peak_db or rms");
  const peakGiven = given("peak") && opts.peak !== null;
  const dbGiven = given("peak_db") && opts.peak_db !== null;
  // A peak_db that is not a number must not be read as one ("-2" / 20).
  const p = peakGiven
    ? opts.peak
    : dbGiven
      ? finite(opts.peak_db)
        ? 10 ** (opts.peak_db / 20)
        : NaN
      : 10 ** (-2 / 20);
  const rms = given("rms") ? opts.rms : undefined;
  if (!finite(p) || p <= 0 || p > ceiling || (given("rms") && (!finite(rms) || rms <= 0 || rms > ceiling))) {
    throw new Error(levelMessage);
  }
  if (given("peakOver") && (opts.peakOver !== "recording" || given("rms"))) {
    throw new Error("peakOver must be recording and requires peak leveling");
  }

  let cut = source.slice(round(at * source.sampleRate), round((at + secs) * source.sampleRate));
  if (cut.length === 0) throw new Error("The cut has no samples");
  if (mono) cut = cut.conform(cut.sampleRate, 1);
  if (rate !== cut.sampleRate) {
    if (!resampler) throw new Error("A band-limited resampler is required");
    cut = await resampler(cut, rate);
    if (!(cut instanceof Sound) || cut.sampleRate !== rate) throw new Error("Resampler returned the wrong sample rate");
  }

  const channels =
    loop && round(fade * rate) > 0
      ? crossfaded(cut, round(fade * rate))
      : Array.from({ length: cut.channelCount }, (_, c) => cut.read(c, 0, cut.length));
  const clip = new Sound(rate, channels);
  const measured = analyzeSound(clip);
  const clipPeak = measured.peak;
  let level: number;
  if (rms !== undefined) {
    let squares = 0;
    for (const c of measured.per_channel) squares += c.rms * c.rms;
    level = Math.sqrt(squares / measured.per_channel.length);
  } else if (opts.peakOver === "recording") {
    level = (mono ? source.conform(source.sampleRate, 1) : source).peak();
  } else {
    level = clipPeak;
  }
  const target = rms !== undefined ? (rms as number) : p;
  const gain = level > 0 ? Math.min(target / level, ceiling / clipPeak) : 1;

  const n = clip.length;
  const edgeFrames = loop ? 0 : Math.min(round(edge * rate), Math.floor(n / 2));
  const tailFrames = loop ? 0 : Math.min(round(tail * rate), n);
  for (const channel of channels) {
    for (let i = 0; i < n; i += blockFrames)
      shapeBlock(channel, i, Math.min(n, i + blockFrames), gain, edgeFrames, tailFrames);
  }

  const recipe: ClipRecipe = {};
  for (const key of keys)
    recipe[key] = (resolvedKeys as readonly string[]).includes(key) ? used[key as keyof Resolved] : opts[key];
  for (const key of resolvedKeys) if (!Object.hasOwn(recipe, key)) recipe[key] = used[key];

  return {
    sound: clip,
    recipe,
    source_analysis: analyzeSound(source, { start: at, end: Math.min(source.duration, at + secs) }),
  };
}

/**
 * Blends the last c frames into the first c (equal power), so that the loop
 * runs on from its last frame into its first; the result is c frames shorter.
 */
function crossfaded(cut: Sound, c: number): Float32Array[] {
  const n = cut.length;
  if (2 * c >= n) throw new Error("Loop crossfade must be shorter than half the cut");
  return Array.from({ length: cut.channelCount }, (_, i) => {
    const out = cut.read(i, 0, n - c);
    const end = cut.read(i, n - c, n);
    for (let t = 0; t < c; t++) {
      const theta = ((t / c) * Math.PI) / 2;
      out[t] = out[t] * Math.sin(theta) + end[t] * Math.cos(theta);
    }
    return out;
  });
}

/** Gain, then the linear edge fades at both ends, then the tail fade-out. */
function shapeBlock(channel: Float32Array, from: number, to: number, gain: number, e: number, k: number): void {
  const n = channel.length;
  const edgeSpan = Math.max(1, e - 1);
  const tailSpan = Math.max(1, k - 1);
  for (let i = from; i < to; i++) {
    let factor = gain;
    if (e > 0) factor *= Math.min(1, i / edgeSpan, (n - 1 - i) / edgeSpan);
    if (k > 0 && i >= n - k) factor *= (n - 1 - i) / tailSpan;
    channel[i] = channel[i] * factor;
  }
}
