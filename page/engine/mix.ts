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

/** Mixes the enabled, non-empty layers at the given rate (the first layer's by default). */
export function mixLayers(layers: readonly Layer[], sampleRate?: number): Sound {
  if (layers.length === 0) throw new Error("mixLayers needs at least one layer");
  const rate = sampleRate ?? layers[0].sound.sampleRate;
  const included = layers.filter((layer) => layer.enabled && layer.sound.length > 0).map((layer) => layer.sound);
  let channelCount = 0;
  for (const sound of included) if (sound.channelCount > channelCount) channelCount = sound.channelCount;
  if (included.length === 0) channelCount = layers[0].sound.channelCount;
  // Nothing to copy: the size guard bounds copies, and must not refuse to
  // save or play an hour-long sound as it is.
  if (included.length === 1 && included[0].sampleRate === rate) return included[0];
  return mixSounds(included, rate, channelCount);
}
