import { Channel } from "./channel";
import { blockFrames, round } from "./numbers";

/**
 * A channel at another rate by linear interpolation, holding the last
 * sample; built block by block from the input frames each block needs.
 */
export function resampledChannel(input: Channel, fromRate: number, toRate: number): Channel {
  const n = round((input.length * toRate) / fromRate);
  const size = input.size;
  const step = fromRate / toRate;
  const last = input.length - 1;
  const blocks: Float32Array[] = [];
  for (let j0 = 0; j0 < n; j0 += size) {
    const j1 = Math.min(n, j0 + size);
    const output = new Float32Array(j1 - j0);
    blocks.push(output);
    if (input.length === 0) continue;
    const k0 = Math.min(last, Math.floor(j0 * step));
    const k1 = Math.min(input.length, Math.floor((j1 - 1) * step) + 2);
    const samples = input.read(k0, k1);
    for (let j = j0; j < j1; j += blockFrames)
      interpolate(samples, k0, last, output, j0, j, Math.min(j1, j + blockFrames), step);
  }
  return Channel.fromBlocks(blocks, size);
}

function interpolate(
  samples: Float32Array,
  k0: number,
  last: number,
  output: Float32Array,
  j0: number,
  from: number,
  to: number,
  step: number,
): void {
  for (let j = from; j < to; j++) {
    const position = j * step;
    const k = Math.floor(position);
    if (k >= last) {
      output[j - j0] = samples[last - k0];
    } else {
      const a = samples[k - k0];
      output[j - j0] = a + (samples[k + 1 - k0] - a) * (position - k);
    }
  }
}

/**
 * Changes the number of channels: one channel is the plain average, a mono
 * source is shared by every output, otherwise channels repeat or drop in order.
 */
export function convertedChannels(channels: readonly Channel[], count: number): Channel[] {
  const sources = channels.length;
  if (count === 1) {
    const length = sources > 0 ? channels[0].length : 0;
    const size = sources > 0 ? channels[0].size : undefined;
    const blocks: Float32Array[] = [];
    for (let f = 0; f < length; f += size as number) {
      const output = new Float32Array(Math.min(length, f + (size as number)) - f);
      for (const source of channels) addScaled(output, source, f, sources);
      blocks.push(output);
    }
    return [Channel.fromBlocks(blocks, size)];
  }
  const out: Channel[] = [];
  for (let i = 0; i < count; i++) out.push(channels[sources === 1 ? 0 : i % sources]);
  return out;
}

/** output[i] += source[frame + i] ÷ divisor, rounded to 32 bits after every addition. */
export function addScaled(output: Float32Array, source: Channel, frame: number, divisor: number): void {
  source.forEachBlock(frame, Math.min(source.length, frame + output.length), (block, from, to, at) => {
    for (let i = from; i < to; i += blockFrames)
      addScaledBlock(output, block, i, Math.min(to, i + blockFrames), at - from - frame, divisor);
  });
}

function addScaledBlock(
  output: Float32Array,
  block: Float32Array,
  from: number,
  to: number,
  shift: number,
  divisor: number,
): void {
  for (let i = from; i < to; i++) output[i + shift] = output[i + shift] + block[i] / divisor;
}
