import { round } from "./numbers";
import { invoke, isDesktop } from "../shim";
import { Sound } from "./sound";
import { decodeWav, encodeWav } from "./wav";

/**
 * Changes a sound's rate with an anti-aliasing filter, keeping its channels:
 * in the desktop program through FFmpeg, in a browser through the web view's
 * own audio. The same rate gives the same Sound back. Failures are the native
 * failure texts unchanged, or the web view's own errors.
 */
export async function resampleBandLimited(sound: Sound, rate: number): Promise<Sound> {
  if (sound.sampleRate === rate) return sound;
  return isDesktop() ? resampleNative(sound, rate) : resampleOffline(sound, rate);
}

async function resampleNative(sound: Sound, rate: number): Promise<Sound> {
  const reply = await invoke<ArrayBuffer>("resample_sound", encodeWav(sound, 32), {
    headers: { "x-ovra-rate": String(rate) },
  });
  return decodeWav(new Uint8Array(reply)).sound;
}

/**
 * Playing a buffer at a foreign rate in an offline context interpolates
 * without any low-pass in the common engines: a tone above the new Nyquist
 * folds back hardly weaker. Their decoders convert band-limited to the
 * context's rate, so the sound goes through an offline context's decoder as
 * a float WAV instead. A little silence after the end keeps the decoder's
 * rounding of the length from costing the last frames.
 */
async function resampleOffline(sound: Sound, rate: number): Promise<Sound> {
  const frames = round(sound.duration * rate);
  const count = sound.channelCount;
  const context = new OfflineAudioContext(count, frames, rate);
  const pad = Math.ceil((4 * sound.sampleRate) / rate) + 16;
  const padded = sound.channels.map((channel) => {
    const out = new Float32Array(channel.length + pad);
    out.set(channel);
    return out;
  });
  const body = encodeWav(new Sound(sound.sampleRate, padded), 32);
  padded.length = 0;
  const decoded = await context.decodeAudioData(body.buffer as ArrayBuffer);
  const channels: Float32Array[] = [];
  for (let i = 0; i < count; i++) {
    const out = new Float32Array(frames);
    const data = decoded.getChannelData(i);
    out.set(data.length > frames ? data.subarray(0, frames) : data);
    channels.push(out);
  }
  return new Sound(rate, channels);
}
