import { Sound } from "../engine/sound";
import type { Layer } from "../engine/mix";
import { History, type HistoryState, type Selection, type UndoBudget } from "../engine/history";
import type { WavBitDepth } from "../engine/wav";
import type { ViewState } from "./geometry";
import type { DocumentHandle } from "./files";

export const untitled = "Untitled";

export interface DocumentOptions {
  name?: string;
  handle?: DocumentHandle;
  location?: string | null;
  bitDepth?: WavBitDepth;
  label?: string;
  layers?: readonly Layer[];
  activeIndex?: number;
}

/** One open tab: its layers, selection, view and undo history. */
export class SoundDocument {
  name: string;
  handle: DocumentHandle;
  /**
   * The file on this computer the sound was opened from or last saved to,
   * also when it cannot be written back: the save dialogs start beside it.
   */
  location: string | null;
  bitDepth: WavBitDepth;
  /** Never changed in place: every change builds a new list. */
  layers: readonly Layer[];
  activeIndex: number;
  sel: Selection = { start: 0, end: 0 };
  view: ViewState | null = null;
  readonly history: History;

  constructor(
    sound: Sound,
    options: DocumentOptions,
    apply: (doc: SoundDocument, state: HistoryState) => void,
    budget: UndoBudget,
  ) {
    this.name = options.name ?? "";
    this.handle = options.handle ?? null;
    this.location = options.location ?? null;
    this.bitDepth = options.bitDepth ?? 16;
    this.layers = options.layers ?? [{ name: "Audio", enabled: true, sound }];
    this.activeIndex = options.activeIndex ?? 0;
    this.history = new History(
      {
        capture: () => ({
          layers: this.layers,
          activeIndex: this.activeIndex,
          sel: { start: this.sel.start, end: this.sel.end },
        }),
        apply: (state) => apply(this, state),
      },
      budget,
    );
  }

  /** The active layer's sound. */
  get sound(): Sound {
    return this.layers[this.activeIndex].sound;
  }

  /** Replaces the active layer by a copy carrying the new sound, in a new list. */
  set sound(sound: Sound) {
    const old = this.layers[this.activeIndex];
    const next = this.layers.slice();
    next[this.activeIndex] = { name: old.name, enabled: old.enabled, sound };
    this.layers = next;
  }

  get dirty(): boolean {
    return this.history.dirty;
  }

  get displayName(): string {
    return this.name || untitled;
  }
}

/** Seconds of a document on the time scale: its longest enabled layer or its active layer. */
export function documentDuration(doc: SoundDocument): number {
  let seconds = doc.sound.duration;
  for (const layer of doc.layers) if (layer.enabled && layer.sound.duration > seconds) seconds = layer.sound.duration;
  return seconds;
}

/** A plain-audio document: one enabled layer named "Audio". */
export function isPlainAudio(doc: SoundDocument): boolean {
  return doc.layers.length === 1 && doc.layers[0].enabled && doc.layers[0].name === "Audio";
}
