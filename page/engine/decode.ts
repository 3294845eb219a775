import { isDesktop } from "../shim";
import { sharedAudioContext } from "./player";
import { Sound, maxChannels } from "./sound";
import { decodeWav, isWav, wavChannelCount, type DecodedAudio as DecodedWav } from "./wav";

/** An opened or imported file as a Sound, with the format it saves as. */
export interface DecodedAudio extends DecodedWav {
  /** True when the page's own WAV decoder read the bytes; only then may the file be saved in place. */
  wav: boolean;
}

export const unreadableSound = "This file is not a sound OvraSound can read";

/**
 * WAV by the page's own decoder, everything else (and every WAV it refuses)
 * by the web view's, which delivers the shared context's rate. The caller's
 * bytes are left as they are.
 */
export async function decodeAudio(bytes: Uint8Array | ArrayBuffer): Promise<DecodedAudio> {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (isWav(view)) {
    try {
      const { sound, bitDepth } = decodeWav(view);
      return { sound, bitDepth, wav: true };
    } catch {
      // The desktop's web view blocks the page for seconds on a WAV of more
      // than eight channels, or takes its web process down with everything
      // unsaved; a browser's decoder reads it, so only there is it handed on.
      if (isDesktop() && (wavChannelCount(view) ?? 0) > maxChannels) throw new Error(unreadableSound);
      // the web view may still read it
    }
  }
  const context = sharedAudioContext();
  let buffer: AudioBuffer;
  try {
    // The web view takes over the buffer it is given, so it gets a copy.
    buffer = await context.decodeAudioData(view.slice().buffer);
  } catch {
    throw new Error(unreadableSound);
  }
  // The decoded buffer is ours alone and is never played or handed on, so its
  // channel arrays become the Sound's as they are: no second copy of a long file.
  const channels: Float32Array[] = [];
  for (let i = 0; i < Math.min(buffer.numberOfChannels, maxChannels); i++) channels.push(buffer.getChannelData(i));
  return { sound: new Sound(buffer.sampleRate, channels), bitDepth: 16, wav: false };
}
