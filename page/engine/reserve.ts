// Memory for the blocks an edit builds, made and touched before the edit. A
// machine may map fresh memory slowly, a page fault costing more than the copy
// into its page; an edit that takes its blocks from here pays for its copies
// alone, and the page fills the reserve again between edits. Without a
// reserve (the runner keeps none) every array is allocated when it is needed.

const spares: Float32Array[] = [];

/**
 * A new array of `length` samples, from the reserve when it holds a spare of
 * at least that length and less than twice it: no more than the block's own
 * size again is held for it. Each spare is handed out once.
 */
export function newSamples(length: number): Float32Array {
  const at = spares.findIndex((spare) => spare.length >= length && spare.length < 2 * length);
  if (at < 0) return new Float32Array(length);
  const [spare] = spares.splice(at, 1);
  return spare.length === length ? spare : spare.subarray(0, length);
}

/**
 * Makes and touches spares of `size` samples until `count` are ready or
 * `more` says to stop for now; returns whether they are all ready.
 */
export function fillReserve(count: number, size: number, more: () => boolean = () => true): boolean {
  while (spares.length < count) {
    if (!more()) return false;
    // Writing every page is what maps it; zeros are what a fresh array holds anyway.
    spares.push(new Float32Array(size).fill(0));
  }
  return true;
}

/** Spares ready now. */
export function reserveCount(): number {
  return spares.length;
}
