// The editor's one door to the audio engine. Everything the editor needs from
// it comes through here, so tests can stub it at this one place.

export { ArrivingSound, decodeAudio, unreadableSound, type DecodedAudio } from "../engine/decode";
export type { CaptureChunk } from "../engine/recorder";
