// The editor's one door to the web-view audio engine (decoding, playback,
// capture). Everything the editor needs from it is imported from here, so
// tests can stub it and the engine modules plug in at this one place.

import { Sound, maxChannels } from "../engine/sound";
import { decodeWav, isWav, type WavBitDepth } from "../engine/wav";

/** 1 to 8 equal-length channel arrays posted by the capture processor while recording. */
export type CaptureChunk = readonly Float32Array[];

export interface DecodedAudio {
  sound: Sound;
  bitDepth: WavBitDepth;
  /** True when the page's own WAV decoder read the bytes. */
  wav: boolean;
}

export const undecodableText = "This file is not a sound OvraSound can read";

let context: BaseAudioContext | null = null;

function audioContext(): BaseAudioContext {
  if (!context) context = new AudioContext();
  return context;
}

/** WAV by the page's own decoder, everything else by the web view's. */
export async function decodeAudio(bytes: Uint8Array): Promise<DecodedAudio> {
  if (isWav(bytes)) {
    try {
      const decoded = decodeWav(bytes);
      return { sound: decoded.sound, bitDepth: decoded.bitDepth, wav: true };
    } catch {
      // Handed on to the web view's decoder below.
    }
  }
  let buffer: AudioBuffer;
  try {
    buffer = await audioContext().decodeAudioData(bytes.slice().buffer);
  } catch {
    throw new Error(undecodableText);
  }
  const channels: Float32Array[] = [];
  for (let c = 0; c < Math.min(buffer.numberOfChannels, maxChannels); c++) channels.push(buffer.getChannelData(c).slice());
  return { sound: new Sound(buffer.sampleRate, channels), bitDepth: 16, wav: false };
}
