import { Sound } from "./sound";
import { blockFrames, round } from "./numbers";
import { effectEntry, type EffectName } from "./effect-table";

export type { EffectName };

export function dbToGain(db: number): number {
  return Math.pow(10, db / 20);
}

/** Minus infinity for 0. */
export function gainToDb(gain: number): number {
  return 20 * Math.log10(gain);
}

export interface EffectOptions {
  /** Level in dBFS: the gain of `amplify`, the target peak of `normalize`. */
  db?: number;
}

/** Changes the channels of a range in place; options it does not use are ignored. */
export type Effect = (channels: Float32Array[], options?: EffectOptions) => void;

function scaleBlock(channel: Float32Array, from: number, to: number, gain: number): void {
  for (let i = from; i < to; i++) channel[i] = channel[i] * gain;
}

function scale(channels: Float32Array[], gain: number): void {
  for (const channel of channels) {
    for (let i = 0; i < channel.length; i += blockFrames)
      scaleBlock(channel, i, Math.min(channel.length, i + blockFrames), gain);
  }
}

/** Fading in multiplies sample n of N by n ÷ N; fading out by (N − n) ÷ N. */
function fadeBlock(channel: Float32Array, from: number, to: number, fadeIn: boolean): void {
  const n = channel.length;
  if (fadeIn) for (let i = from; i < to; i++) channel[i] = channel[i] * (i / n);
  else for (let i = from; i < to; i++) channel[i] = channel[i] * ((n - i) / n);
}

function fade(channels: Float32Array[], fadeIn: boolean): void {
  for (const channel of channels) {
    for (let i = 0; i < channel.length; i += blockFrames)
      fadeBlock(channel, i, Math.min(channel.length, i + blockFrames), fadeIn);
  }
}

function finitePeakBlock(channel: Float32Array, from: number, to: number, peak: number): number {
  for (let i = from; i < to; i++) {
    const v = Math.abs(channel[i]);
    if (v > peak && v !== Infinity) peak = v;
  }
  return peak;
}

/**
 * The largest absolute finite sample over all channels. Infinities and
 * not-a-number are passed over, so that one broken sample neither silences
 * the range (an infinite peak gives a gain of 0) nor blocks the effect.
 */
function finitePeak(channels: readonly Float32Array[]): number {
  let peak = 0;
  for (const channel of channels) {
    for (let i = 0; i < channel.length; i += blockFrames)
      peak = finitePeakBlock(channel, i, Math.min(channel.length, i + blockFrames), peak);
  }
  return peak;
}

/** The peak normalize makes when no level is given. */
const normalizeTarget = effectEntry("normalize").db?.default as number;

export const effects: Readonly<Record<EffectName, Effect>> = Object.freeze({
  amplify(channels: Float32Array[], options: EffectOptions = {}) {
    scale(channels, dbToGain(options.db as number));
  },
  normalize(channels: Float32Array[], options: EffectOptions = {}) {
    const db = options.db === undefined ? normalizeTarget : options.db;
    const peak = finitePeak(channels);
    // Non-finite samples keep their value: a positive gain leaves them as they are.
    if (peak > 0) scale(channels, dbToGain(db - gainToDb(peak)));
  },
  fadeIn(channels: Float32Array[]) {
    fade(channels, true);
  },
  fadeOut(channels: Float32Array[]) {
    fade(channels, false);
  },
  reverse(channels: Float32Array[]) {
    for (const channel of channels) channel.reverse();
  },
  silence(channels: Float32Array[]) {
    for (const channel of channels) channel.fill(0);
  },
});

/** A wave shape maps a phase in cycles to a value in −1..1. */
export type WaveShape = (phase: number) => number;

export type WaveformName = "sine" | "square" | "sawtooth" | "triangle";

export const waveShapes: Readonly<Record<WaveformName, WaveShape>> = Object.freeze({
  sine: (t: number) => Math.sin(2 * Math.PI * t),
  square: (t: number) => (t % 1 < 0.5 ? 1 : -1),
  sawtooth: (t: number) => 2 * (t % 1) - 1,
  triangle: (t: number) => 1 - 4 * Math.abs((t % 1) - 0.5),
});

export interface ToneOptions {
  sampleRate: number;
  channelCount: number;
  waveform?: string;
  frequency?: number;
  amplitude?: number;
  seconds?: number;
}

export interface SilenceOptions {
  sampleRate: number;
  channelCount: number;
  seconds?: number;
}

/** A tone whose channels are all one shared array. */
export function makeTone(options: ToneOptions): Sound {
  const { sampleRate, channelCount, waveform = "sine", frequency = 440, amplitude = 0.8, seconds = 1 } = options;
  const shape = Object.hasOwn(waveShapes, waveform) ? waveShapes[waveform as WaveformName] : waveShapes.sine;
  const samples = new Float32Array(round(seconds * sampleRate));
  for (let i = 0; i < samples.length; i++) samples[i] = amplitude * shape((i * frequency) / sampleRate);
  return new Sound(
    sampleRate,
    Array.from({ length: channelCount }, () => samples),
  );
}

/** Silence whose channels are all one shared array of zeros. */
export function makeSilence(options: SilenceOptions): Sound {
  const { sampleRate, channelCount, seconds = 1 } = options;
  const samples = new Float32Array(round(seconds * sampleRate));
  return new Sound(
    sampleRate,
    Array.from({ length: channelCount }, () => samples),
  );
}
