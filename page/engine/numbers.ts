/**
 * The nearest integer, halves toward the larger one (2.5 → 3, −2.5 → −2).
 * Math.round already rounds that way; adding 0 turns its −0 into 0.
 */
export function round(x: number): number {
  return Math.round(x) + 0;
}

/** True on hosts whose typed arrays are little-endian, as both file formats are. */
export const littleEndianHost: boolean = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/**
 * Long loops run in blocks of this many frames, each block a call of a small
 * function: the engine's optimiser then compiles the loop as a whole function,
 * which runs two to four times faster than a loop entered once and replaced
 * while running.
 */
export const blockFrames = 65536;
