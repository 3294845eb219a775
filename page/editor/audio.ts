// The editor's one door to the audio engine. Everything the editor needs from
// it comes through here, so tests can stub it at this one place. The engine
// knows no desktop: what only the desktop program has is chosen here and
// handed in.

import type { SampleLimit } from "../engine/budget";
import { decodeAudio as decodeWith, type DecodedAudio } from "../engine/decode";
import { resampleBandLimited as resampleWith, type WavResampler } from "../engine/resample";
import type { Sound } from "../engine/sound";
import { wireHeaders } from "../facts";
import { native } from "../page-commands";
import { isDesktop } from "../shim";

export { ArrivingSound, unreadableSound, type DecodedAudio } from "../engine/decode";
export type { CaptureChunk } from "../engine/recorder";

/** A file's bytes as a Sound: in the desktop program a WAV is the page's own decoder's alone. */
export function decodeAudio(bytes: Uint8Array | ArrayBuffer, limit?: SampleLimit): Promise<DecodedAudio> {
  return decodeWith(bytes, { ownWavOnly: isDesktop(), mediaErrorsFinal: isDesktop() }, limit);
}

/** The program's FFmpeg, which the runner's resample shares. */
const nativeResample: WavResampler = (body, rate) =>
  native.resample_sound(body, { headers: { [wireHeaders.rate]: String(rate) } });

/** A band-limited rate change: through FFmpeg in the desktop program, the web view's audio in a browser. */
export function resampleBandLimited(sound: Sound, rate: number): Promise<Sound> {
  return resampleWith(sound, rate, isDesktop() ? nativeResample : undefined);
}
