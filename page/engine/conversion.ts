import { round } from "./numbers";

/** Changes the rate of one channel by linear interpolation, holding the last sample. */
export function resampleLinear(input: Float32Array, fromRate: number, toRate: number): Float32Array {
  const n = round((input.length * toRate) / fromRate);
  const output = new Float32Array(n);
  if (input.length === 0) return output;
  const step = fromRate / toRate;
  const last = input.length - 1;
  for (let j = 0; j < n; j++) {
    const position = j * step;
    const k = Math.floor(position);
    if (k >= last) {
      output[j] = input[last];
    } else {
      const a = input[k];
      output[j] = a + (input[k + 1] - a) * (position - k);
    }
  }
  return output;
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
      // Stored after every addition, as the running sum is a 32-bit array.
      for (let i = 0; i < output.length; i++) output[i] = output[i] + source[i] / sources;
    }
    return [output];
  }
  const out: Float32Array[] = [];
  for (let i = 0; i < count; i++) out.push(channels[sources === 1 ? 0 : i % sources]);
  return out;
}
