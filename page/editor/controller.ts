// The editor controller: the open documents in tab order, the current one,
// the shared clipboard, and the only two ways a document's sound or layers
// change (commitSound, commitLayers), each one undo step. Its state is read
// from outside and changed only through its named operations; its
// collaborators arrive while it is constructed. It announces every change as
// a typed event; the renderers, and the main waveform view from the moment
// the controller is built, subscribe and show it themselves. It never calls a
// renderer, never writes to a view (it only reads the zoom and position a
// document leaves with) and never touches the page. What its events and its
// collaborators are is editor-links.ts; its edits of a sound, its layer steps
// and its openings are sound-edits.ts, layer-edits.ts and openings.ts.

import { defaultSampleRate } from "../facts";
import { Sound } from "../engine/sound";
import type { Layer } from "../engine/mix";
import { UndoBudget, type HistoryState, type Selection } from "../engine/history";
import { wavFormatLabels, type WavBitDepth } from "../engine/wav";
import type { EffectName, EffectOptions } from "../engine/effects";
import { SoundDocument, documentDuration, type DocumentOptions } from "./document";
import type { WaveformView } from "./waveform";
import type { RecordingPeaks } from "./recording-peaks";
import { locationOf, type DocumentHandle } from "./files";
import type { SetStatus } from "./status";
import { runNow, type LongWork } from "./busy";
import { Emitter } from "./events";
import { formatTime } from "./time";
import type { ComparisonLink, EditorEvents, EditorServices, RecorderLink, TransportLink } from "./editor-links";
import { Openings, type Progress } from "./openings";
import { addAudioLayer, chooseLayer, mergeAudioLayers, removeAudioLayer, setLayerEnabled } from "./layer-edits";
import { applyEffect, effectCost, insertCost, insertSound, removeCost, removeRange } from "./sound-edits";

export const historyShortened = "Undo history was shortened to stay within the memory limit.";

/**
 * Without a comparison: the main timeline spans the current document's
 * duration, its longest enabled layer or its active layer.
 */
export class SingleTimeline implements ComparisonLink {
  reference: SoundDocument | null = null;
  constructor(private readonly editor: Editor) {}
  refresh(): void {
    const doc = this.editor.currentDocument;
    this.editor.showTimeline(doc ? documentDuration(doc) : null);
  }
}

export interface SelectionOptions {
  final?: boolean;
  reveal?: boolean;
}

/** The collaborators each need the editor, so the editor builds them while it is constructed. */
export interface EditorLinks {
  comparison?: ComparisonLink;
  transport?: TransportLink;
}

export interface EditorOptions {
  setStatus?: SetStatus;
  links?: (editor: Editor) => EditorLinks;
  /** How long work shows it is under way; without a window it runs at once. */
  longWork?: (editor: Editor) => LongWork;
  /** Shows a text until the returned function is called; without it the text is an ordinary message. */
  progress?: Progress;
}

export class Editor {
  private current: SoundDocument | null = null;
  private readonly documents: SoundDocument[] = [];
  private clipboard: Sound | null = null;
  private loop = false;
  private resume: number | null = null;
  private recorder: RecorderLink | null = null;
  private recordings = 0;
  private readonly openings: Openings;
  readonly defaultSampleRate = defaultSampleRate;
  /** What every tab's undo may keep, together. */
  readonly undoBudget = new UndoBudget();

  readonly events = new Emitter<EditorEvents>();
  readonly comparison: ComparisonLink;
  readonly transport: TransportLink;
  readonly setStatus: SetStatus;
  /** Edits and playback of a long sound go through it, so the window shows they are under way. */
  readonly longWork: LongWork;

  constructor(
    readonly view: WaveformView,
    readonly services: EditorServices,
    options: EditorOptions = {},
  ) {
    this.setStatus = options.setStatus ?? (() => {});
    const progress =
      options.progress ??
      ((text) => {
        this.setStatus(text);
        return () => {};
      });
    this.openings = new Openings(progress, view);
    this.longWork = options.longWork?.(this) ?? runNow;
    const links = options.links?.(this) ?? {};
    this.comparison = links.comparison ?? new SingleTimeline(this);
    // Without a transport nothing plays; stopping clears the playhead.
    this.transport = links.transport ?? {
      playing: false,
      stopPlayback: () => this.showPlayhead(null),
    };
    view.follow(this.events);
    view.scope.add(view.events.on("select", ({ sel, final }) => this.onViewSelect(sel, final)));
  }

  get currentDocument(): SoundDocument | null {
    return this.current;
  }

  /** The open documents in tab order. */
  get openDocuments(): readonly SoundDocument[] {
    return this.documents;
  }

  get clipboardSound(): Sound | null {
    return this.clipboard;
  }

  replaceClipboard(sound: Sound | null): void {
    this.clipboard = sound;
    this.events.emit("clipboard");
  }

  get loopEnabled(): boolean {
    return this.loop;
  }

  setLoop(enabled: boolean): void {
    this.loop = enabled;
  }

  /** Where a paused playback resumes; null plays from the selection. */
  get resumePoint(): number | null {
    return this.resume;
  }

  setResumePoint(frame: number | null): void {
    this.resume = frame;
  }

  get activeRecorder(): RecorderLink | null {
    return this.recorder;
  }

  /** Recordings kept so far; each new one is named after the count. */
  get recordingCount(): number {
    return this.recordings;
  }

  beginRecording(recorder: RecorderLink): void {
    this.recorder = recorder;
  }

  endRecording(): void {
    this.recorder = null;
  }

  /** Counts a kept recording and returns its number. */
  countRecording(): number {
    return ++this.recordings;
  }

  get recording(): boolean {
    return this.activeRecorder !== null;
  }

  get doc(): SoundDocument {
    if (!this.currentDocument) throw new Error("No document is open");
    return this.currentDocument;
  }

  /**
   * Long work on the current document. The window may change while it waits
   * for its status to show: it then runs on the document it was asked of,
   * brought forward again, and not at all once that was closed or a
   * recording started.
   */
  longEdit<T>(text: string, work: () => T, samples: number): T | undefined | Promise<T | undefined> {
    const doc = this.doc;
    return this.longWork(
      text,
      () => {
        if (!this.isOpen(doc) || this.recording) return undefined;
        if (doc !== this.currentDocument) this.activateDocument(doc);
        return work();
      },
      samples,
    );
  }

  isOpen(doc: SoundDocument): boolean {
    return this.openDocuments.includes(doc);
  }

  hasSelection(): boolean {
    const doc = this.currentDocument;
    return !!doc && doc.sel.end > doc.sel.start;
  }

  selectionOrWhole(): [number, number] {
    const doc = this.doc;
    return this.hasSelection() ? [doc.sel.start, doc.sel.end] : [0, doc.sound.length];
  }

  stopPlayback(keepPosition = false): void {
    this.transport.stopPlayback(keepPosition);
  }

  createDocument(sound: Sound, options: DocumentOptions = {}): SoundDocument {
    const doc = new SoundDocument(sound, options, (target, state) => this.applyState(target, state), this.undoBudget);
    doc.history.reset(options.label ?? "Open");
    doc.history.onChange = () => {
      if (doc === this.currentDocument) this.events.emit("history");
      else this.events.emit("tabs");
    };
    this.documents.push(doc);
    this.activateDocument(doc);
    return doc;
  }

  newDocument(): SoundDocument {
    return this.createDocument(Sound.empty(defaultSampleRate, 2), { label: "New sound" });
  }

  private applyState(doc: SoundDocument, state: HistoryState): void {
    doc.layers = state.layers;
    doc.activeIndex = state.activeIndex;
    if (doc === this.currentDocument) this.showActiveSound(state.sel);
    else doc.sel = { start: state.sel.start, end: state.sel.end };
  }

  activateDocument(doc: SoundDocument): void {
    const previous = this.currentDocument;
    if (this.comparison.reference === doc && previous && previous !== doc) this.comparison.reference = previous;
    if (previous) {
      this.stopPlayback(false);
      previous.view = this.view.viewState();
    }
    this.current = doc;
    this.events.emit("current", { sound: doc.sound, sel: doc.sel, view: doc.view });
    this.refreshAll();
  }

  /** Drops a tab; the next one (or the last) becomes current, and a new empty tab when none is left. */
  removeDocument(doc: SoundDocument): void {
    const documents = this.documents;
    const index = documents.indexOf(doc);
    if (index < 0) return;
    documents.splice(index, 1);
    doc.history.close();
    if (doc === this.current) {
      if (documents.length === 0) this.newDocument();
      else this.activateDocument(documents[Math.min(index, documents.length - 1)]);
    } else {
      this.events.emit("tabs");
    }
  }

  /**
   * A save finished: the document now belongs to the file written. `state` is
   * the one written; without it the tab stays dirty.
   */
  markSaved(doc: SoundDocument, file: { handle: DocumentHandle; name: string }, state?: HistoryState | null): void {
    doc.handle = file.handle;
    doc.location = locationOf(file.handle) ?? doc.location;
    doc.name = file.name;
    if (state !== undefined) doc.history.markSaved(state);
    this.events.emit("history");
  }

  /** A fresh tab's empty sound takes another format, in its current state too, so no step is added. */
  reformatEmpty(doc: SoundDocument, sampleRate: number, channelCount: number): void {
    doc.sound = Sound.empty(sampleRate, channelCount);
    doc.history.amend({ layers: doc.layers });
  }

  normalizeSelection(sel: Selection): Selection {
    const sound = this.doc.sound;
    const [start, end] = sound.range(sel.start, sel.end);
    return { start, end };
  }

  showActiveSound(sel: Selection = this.doc.sel): void {
    this.stopPlayback(false);
    const doc = this.doc;
    doc.sel = this.normalizeSelection(sel);
    this.events.emit("sound", { sound: doc.sound, sel: doc.sel });
    this.refreshAll();
  }

  commitSound(label: string, sound: Sound, sel: Selection = this.doc.sel): void {
    const doc = this.doc;
    const wasEmpty = doc.sound.length === 0;
    doc.sound = sound;
    this.showActiveSound(sel);
    if (wasEmpty && sound.length > 0) this.events.emit("fit");
    this.commitStep(doc, label);
  }

  commitLayers(label: string, layers: readonly Layer[], activeIndex: number, sel: Selection = this.doc.sel): void {
    const doc = this.doc;
    doc.layers = layers;
    doc.activeIndex = activeIndex;
    this.showActiveSound(sel);
    this.commitStep(doc, label);
  }

  /** A file being read and decoded: the status bar and an empty view say so until the returned function is called. */
  opening(fileName: string): () => void {
    return this.openings.begin(fileName);
  }

  /** A step that cost older ones their place says so: undo would otherwise stop short without a word. */
  private commitStep(doc: SoundDocument, label: string): void {
    if (doc.history.commit(label) > 0) this.setStatus(historyShortened, { notice: true });
  }

  // ---- Layer steps

  chooseLayer(index: number): void {
    chooseLayer(this, index);
  }

  setLayerEnabled(enabled: boolean): void {
    setLayerEnabled(this, enabled);
  }

  addAudioLayer(): Promise<void> {
    return addAudioLayer(this);
  }

  removeAudioLayer(): void {
    removeAudioLayer(this);
  }

  mergeAudioLayers(): void {
    mergeAudioLayers(this);
  }

  setBitDepth(bitDepth: WavBitDepth): void {
    const doc = this.doc;
    doc.bitDepth = bitDepth;
    doc.history.markDirty();
    this.setStatus(`WAV format set to ${wavFormatLabels[bitDepth]}`);
  }

  /** Any explicit selection change; a final one is written into the current undo state. */
  setSelection(sel: Selection, options: SelectionOptions = {}): void {
    const final = options.final ?? true;
    const doc = this.doc;
    this.resume = null;
    const normal = this.normalizeSelection(sel);
    doc.sel = normal;
    if (options.reveal) this.reveal(normal.start !== sel.start ? normal.start : normal.end);
    if (final) doc.history.touchSelection(normal);
    this.events.emit("selection", { sel: normal, final });
  }

  /** Asks the views to bring a frame of the current sound into sight; `edge` waits until it reaches the edge. */
  reveal(frame: number, edge = false): void {
    this.events.emit("reveal", { frame, edge });
  }

  /** The timeline spans at least this many seconds; null spans the current sound alone. */
  showTimeline(duration: number | null): void {
    this.events.emit("timeline", { duration });
  }

  /** Where playback is in the current sound; null when it stopped. */
  showPlayhead(frame: number | null): void {
    this.events.emit("playhead", { frame });
  }

  /** A capture in progress grew; null when it ended. */
  showCapture(peaks: RecordingPeaks | null): void {
    this.events.emit("capture", { peaks });
  }

  /** Copies the selected frames of the active layer to the shared clipboard. */
  copySelection(): boolean {
    if (!this.hasSelection()) return false;
    const doc = this.doc;
    this.replaceClipboard(doc.sound.slice(doc.sel.start, doc.sel.end));
    return true;
  }

  // ---- Edits of the active sound

  insertSound(label: string, sound: Sound): void {
    insertSound(this, label, sound);
  }

  removeRange(label: string, start: number, end: number): void {
    removeRange(this, label, start, end);
  }

  applyEffect(label: string, name: EffectName, options: EffectOptions = {}): void {
    applyEffect(this, label, name, options);
  }

  removeCost(start: number, end: number): number {
    return removeCost(this, start, end);
  }

  insertCost(sound: Sound): number {
    return insertCost(this, sound);
  }

  effectCost(): number {
    return effectCost(this);
  }

  /** The reported text of a copy: the clipboard's length. */
  copiedText(): string {
    return `Copied ${formatTime(this.clipboard ? this.clipboard.duration : 0)}`;
  }

  private onViewSelect(sel: Selection, final: boolean): void {
    if (this.transport.playing && final && !this.hasSelection()) this.stopPlayback(false);
    this.setSelection(sel, { final });
  }

  undo(): void {
    this.stopPlayback(false);
    this.doc.history.undo();
  }

  redo(): void {
    this.stopPlayback(false);
    this.doc.history.redo();
  }

  jumpTo(index: number): void {
    if (this.recording) return;
    this.stopPlayback(false);
    this.doc.history.jumpTo(index);
  }

  refreshAll(): void {
    this.events.emit("document");
  }
}

/** Builds the editor together with collaborators that each need it, and hands them back as built. */
export function createEditor<L extends EditorLinks>(
  view: WaveformView,
  services: EditorServices,
  setStatus: SetStatus,
  build: (editor: Editor) => L,
  longWork?: (editor: Editor) => LongWork,
  progress?: Progress,
): { editor: Editor; links: L } {
  let links!: L;
  const editor = new Editor(view, services, {
    setStatus,
    links: (editor) => (links = build(editor)),
    longWork,
    progress,
  });
  return { editor, links };
}
