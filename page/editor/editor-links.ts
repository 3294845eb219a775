// What the editor announces, and what it needs of the collaborators built
// with it: the comparison, the transport, a recording and the file services.

import type { WaveformView } from "./waveform";
import type { ShownEvents } from "./view-events";
import type { SoundDocument } from "./document";
import type { PickedFile } from "./files";
import type { DecodedAudio } from "./audio";

/** What changed; each renderer and view subscribes to what it shows. */
export interface EditorEvents extends ShownEvents {
  /** Another document became current, or the current one's sound or layers changed. */
  document: void;
  /** The current document's history: steps, position, dirty state. */
  history: void;
  /** The tab strip: names, order, dirty marks. */
  tabs: void;
  /** The clipboard was replaced. */
  clipboard: void;
  /** Something the enabling of controls depends on that no other event covers. */
  enabling: void;
}

/** What the controller needs of the comparison: the reference and its refresh. */
export interface ComparisonLink {
  reference: SoundDocument | null;
  refresh(): void;
  sync?(from: WaveformView, to: WaveformView): void;
  readonly other?: WaveformView;
  /** Switches the comparison; an index makes that tab the reference. */
  configure?(options: { enabled: boolean; index?: number }): void;
}

/** What the controller needs of the transport. */
export interface TransportLink {
  readonly playing: boolean;
  stopPlayback(keepPosition?: boolean): void;
}

/** What the controller needs of a recording in progress. */
export interface RecorderLink {
  readonly duration: number;
  stop(): void;
}

export interface EditorServices {
  pickSoundToImport(): Promise<PickedFile | null>;
  decodeAudio(bytes: Uint8Array, name: string): Promise<DecodedAudio>;
}
