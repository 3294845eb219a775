// A small page that exposes the audio engine to browser tests and the bench.
import { prepareClip } from "../../engine/clip";
import { decodeAudio } from "../../engine/decode";
import { Player, sharedAudioContext } from "../../engine/player";
import { Recorder, captureWorkletUrl, listAudioInputs, recordingErrorText } from "../../engine/recorder";
import { resampleBandLimited, resampleOffline } from "../../engine/resample";
import { Sound } from "../../engine/sound";
import { analyzeSound } from "../../engine/analysis";
import { effects } from "../../engine/effects";
import { decodeWav, encodeWav } from "../../engine/wav";
import { frequency } from "../tone";

/** Amplitude in dBFS of the component at f, over frames a..b (Hann window). */
function level(x: Float32Array, rate: number, f: number, a = 0, b = x.length): number {
  let re = 0;
  let im = 0;
  const n = b - a;
  for (let i = a; i < b; i++) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * (i - a)) / n);
    re += x[i] * w * Math.cos((2 * Math.PI * f * i) / rate);
    im += x[i] * w * Math.sin((2 * Math.PI * f * i) / rate);
  }
  return 20 * Math.log10(Math.hypot(re, im) / (n / 4) + 1e-30);
}

function sine(rate: number, frames: number, ...tones: [number, number][]): Float32Array {
  const x = new Float32Array(frames);
  for (let i = 0; i < frames; i++) {
    let v = 0;
    for (const [f, a] of tones) v += a * Math.sin((2 * Math.PI * f * i) / rate);
    x[i] = v;
  }
  return x;
}

export const api = {
  Sound,
  Player,
  Recorder,
  decodeAudio,
  resampleBandLimited,
  resampleOffline,
  prepareClip,
  sharedAudioContext,
  listAudioInputs,
  recordingErrorText,
  decodeWav,
  encodeWav,
  effects,
  analyzeSound,
  captureWorkletUrl,
  tools: { frequency, level, sine },
};

declare global {
  interface Window {
    ovra: typeof api;
  }
}
window.ovra = api;
document.title = "ready";
