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
/** 768 MiB of samples that undo alone keeps, over every tab's history together. */
export const historyByteLimit = 805_306_368;

/** Layer lists are never changed once made, so what one keeps alive is found once. */
const buffersOfLayers = new WeakMap<readonly Layer[], ReadonlySet<ArrayBufferLike>>();

/**
 * The sample buffers a state keeps alive. A block may be a view of a larger
 * buffer (a decoded file, a whole-sound effect, a tone), and the view keeps
 * all of it: what is held is the buffers, each once, by their whole size.
 */
function buffersOf(state: HistoryState): ReadonlySet<ArrayBufferLike> {
  let buffers = buffersOfLayers.get(state.layers);
  if (!buffers) {
    const found = new Set<ArrayBufferLike>();
    for (const { sound } of state.layers) {
      for (let c = 0; c < sound.channelCount; c++) for (const block of sound.channel(c).blocks) found.add(block.buffer);
    }
    buffersOfLayers.set(state.layers, (buffers = found));
  }
  return buffers;
}

/** Every state ever made, in the order made: the oldest step of all tabs goes first. */
const stepOrder = new WeakMap<HistoryState, number>();
let steps = 0;

/**
 * What the histories of all open tabs together may keep beyond their current
 * states. A history joins one when it is made and leaves it with its tab.
 */
export class UndoBudget {
  private readonly histories = new Set<History>();

  constructor(readonly limit: number = historyByteLimit) {}

  join(history: History): void {
    this.histories.add(history);
  }

  leave(history: History): void {
    this.histories.delete(history);
  }

  /** Bytes the histories hold that no current state does, each buffer counted once. */
  bytes(): number {
    return heldBeyondCurrent(this.histories).total;
  }

  /**
   * Drops the oldest steps of any history, never a current state, while the
   * histories hold more than the limit. Counts each buffer's holders once and
   * subtracts as states go. Returns how many steps went; the histories that
   * lost steps other than `committing` are told.
   */
  trim(committing: History): number {
    const { holders, total: held } = heldBeyondCurrent(this.histories);
    let total = held;
    let dropped = 0;
    const losers = new Set<History>();
    while (total > this.limit) {
      const history = this.oldest();
      if (!history) break;
      for (const buffer of buffersOf(history.dropOldest())) {
        const count = holders.get(buffer);
        if (count === undefined) continue;
        holders.set(buffer, count - 1);
        if (count === 1) total -= buffer.byteLength;
      }
      losers.add(history);
      dropped++;
    }
    losers.delete(committing);
    for (const history of losers) history.changed();
    return dropped;
  }

  /** The history whose first state is the oldest of those that may go. */
  private oldest(): History | null {
    let found: History | null = null;
    let age = Infinity;
    for (const history of this.histories) {
      if (history.index <= 0) continue;
      const order = stepOrder.get(history.states[0]) ?? 0;
      if (order < age) [found, age] = [history, order];
    }
    return found;
  }
}

interface Held {
  /** How many states other than the current ones hold each buffer that no current state does. */
  holders: Map<ArrayBufferLike, number>;
  /** Those buffers' bytes. */
  total: number;
}

function heldBeyondCurrent(histories: Iterable<History>): Held {
  const list = [...histories];
  const current = new Set<ArrayBufferLike>();
  for (const history of list) {
    const state = history.current;
    if (state) for (const buffer of buffersOf(state)) current.add(buffer);
  }
  const holders = new Map<ArrayBufferLike, number>();
  let total = 0;
  for (const history of list) {
    for (const state of history.states) {
      if (state === history.current) continue;
      for (const buffer of buffersOf(state)) {
        if (current.has(buffer)) continue;
        const count = holders.get(buffer) ?? 0;
        if (count === 0) total += buffer.byteLength;
        holders.set(buffer, count + 1);
      }
    }
  }
  return { holders, total };
}

/** The bounded undo history of one document. */
export class History {
  readonly capture: () => HistorySnapshot;
  readonly apply: (state: HistoryState) => void;
  /** Shared by every tab's history; a history made alone has one of its own. */
  readonly budget: UndoBudget;
  states: HistoryState[] = [];
  index = -1;
  saved: HistoryState | null = null;
  onChange: (() => void) | null = null;

  constructor(hooks: HistoryHooks, budget: UndoBudget = new UndoBudget()) {
    this.capture = hooks.capture;
    this.apply = hooks.apply;
    this.budget = budget;
    budget.join(this);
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
    // A state trimmed away while it was being saved can never be current again.
    this.saved = state && this.states.includes(state) ? state : null;
    this.changed();
  }

  markDirty(): void {
    this.saved = null;
    this.changed();
  }

  /**
   * Adds a step; returns how many older steps, of this tab or another, the
   * byte limit took, which the user is told of.
   */
  commit(label: string): number {
    this.states.length = this.index + 1;
    this.states.push(this.snapshot(label));
    this.index = this.states.length - 1;
    while (this.index > 0 && this.states.length > historyStateLimit) this.dropOldest();
    const dropped = this.budget.trim(this);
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
   * Bytes of the sample buffers that the states other than the current one
   * keep alive and the current one does not: what undo and redo cost beyond
   * the document itself, each buffer counted once.
   */
  bytes(): number {
    return heldBeyondCurrent([this]).total;
  }

  /** Leaves the shared budget: the tab is closed. */
  close(): void {
    this.budget.leave(this);
  }

  /**
   * Removes the oldest state, which is not the current one, and returns it.
   * The saved state lets go of it too, or its samples would outlive it; the
   * document stays dirty, as it is at every state once that one is gone.
   */
  dropOldest(): HistoryState {
    this.index--;
    const state = this.states.shift() as HistoryState;
    if (state === this.saved) this.saved = null;
    return state;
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
    const state = { layers, activeIndex, sel: { start: sel.start, end: sel.end }, label };
    stepOrder.set(state, steps++);
    return state;
  }

  /** Tells the owner the states changed; the budget calls it for the steps it took from this history. */
  changed(): void {
    this.onChange?.();
  }
}
