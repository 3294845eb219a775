import type { Layer } from "./mix";

/** Frames of the active layer's sound; equal ends are a cursor. */
export interface Selection {
  start: number;
  end: number;
}

/** What the document hands to and takes back from its history. */
export interface HistorySnapshot {
  /** The document's very list object; never changed once captured. */
  layers: readonly Layer[];
  activeIndex: number;
  sel: Selection;
}

export interface HistoryState extends HistorySnapshot {
  label: string;
}

export interface HistoryHooks {
  capture: () => HistorySnapshot;
  apply: (state: HistoryState) => void;
}

export const historyStateLimit = 100;
/** 768 MiB of sample blocks that undo alone keeps. */
export const historyByteLimit = 805_306_368;

/** The distinct sample blocks a state holds. */
function blocksOf(state: HistoryState): Set<Float32Array> {
  const blocks = new Set<Float32Array>();
  for (const { sound } of state.layers) {
    for (let c = 0; c < sound.channelCount; c++) for (const block of sound.channel(c).blocks) blocks.add(block);
  }
  return blocks;
}

/** The bounded undo history of one document. */
export class History {
  readonly capture: () => HistorySnapshot;
  readonly apply: (state: HistoryState) => void;
  states: HistoryState[] = [];
  index = -1;
  saved: HistoryState | null = null;
  onChange: (() => void) | null = null;

  constructor(hooks: HistoryHooks) {
    this.capture = hooks.capture;
    this.apply = hooks.apply;
  }

  get current(): HistoryState | null {
    return this.states[this.index] ?? null;
  }

  get dirty(): boolean {
    return this.current !== this.saved;
  }

  canUndo(): boolean {
    return this.index > 0;
  }

  canRedo(): boolean {
    return this.index < this.states.length - 1;
  }

  reset(label: string): void {
    const state = this.snapshot(label);
    this.states = [state];
    this.index = 0;
    this.saved = state;
    this.changed();
  }

  markSaved(state: HistoryState | null = this.current): void {
    this.saved = state;
    this.changed();
  }

  markDirty(): void {
    this.saved = null;
    this.changed();
  }

  /** Adds a step; returns how many older steps the byte limit took, which the user is told of. */
  commit(label: string): number {
    this.states.length = this.index + 1;
    this.states.push(this.snapshot(label));
    this.index = this.states.length - 1;
    const dropped = this.trim();
    this.changed();
    return dropped;
  }

  /** Patches the current state in place, for a change that is no undo step of its own. */
  amend(patch: Partial<Pick<HistorySnapshot, "layers" | "activeIndex">>): void {
    const state = this.current;
    if (state) Object.assign(state, patch);
  }

  touchSelection(sel: Selection): void {
    const state = this.current;
    if (state) state.sel = { start: sel.start, end: sel.end };
  }

  /**
   * Bytes of the sample blocks that the states other than the current one
   * hold and the current one does not: what undo and redo cost beyond the
   * document itself, each block counted once.
   */
  bytes(): number {
    return this.held().total;
  }

  /**
   * Drops the oldest states while over either limit, never the current one.
   * Counts each block's holders once, then subtracts as states go, which
   * gives what bytes() would give after every removal. Returns how many
   * went because of the byte limit.
   */
  trim(): number {
    if (this.index <= 0) return 0;
    const { holders, total: held } = this.held();
    let total = held;
    let overBytes = 0;
    while (this.index > 0 && (this.states.length > historyStateLimit || total > historyByteLimit)) {
      if (total > historyByteLimit) overBytes++;
      const oldest = this.states.shift() as HistoryState;
      this.index--;
      for (const block of blocksOf(oldest)) {
        const count = holders.get(block);
        if (count === undefined) continue;
        holders.set(block, count - 1);
        if (count === 1) total -= block.length * 4;
      }
    }
    return overBytes;
  }

  /** How many of the other states hold each block the current one does not, and those blocks' bytes. */
  private held(): { holders: Map<Float32Array, number>; total: number } {
    const current = this.current;
    const mine = current ? blocksOf(current) : new Set<Float32Array>();
    const holders = new Map<Float32Array, number>();
    let total = 0;
    for (const state of this.states) {
      if (state === current) continue;
      for (const block of blocksOf(state)) {
        if (mine.has(block)) continue;
        const count = holders.get(block) ?? 0;
        if (count === 0) total += block.length * 4;
        holders.set(block, count + 1);
      }
    }
    return { holders, total };
  }

  undo(): boolean {
    return this.jumpTo(this.index - 1);
  }

  redo(): boolean {
    return this.jumpTo(this.index + 1);
  }

  jumpTo(i: number): boolean {
    if (!Number.isInteger(i) || i < 0 || i >= this.states.length || i === this.index) return false;
    this.index = i;
    this.apply(this.states[i]);
    this.changed();
    return true;
  }

  private snapshot(label: string): HistoryState {
    const { layers, activeIndex, sel } = this.capture();
    return { layers, activeIndex, sel: { start: sel.start, end: sel.end }, label };
  }

  private changed(): void {
    this.onChange?.();
  }
}
