// One channel of a Sound: a sequence of immutable blocks of samples. Sounds,
// layers, the clipboard and undo states share the blocks, so an edit builds
// only the blocks around its range and shares every other one.

import { newSamples } from "./reserve";

/** Samples a block holds when an edit builds it; a megabyte of floats. */
export const blockSamples = 1 << 18;

/** A piece of a block: samples from … to − 1 of `block`. */
interface Piece {
  block: Float32Array;
  from: number;
  to: number;
}

/** Visits a stretch of a channel block by block: `frame` is where samples from … to − 1 of `block` lie in it. */
export type BlockVisit = (block: Float32Array, from: number, to: number, frame: number) => void;

const none = new Float32Array(0);
/** A channel made of one array is made once, so channels of one shared array share their blocks. */
const ofArray = new WeakMap<Float32Array, Channel>();
const flatOf = new WeakMap<Channel, Float32Array>();

export class Channel {
  readonly blocks: readonly Float32Array[];
  readonly length: number;
  /** The size of the blocks its edits build. */
  readonly size: number;
  /**
   * Frame after each block's last. A plain array, not a Float64Array: its
   * whole numbers read back as small integers, so the loops given frames
   * computed from them index arrays with integers, not doubles.
   */
  private readonly ends: readonly number[];

  private constructor(blocks: readonly Float32Array[], size: number) {
    this.blocks = Object.freeze(blocks.slice());
    this.size = size;
    let at = 0;
    this.ends = blocks.map((block) => (at += block.length));
    this.length = at;
    Object.freeze(this);
  }

  /**
   * A channel over an array that no one writes again, cut into views of
   * `size` samples: no copy is made.
   */
  static of(samples: Float32Array, size: number = blockSamples): Channel {
    const known = ofArray.get(samples);
    if (known && known.size === size) return known;
    const blocks: Float32Array[] = [];
    for (let i = 0; i < samples.length; i += size) {
      blocks.push(
        i === 0 && samples.length <= size ? samples : samples.subarray(i, Math.min(samples.length, i + size)),
      );
    }
    const channel = new Channel(blocks, size);
    ofArray.set(samples, channel);
    return channel;
  }

  /** A channel of these blocks as they are; none may be written again. */
  static fromBlocks(blocks: readonly Float32Array[], size: number = blockSamples): Channel {
    return new Channel(
      blocks.filter((block) => block.length > 0),
      size,
    );
  }

  /** The first frame of block `i`. */
  blockStart(i: number): number {
    return i === 0 ? 0 : this.ends[i - 1];
  }

  /** The block that frame `frame` (0 ≤ frame < length) lies in. */
  blockAt(frame: number): number {
    const ends = this.ends;
    let lo = 0;
    let hi = ends.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ends[mid] > frame) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  /** Calls `visit` for each block's part of frames from … to − 1, in order. */
  forEachBlock(from: number, to: number, visit: BlockVisit): void {
    if (from >= to) return;
    for (let i = this.blockAt(from); i < this.blocks.length; i++) {
      const start = this.blockStart(i);
      if (start >= to) break;
      const block = this.blocks[i];
      const a = Math.max(from, start) - start;
      const b = Math.min(to, start + block.length) - start;
      visit(block, a, b, start + a);
    }
  }

  /** Copies frames from … to − 1 into `out` from index `at` on, and returns `out`. */
  read(from: number, to: number, out: Float32Array = new Float32Array(Math.max(0, to - from)), at = 0): Float32Array {
    this.forEachBlock(from, to, (block, a, b, frame) => {
      out.set(a === 0 && b === block.length ? block : block.subarray(a, b), at + frame - from);
    });
    return out;
  }

  /**
   * Frames from … to − 1 as one array to read: a view of the block when they
   * lie in one, otherwise copied into the start of `scratch` (made when not given).
   */
  span(from: number, to: number, scratch?: Float32Array): Float32Array {
    if (from >= to) return none;
    const i = this.blockAt(from);
    const start = this.blockStart(i);
    const block = this.blocks[i];
    if (to <= start + block.length) return block.subarray(from - start, to - start);
    const out = scratch && scratch.length >= to - from ? scratch.subarray(0, to - from) : new Float32Array(to - from);
    return this.read(from, to, out);
  }

  /**
   * The whole channel as one array: the block itself when there is one,
   * otherwise a copy, made once. Only for work that needs every sample at once.
   */
  flat(): Float32Array {
    if (this.blocks.length === 0) return none;
    if (this.blocks.length === 1) return this.blocks[0];
    let array = flatOf.get(this);
    if (!array) {
      array = this.read(0, this.length);
      flatOf.set(this, array);
    }
    return array;
  }

  /** Frames from … to − 1, sharing the whole blocks among them. */
  slice(from: number, to: number): Channel {
    return new Channel(settle(this.slicePieces(from, to), this.size), this.size);
  }

  /** Samples `slice` copies: the parts of blocks at its ends. */
  sliceCost(from: number, to: number): number {
    return copiedBy(this.slicePieces(from, to), this.size);
  }

  /** Frames start … end − 1 replaced by `inserted` (none when null), sharing every block left whole. */
  splice(start: number, end: number, inserted: Channel | null): Channel {
    return new Channel(settle(this.splicePieces(start, end, inserted), this.size), this.size);
  }

  /** Samples `splice` copies: the blocks it builds around its edges, whatever the channel's length. */
  spliceCost(start: number, end: number, inserted: Channel | null): number {
    return copiedBy(this.splicePieces(start, end, inserted), this.size);
  }

  private slicePieces(from: number, to: number): Piece[] {
    const pieces: Piece[] = [];
    this.pieces(from, to, pieces);
    return pieces;
  }

  private splicePieces(start: number, end: number, inserted: Channel | null): Piece[] {
    const pieces: Piece[] = [];
    this.pieces(0, start, pieces);
    if (inserted) inserted.pieces(0, inserted.length, pieces);
    this.pieces(end, this.length, pieces);
    return pieces;
  }

  private pieces(from: number, to: number, into: Piece[]): void {
    this.forEachBlock(from, to, (block, a, b) => into.push({ block, from: a, to: b }));
  }
}

/**
 * How a list of pieces becomes blocks. A whole block of more than a quarter of
 * the size is shared as it is; every run of other pieces between them is
 * copied into new blocks of about the size, so a small block merges with the
 * pieces an edit builds beside it and a long series of small edits never
 * leaves two small blocks side by side. A run of one whole block alone is
 * shared too.
 */
function group(
  pieces: readonly Piece[],
  size: number,
  shared: (block: Float32Array) => void,
  copied: (run: readonly Piece[], length: number) => void,
): void {
  const small = size >> 2;
  let run: Piece[] = [];
  let runLength = 0;
  const flush = (): void => {
    if (run.length === 1 && run[0].from === 0 && run[0].to === run[0].block.length) shared(run[0].block);
    else if (runLength > 0) copied(run, runLength);
    run = [];
    runLength = 0;
  };
  for (const piece of pieces) {
    if (piece.from === 0 && piece.to === piece.block.length && piece.block.length > small) {
      flush();
      shared(piece.block);
    } else {
      run.push(piece);
      runLength += piece.to - piece.from;
    }
  }
  flush();
}

/** The samples `settle` copies for these pieces. */
function copiedBy(pieces: readonly Piece[], size: number): number {
  let copied = 0;
  group(
    pieces,
    size,
    () => {},
    (_, length) => (copied += length),
  );
  return copied;
}

/** The blocks for a list of pieces, grouped as `group` says. */
function settle(pieces: readonly Piece[], size: number): Float32Array[] {
  const blocks: Float32Array[] = [];
  group(
    pieces,
    size,
    (block) => blocks.push(block),
    (run, runLength) => {
      const count = Math.ceil(runLength / size);
      let p = 0;
      let offset = run[0].from;
      for (let k = 0; k < count; k++) {
        const out = newSamples(Math.floor(((k + 1) * runLength) / count) - Math.floor((k * runLength) / count));
        for (let at = 0; at < out.length;) {
          const piece = run[p];
          const take = Math.min(out.length - at, piece.to - offset);
          out.set(piece.block.subarray(offset, offset + take), at);
          at += take;
          offset += take;
          if (offset === piece.to && p + 1 < run.length) offset = run[++p].from;
        }
        blocks.push(out);
      }
    },
  );
  return blocks;
}
