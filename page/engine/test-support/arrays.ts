import { Channel, Sound } from "../sound";
import { convertedChannels, resampledChannel } from "../conversion";

export const f32 = (...values: number[]) => Float32Array.from(values);

/** A Sound from plain channel lists. */
export const sound = (rate: number, ...channels: number[][]) =>
  new Sound(
    rate,
    channels.map((c) => Float32Array.from(c)),
  );

export const plain = (s: Sound) => s.channels.map((c) => Array.from(c));

/** Seeded generator so that failures of randomised tests repeat. */
export function prng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** `resampledChannel` for one array. */
export function resampleLinear(input: Float32Array, fromRate: number, toRate: number): Float32Array {
  return resampledChannel(Channel.of(input), fromRate, toRate).flat();
}

/** `convertedChannels` for arrays: a repeated or kept channel is the very array. */
export function convertChannels(channels: readonly Float32Array[], count: number): Float32Array[] {
  return convertedChannels(
    channels.map((channel) => Channel.of(channel)),
    count,
  ).map((channel) => channel.flat());
}
