// What a waveform view reports, and what the editor's state tells the views
// it shows.

import type { Sound } from "../engine/sound";
import type { Selection } from "../engine/history";
import type { ViewState } from "./geometry";
import type { RecordingPeaks } from "./recording-peaks";

export interface ViewEvents {
  /** Zoom or scroll changed. */
  view: void;
  /** The pointer or the keys chose a selection; a final one ends the gesture. */
  select: { sel: Selection; final: boolean };
}

/** What the editor's state tells the view it shows; the view follows them itself. */
export interface ShownEvents {
  /** Another document became current: its sound, selection, and zoom and position (null: fitted, never shown). */
  current: { sound: Sound; sel: Selection; view: ViewState | null };
  /** The current document's sound was replaced (an edit, an undo, another layer), with its selection. */
  sound: { sound: Sound; sel: Selection };
  /** The current document's selection; a final one is written into its history. */
  selection: { sel: Selection; final: boolean };
  /** A frame was moved to that should be seen; `edge` leaves it until it reaches the edge (a playhead). */
  reveal: { frame: number; edge: boolean };
  /** A sound filled an empty document or a layer was added: the whole timeline is to be seen. */
  fit: void;
  /** The timeline's length in seconds changed; null spans the sound alone. */
  timeline: { duration: number | null };
  /** Where playback is; null when it stopped. */
  playhead: { frame: number | null };
  /** A capture in progress grew; null when it ended. */
  capture: { peaks: RecordingPeaks | null };
}
