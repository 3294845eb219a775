import { blockFrames, round } from "./numbers";

/** Changes the rate of one channel by linear interpolation, holding the last sample. */
export function resampleLinear(input: Float32Array, fromRate: number, toRate: number): Float32Array {
  const n = round((input.length * toRate) / fromRate);
  const output = new Float32Array(n);
  if (input.length === 0) return output;
  const step = fromRate / toRate;
  for (let j = 0; j < n; j += blockFrames) interpolateBlock(input, output, j, Math.min(n, j + blockFrames), step);
  return output;
}

function interpolateBlock(input: Float32Array, output: Float32Array, from: number, to: number, step: number): void {
  const last = input.length - 1;
  for (let j = from; j < to; j++) {
    const position = j * step;
    const k = Math.floor(position);
    if (k >= last) {
      output[j] = input[last];
    } else {
      const a = input[k];
      output[j] = a + (input[k + 1] - a) * (position - k);
    }
  }
}

/** output[i] += source[i] ÷ divisor, rounded to 32 bits after every addition. */
export function addScaledBlock(
  output: Float32Array,
  source: Float32Array,
  from: number,
  to: number,
  divisor: number,
): void {
  for (let i = from; i < to; i++) output[i] = output[i] + source[i] / divisor;
}

/**
 * Changes the number of channels: one channel is the plain average, a mono
 * source is shared by every output, otherwise channels repeat or drop in order.
 */
export function convertChannels(channels: readonly Float32Array[], count: number): Float32Array[] {
  const sources = channels.length;
  if (count === 1) {
    const output = new Float32Array(sources > 0 ? channels[0].length : 0);
    for (const source of channels) {
      for (let i = 0; i < output.length; i += blockFrames)
        addScaledBlock(output, source, i, Math.min(output.length, i + blockFrames), sources);
    }
    return [output];
  }
  const out: Float32Array[] = [];
  for (let i = 0; i < count; i++) out.push(channels[sources === 1 ? 0 : i % sources]);
  return out;
}
