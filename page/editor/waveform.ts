// A waveform view on a 2D canvas inside a horizontally scrolling stage: it
// owns zoom, scroll and the pixel/frame mapping, turns pointer gestures into
// selections and reports them, and shows what the editor's events tell it; it
// never edits a document. Its fields are written only by its own methods;
// everything it registers belongs to its scope. The gestures are
// waveform-pointer.ts, what it does with each event view-follow.ts, and the
// painting itself paint.ts.

import type { Sound } from "../engine/sound";
import type { Selection } from "../engine/history";
import {
  anchoredStart,
  clampSpp,
  clampStart,
  fitMargin,
  initialSpp,
  maxSppOf,
  offsetForStart,
  recordingSeconds,
  revealMargin,
  revealStart,
  spacerWidth,
  startForOffset,
  zoomToSpp,
  type ViewState,
} from "./geometry";
import { onPeaksProgress } from "./peaks";
import { paint, type WaveColors } from "./paint";
import type { RecordingPeaks } from "./recording-peaks";
import { Emitter, type Subscribable } from "./events";
import { Scope } from "./scope";
import type { ShownEvents, ViewEvents } from "./view-events";
import { StyleColors } from "./wave-colors";
import { frameCancel, frameRequest } from "./frames";
import { listenToPointer } from "./waveform-pointer";
import { followShownEvents } from "./view-follow";

export interface WaveformViewOptions {
  stage: HTMLElement;
  spacer: HTMLElement;
  canvas: HTMLCanvasElement;
  interactive?: boolean;
  /** The scope that owns the view; without one the view has its own. */
  scope?: Scope;
}

export class WaveformView {
  readonly stage: HTMLElement;
  readonly spacer: HTMLElement;
  readonly canvas: HTMLCanvasElement;
  readonly ctx: CanvasRenderingContext2D | null;
  readonly interactive: boolean;
  private readonly styledColors = new StyleColors();
  sound: Sound | null = null;
  recording: RecordingPeaks | null = null;
  private _sel: Selection = { start: 0, end: 0 };
  private _playhead: number | null = null;
  private waiting: string | null = null;
  private _spp = initialSpp;
  private _fitted = true;
  private _viewStart = 0;
  private timelineDuration: number | null = null;
  readonly events = new Emitter<ViewEvents>();
  readonly scope: Scope;
  recordingView: ViewState | null = null;
  expectedScroll = 0;
  frame = 0;
  /** CSS size of the canvas as last laid out. */
  private cssWidth = -1;
  private cssHeight = -1;
  private ratio = 1;
  /**
   * Until the stage's first layout the view's own waits for it: reading the
   * stage's size before then would lay the page out in the middle of its
   * start, and again once the rest of the page is built. Reading the zoom or
   * position meanwhile lays the view out at once.
   */
  private awaitingStage = false;
  private layoutDue = false;
  /** A sound shown before the first layout: its zoom is kept within its range then. */
  private clampDue = false;
  /**
   * The stage's size as its observer last reported it, so that no edit lays
   * the page out to read it; null, without an observer, reads the layout.
   */
  private stageSize: { width: number; height: number } | null = null;

  constructor(options: WaveformViewOptions) {
    this.stage = options.stage;
    this.spacer = options.spacer;
    this.canvas = options.canvas;
    this.interactive = options.interactive ?? true;
    this.ctx = this.canvas.getContext("2d");
    const scope = (this.scope = options.scope ?? new Scope());
    scope.listen(this.stage, "scroll", () => this.fromScroll());
    listenToPointer(this, scope, this.interactive);
    if (typeof ResizeObserver === "function") {
      this.awaitingStage = true;
      // The stage has just been laid out: its sizes are at hand, and painting
      // now shows the resized canvas in this frame rather than cleared.
      const observer = new ResizeObserver(() => {
        this.stageSize = { width: this.stage.clientWidth, height: this.stage.clientHeight };
        this.layoutNow();
        this.paint();
      });
      observer.observe(this.stage);
      scope.observe(observer);
    }
    this.watchPixelRatio();
    // A long sound's summary is built between frames; show its progress.
    scope.add(
      onPeaksProgress(() => {
        if (this.sound) this.draw();
      }),
    );
    scope.add(() => {
      if (this.frame) frameCancel(this.frame);
      this.frame = 0;
    });
  }

  /** Releases every listener, observer and frame of the view. */
  dispose(): void {
    this.scope.dispose();
  }

  /** Shows what the editor's events tell, for as long as the view lives. */
  follow(events: Subscribable<ShownEvents>): void {
    followShownEvents(this, events);
  }

  /** The seconds the timeline spans at least; null spans the sound alone. Takes effect at the next layout. */
  setTimelineDuration(duration: number | null): void {
    this.timelineDuration = duration;
  }

  get timelineSeconds(): number | null {
    return this.timelineDuration;
  }

  get sel(): Selection {
    return this._sel;
  }

  get playhead(): number | null {
    return this._playhead;
  }

  get spp(): number {
    this.settle();
    return this._spp;
  }

  get fitted(): boolean {
    return this._fitted;
  }

  get viewStart(): number {
    this.settle();
    return this._viewStart;
  }

  /** Whether the view has been laid out; its first layout reports `view`. */
  get laidOut(): boolean {
    return !this.awaitingStage;
  }

  /** Shows a selection given by its owner (the document); reports nothing back. */
  setSelection(sel: Selection): void {
    if (sel.start === this._sel.start && sel.end === this._sel.end) return;
    this._sel = { start: sel.start, end: sel.end };
    this.draw();
  }

  setPlayhead(frame: number | null): void {
    if (frame === this._playhead) return;
    this._playhead = frame;
    this.draw();
  }

  /** What an empty sound says is under way; null for the usual hint. */
  get waitingText(): string | null {
    return this.waiting;
  }

  /** Says on an empty sound what is under way (a file opening), or the usual hint again for null. */
  setWaiting(text: string | null): void {
    if (text === this.waiting) return;
    this.waiting = text;
    this.draw();
  }

  viewState(): ViewState {
    return { spp: this.spp, fitted: this._fitted, viewStart: this.viewStart };
  }

  /** Takes over another view's zoom and position (fitted or not), then lays out. */
  setViewState(state: ViewState): void {
    this.clampDue = false;
    this._fitted = state.fitted;
    this._spp = state.spp;
    this._viewStart = state.viewStart;
    this.layout();
  }

  /** Another document: its sound, its selection and its zoom and position (fitted when it has none yet). */
  show(sound: Sound | null, sel: Selection, state: ViewState | null): void {
    this._sel = { start: sel.start, end: sel.end };
    if (state) {
      this._spp = state.spp;
      this._fitted = state.fitted;
      this._viewStart = state.viewStart;
    } else {
      this._fitted = true;
      this._viewStart = 0;
    }
    this.setSound(sound);
  }

  /** A move to a screen of another pixel density re-lays the canvas out, so it stays sharp. */
  private watchPixelRatio(): void {
    if (typeof matchMedia !== "function" || typeof devicePixelRatio !== "number" || this.scope.isDisposed) return;
    const query = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
    const watch = this.scope.child();
    watch.listen(query, "change", () => {
      watch.dispose();
      this.layout();
      this.watchPixelRatio();
    });
  }

  get width(): number {
    return this.stageSize?.width ?? this.stage.clientWidth;
  }

  get displaySound(): Sound | RecordingPeaks | null {
    return this.recording ?? this.sound;
  }

  get timelineLength(): number {
    const display = this.displaySound;
    const length = display ? display.length : 0;
    if (this.recording || this.timelineDuration === null) return length;
    const rate = this.sound ? this.sound.sampleRate : 44100;
    return Math.max(length, this.timelineDuration * rate);
  }

  get visibleSamples(): number {
    return this.width * this.spp;
  }

  get maxSpp(): number {
    return maxSppOf(this.timelineLength, this.width);
  }

  xOf(frame: number): number {
    return (frame - this.viewStart) / this.spp;
  }

  sampleAt(clientX: number): number {
    if (!this.sound) return 0;
    return this.sound.clamp(this.viewStart + (clientX - this.canvas.getBoundingClientRect().left) * this.spp);
  }

  setSound(sound: Sound | null): void {
    this.sound = sound;
    if (this.awaitingStage) this.clampDue = true;
    else this._spp = Math.min(this._spp, this.maxSpp);
    this.layout();
  }

  layout(): void {
    if (this.awaitingStage) this.layoutDue = true;
    else this.layoutNow();
  }

  /** A layout that waits for the stage's first one runs now. */
  private settle(): void {
    if (this.layoutDue) this.layoutNow();
  }

  private layoutNow(): void {
    this.awaitingStage = false;
    this.layoutDue = false;
    if (this.clampDue) {
      this.clampDue = false;
      this._spp = Math.min(this._spp, this.maxSpp);
    }
    if (this.fitted) {
      this._spp = this.maxSpp;
      this._viewStart = 0;
    }
    this.resizeSpacer();
    const width = this.width;
    const height = this.stageSize?.height ?? this.stage.clientHeight;
    const ratio = typeof devicePixelRatio === "number" && devicePixelRatio > 0 ? devicePixelRatio : 1;
    const backWidth = Math.round(width * ratio);
    const backHeight = Math.round(height * ratio);
    if (this.canvas.width !== backWidth || this.canvas.height !== backHeight) {
      this.canvas.width = backWidth;
      this.canvas.height = backHeight;
    }
    if (this.cssWidth !== width || this.cssHeight !== height) {
      this.canvas.style.width = `${width}px`;
      this.canvas.style.height = `${height}px`;
    }
    this.cssWidth = width;
    this.cssHeight = height;
    this.ratio = ratio;
    this.draw();
    this.scrollTo(this.viewStart);
  }

  private resizeSpacer(): void {
    this.spacer.style.width = `${spacerWidth(this.timelineLength, this.spp, this.width)}px`;
  }

  scrollTo(frame: number): void {
    this._viewStart = clampStart(frame, this.timelineLength, this.spp, this.width);
    const offset = offsetForStart(this.viewStart, this.timelineLength, this.spp, this.width);
    // Writing the position lays the page out: only a move is written.
    if (offset !== this.expectedScroll) {
      this.expectedScroll = offset;
      this.stage.scrollLeft = offset;
    }
    this.draw();
    this.events.emit("view");
  }

  fromScroll(): void {
    const offset = this.stage.scrollLeft;
    if (Math.abs(offset - this.expectedScroll) <= 1) return;
    this.expectedScroll = offset;
    this._viewStart = startForOffset(offset, this.timelineLength, this.spp, this.width);
    this.draw();
    this.events.emit("view");
  }

  zoom(spp: number, anchorX: number = this.width / 2): void {
    if (this.recording) return;
    this._fitted = false;
    const next = clampSpp(spp, this.timelineLength, this.width);
    const start = anchoredStart(this.viewStart, this.spp, next, anchorX);
    this._spp = next;
    this.resizeSpacer();
    this.scrollTo(start);
  }

  zoomBy(factor: number, anchorX?: number): void {
    this.zoom(this.spp / factor, anchorX);
  }

  fit(): void {
    if (this.recording) return;
    this._fitted = true;
    this._spp = this.maxSpp;
    this.layout();
    this.scrollTo(0);
  }

  zoomTo(a: number, b: number): void {
    if (this.recording || b <= a) return;
    this._fitted = false;
    this._spp = clampSpp(zoomToSpp(a, b, this.width), this.timelineLength, this.width);
    this.layout();
    this.scrollTo(a - revealMargin * this.spp);
  }

  reveal(frame: number, edge = false): void {
    const start = revealStart(frame, this.viewStart, this.spp, this.width, edge);
    if (start !== null) this.scrollTo(start);
  }

  select(a: number, b: number, final: boolean): void {
    if (this.recording) return;
    this._sel = { start: Math.min(a, b), end: Math.max(a, b) };
    this.draw();
    if (!this.scope.isDisposed) this.events.emit("select", { sel: this.sel, final });
  }

  beginRecording(peaks: RecordingPeaks): void {
    this.recordingView = { spp: this.spp, fitted: this.fitted, viewStart: this.viewStart };
    this.recording = peaks;
    this._fitted = false;
    this.updateRecording();
  }

  updateRecording(): void {
    const recording = this.recording;
    if (!recording) return;
    const span = Math.max(1, this.width - fitMargin);
    this._spp = (recording.sampleRate * recordingSeconds) / span;
    this.layout();
    this.scrollTo(Math.max(0, recording.length - (this.width - fitMargin) * this.spp));
  }

  endRecording(): void {
    if (!this.recording) return;
    this.recording = null;
    const saved = this.recordingView;
    if (saved) {
      this._spp = saved.spp;
      this._fitted = saved.fitted;
      this._viewStart = saved.viewStart;
    }
    this.recordingView = null;
    this.layout();
  }

  draw(): void {
    if (this.frame) return;
    this.frame = frameRequest(() => {
      this.frame = 0;
      this.paint();
    });
  }

  /** Read again at each paint until the style sheet has applied. */
  get colors(): WaveColors {
    return this.styledColors.get();
  }

  paint(): void {
    this.settle();
    if (this.frame) {
      frameCancel(this.frame);
      this.frame = 0;
    }
    if (!this.ctx) return;
    paint({
      ctx: this.ctx,
      colors: this.colors,
      width: this.cssWidth,
      height: this.cssHeight,
      ratio: this.ratio,
      spp: this.spp,
      viewStart: this.viewStart,
      sound: this.sound,
      recording: this.recording,
      sel: this.sel,
      playhead: this.playhead,
      emptyText: this.waiting ?? undefined,
    });
  }
}
