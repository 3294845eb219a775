import { Channel, Sound } from "./sound";
import { round } from "./numbers";
import { addScaled } from "./conversion";

/** One audio layer of a document; a value like Sound: changes build new records. */
export interface Layer {
  readonly name: string;
  readonly enabled: boolean;
  readonly sound: Sound;
}

/** Conformed copies plus the result may take at most this many bytes. */
export const mixByteLimit = 1_073_741_824;

/** Averages sounds into one; every sound starts at frame 0. */
export function mixSounds(sounds: readonly Sound[], sampleRate: number, channelCount: number): Sound {
  if (sounds.length === 0) return Sound.empty(sampleRate, channelCount);
  let sum = 0;
  let longest = 0;
  for (const sound of sounds) {
    const length = round((sound.length * sampleRate) / sound.sampleRate);
    sum += length;
    if (length > longest) longest = length;
  }
  if ((sum + longest) * channelCount * 4 > mixByteLimit) {
    throw new Error("The combined sound is too large to mix.");
  }
  const conformed = sounds.map((sound) => sound.conform(sampleRate, channelCount));
  if (conformed.length === 1) return conformed[0];
  let length = 0;
  for (const sound of conformed) if (sound.length > length) length = sound.length;
  const count = conformed.length;
  const size = conformed[0].channel(0).size;
  const channels: Channel[] = [];
  for (let c = 0; c < channelCount; c++) {
    const blocks: Float32Array[] = [];
    for (let f = 0; f < length; f += size) {
      const output = new Float32Array(Math.min(length, f + size) - f);
      for (const sound of conformed) addScaled(output, sound.channel(c), f, count);
      blocks.push(output);
    }
    channels.push(Channel.fromBlocks(blocks, size));
  }
  return new Sound(sampleRate, channels);
}

/** What a mix is made of and how long it is, before any sample is read. */
export interface MixShape {
  readonly length: number;
  readonly sampleRate: number;
  readonly channelCount: number;
}

/**
 * Samples `mixSounds` makes of sounds of these shapes: each conformed copy,
 * and the sum where there is more than one. None for one sound that stays as it is.
 */
export function mixSoundsCost(sounds: readonly MixShape[], sampleRate: number, channelCount: number): number {
  let cost = 0;
  let longest = 0;
  for (const sound of sounds) {
    const length = round((sound.length * sampleRate) / sound.sampleRate);
    if (length > longest) longest = length;
    if (sound.sampleRate !== sampleRate || sound.channelCount !== channelCount) cost += length * channelCount;
  }
  return sounds.length > 1 ? cost + longest * channelCount * sounds.length : cost;
}

/** The sounds `mixLayers` mixes, at what rate and width; `same` is the one it hands back as it is. */
interface LayerMix {
  sounds: Sound[];
  sampleRate: number;
  channelCount: number;
  same: Sound | null;
}

function layerMix(layers: readonly Layer[], sampleRate?: number): LayerMix {
  if (layers.length === 0) throw new Error("mixLayers needs at least one layer");
  const rate = sampleRate ?? layers[0].sound.sampleRate;
  const included = layers.filter((layer) => layer.enabled && layer.sound.length > 0).map((layer) => layer.sound);
  let channelCount = 0;
  for (const sound of included) if (sound.channelCount > channelCount) channelCount = sound.channelCount;
  if (included.length === 0) channelCount = layers[0].sound.channelCount;
  // Nothing to copy: the size guard bounds copies, and must not refuse to
  // save or play an hour-long sound as it is.
  const same = included.length === 1 && included[0].sampleRate === rate ? included[0] : null;
  return { sounds: included, sampleRate: rate, channelCount, same };
}

/** Mixes the enabled, non-empty layers at the given rate (the first layer's by default). */
export function mixLayers(layers: readonly Layer[], sampleRate?: number): Sound {
  const mix = layerMix(layers, sampleRate);
  return mix.same ?? mixSounds(mix.sounds, mix.sampleRate, mix.channelCount);
}

/** The shape of `mixLayers`'s result, and the samples it makes to build it. */
export function mixLayersCost(layers: readonly Layer[], sampleRate?: number): { shape: MixShape; cost: number } {
  const mix = layerMix(layers, sampleRate);
  if (mix.same) return { shape: mix.same, cost: 0 };
  let length = 0;
  for (const sound of mix.sounds) length = Math.max(length, round((sound.length * mix.sampleRate) / sound.sampleRate));
  return {
    shape: { length, sampleRate: mix.sampleRate, channelCount: mix.channelCount },
    cost: mixSoundsCost(mix.sounds, mix.sampleRate, mix.channelCount),
  };
}
