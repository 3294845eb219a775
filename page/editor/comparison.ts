// The comparison: a second open sound, the reference, shown under the one
// being edited on the same time scale, and the rule for what Play plays.
// State lives here; the panes' controls are painted by ComparisonPanes.

import { mixLayers, mixLayersCost, mixSounds, mixSoundsCost, type MixShape } from "../engine/mix";
import { Sound } from "../engine/sound";
import type { Editor } from "./controller";
import type { ComparisonLink } from "./editor-links";
import { documentDuration, type SoundDocument } from "./document";
import type { WaveformView } from "./waveform";
import { byId } from "./dom";
import type { Scope } from "./scope";

/** What the comparison needs of the controller. */
export interface ComparisonHost {
  current(): SoundDocument;
  documents(): readonly SoundDocument[];
  recording(): boolean;
  stop(): void;
  activate(doc: SoundDocument): void;
  /** The main timeline spans at least this many seconds. */
  showTimeline(seconds: number): void;
  /** The document's layer mix; without a rate, at its first layer's rate. */
  mix(doc: SoundDocument, rate?: number): Sound;
  /** The shape of that mix and the samples it makes. */
  mixCost(doc: SoundDocument, rate?: number): { shape: MixShape; cost: number };
}

/**
 * A mix that would copy nothing is the sound itself: the mixer's size guard
 * bounds the copies it makes, and must not refuse a long sound that plays as it is.
 */
export function mixOrSame(sounds: readonly Sound[], rate: number, channels: number): Sound {
  const only = sounds.length === 1 ? sounds[0] : null;
  if (only && only.sampleRate === rate && only.channelCount === channels) return only;
  return mixSounds(sounds, rate, channels);
}

/** The most channels among the mixes and the current sound's. */
function widest(mixes: readonly MixShape[], channels: number): number {
  for (const mix of mixes) channels = Math.max(channels, mix.channelCount);
  return channels;
}

/** The controller as the comparison sees it. */
export function comparisonHost(editor: Editor): ComparisonHost {
  return {
    current: () => editor.doc,
    documents: () => editor.openDocuments,
    recording: () => editor.recording,
    stop: () => editor.stopPlayback(false),
    activate: (doc) => editor.activateDocument(doc),
    showTimeline: (seconds) => editor.showTimeline(seconds),
    mix: (doc, rate) => mixLayers(doc.layers, rate),
    mixCost: (doc, rate) => mixLayersCost(doc.layers, rate),
  };
}

/** The comparison as automation reads it. */
export interface ComparisonState {
  enabled: boolean;
  visible: boolean;
  reference_sound: number | null;
  playback_sounds: number[];
  start: number;
  seconds_per_pixel: number;
}

export interface ComparisonConfig {
  enabled: boolean;
  index?: number;
}

/** What the panes' controls show after a refresh. */
export interface PanesState {
  visible: boolean;
  enabled: boolean;
  /** The comparison switch is disabled. */
  switchDisabled: boolean;
  primaryName: string;
  primaryIncluded: boolean;
  /** One option per other document: its name and its index in the tab order. */
  options: { label: string; value: number }[];
  referenceIndex: number | null;
  referenceIncluded: boolean;
}

export interface PanesHandlers {
  choose(index: number): void;
  edit(): void;
  includePrimary(included: boolean): void;
  includeReference(included: boolean): void;
}

export interface ComparisonPanes {
  render(state: PanesState): void;
  wire(handlers: PanesHandlers, scope: Scope): void;
}

/**
 * The reference after a change of tabs: the one kept while it is still
 * another open tab, else the last other tab with sound, else the last other.
 */
export function pickReference(others: readonly SoundDocument[], reference: SoundDocument | null): SoundDocument | null {
  if (reference && others.includes(reference)) return reference;
  for (let i = others.length - 1; i >= 0; i--) if (others[i].sound.length > 0) return others[i];
  return others.length > 0 ? others[others.length - 1] : null;
}

/** Zoom and start of one view re-expressed in the frames of a sound at another rate. */
export function mirroredView(
  from: { spp: number; viewStart: number; fitted: boolean },
  fromRate: number,
  toRate: number,
) {
  const scale = toRate / fromRate;
  return { fitted: from.fitted, spp: from.spp * scale, viewStart: from.viewStart * scale };
}

export class Comparison implements ComparisonLink {
  enabled = false;
  reference: SoundDocument | null = null;
  private included = new WeakMap<SoundDocument, boolean>();
  private syncing = false;

  constructor(
    private readonly app: ComparisonHost,
    readonly waveform: WaveformView,
    readonly other: WaveformView,
    private readonly panes: ComparisonPanes | null = null,
  ) {
    other.scope.add(other.events.on("view", () => this.sync(other, waveform)));
    panes?.wire(
      {
        choose: (index) => this.configure({ enabled: true, index }),
        edit: () => {
          if (this.reference) app.activate(this.reference);
        },
        includePrimary: (included) => this.setPlayback(app.current(), included),
        includeReference: (included) => {
          if (this.reference) this.setPlayback(this.reference, included);
        },
      },
      other.scope,
    );
  }

  get visible(): boolean {
    return this.enabled && !this.app.recording();
  }

  isIncluded(doc: SoundDocument): boolean {
    return this.included.get(doc) !== false;
  }

  setPlayback(doc: SoundDocument, included: boolean): void {
    this.app.stop();
    this.included.set(doc, included);
    this.refresh();
  }

  configure(config: ComparisonConfig): void {
    this.app.stop();
    this.enabled = config.enabled;
    const docs = this.app.documents();
    if (config.index !== undefined && Number.isInteger(config.index) && docs[config.index])
      this.reference = docs[config.index];
    this.refresh();
  }

  refresh(): void {
    const app = this.app;
    const current = app.current();
    const docs = app.documents();
    const others = docs.filter((doc) => doc !== current);
    this.reference = pickReference(others, this.reference);
    if (!this.reference) this.enabled = false;
    const reference = this.reference;
    const visible = this.visible;

    this.panes?.render({
      visible,
      enabled: this.enabled,
      switchDisabled: others.length === 0 || app.recording(),
      primaryName: current.displayName,
      primaryIncluded: this.isIncluded(current),
      options: others.map((doc) => ({ label: doc.displayName, value: docs.indexOf(doc) })),
      referenceIndex: reference ? docs.indexOf(reference) : null,
      referenceIncluded: reference !== null && this.isIncluded(reference),
    });

    const duration =
      visible && reference
        ? Math.max(documentDuration(current), documentDuration(reference))
        : documentDuration(current);
    this.other.setTimelineDuration(duration);
    this.syncing = true;
    try {
      if (visible && reference) {
        if (this.other.sound !== reference.sound) this.other.show(reference.sound, { start: 0, end: 0 }, null);
        else this.other.setSelection({ start: 0, end: 0 });
      } else if (this.other.sound) {
        this.other.show(null, { start: 0, end: 0 }, null);
      }
    } finally {
      this.syncing = false;
    }
    app.showTimeline(duration);
    this.sync(this.waveform, this.other);
  }

  /** Gives `to` the seconds per pixel and the start time of `from`. */
  sync(from: WaveformView, to: WaveformView): void {
    if (!this.enabled || this.app.recording() || this.syncing || !from.sound || !to.sound) return;
    this.syncing = true;
    try {
      to.setViewState(mirroredView(from, from.sound.sampleRate, to.sound.sampleRate));
    } finally {
      this.syncing = false;
    }
  }

  /** Mirrors the main playhead, a frame of the current sound, into the reference's view. */
  playhead(frame: number | null): void {
    if (frame === null) {
      this.other.setPlayhead(null);
      return;
    }
    const reference = this.reference;
    if (!reference || !this.visible || !this.other.sound) return;
    this.other.setPlayhead((frame * reference.sound.sampleRate) / this.app.current().sound.sampleRate);
  }

  /** What Play plays: the current mix, or the average of the included documents' mixes. */
  playbackSound(): Sound {
    const app = this.app;
    const current = app.current();
    const rate = current.sound.sampleRate;
    if (!this.enabled) return app.mix(current, rate);
    const mixes = this.played().map((doc) => app.mix(doc));
    return mixOrSame(mixes, rate, widest(mixes, current.sound.channelCount));
  }

  /** The samples `playbackSound` makes, counted from the shapes alone. */
  playbackCost(): number {
    const app = this.app;
    const current = app.current();
    const rate = current.sound.sampleRate;
    if (!this.enabled) return app.mixCost(current, rate).cost;
    const mixes = this.played().map((doc) => app.mixCost(doc));
    const shapes = mixes.map((mix) => mix.shape);
    const own = mixes.reduce((sum, mix) => sum + mix.cost, 0);
    return own + mixSoundsCost(shapes, rate, widest(shapes, current.sound.channelCount));
  }

  /** The documents Play mixes while the comparison is on. */
  private played(): SoundDocument[] {
    const docs: SoundDocument[] = [];
    for (const doc of [this.app.current(), this.reference]) if (doc && this.isIncluded(doc)) docs.push(doc);
    return docs;
  }

  state(): ComparisonState {
    const app = this.app;
    const docs = app.documents();
    const current = app.current();
    const rate = current.sound.sampleRate;
    const reference = this.enabled ? this.reference : null;
    const playing = this.enabled ? [current, reference] : [current];
    const playback: number[] = [];
    for (const doc of playing) {
      const index = doc ? docs.indexOf(doc) : -1;
      if (index >= 0 && (!this.enabled || this.isIncluded(doc!))) playback.push(index);
    }
    return {
      enabled: this.enabled,
      visible: this.visible,
      reference_sound: reference ? docs.indexOf(reference) : null,
      playback_sounds: playback,
      start: this.waveform.viewStart / rate,
      seconds_per_pixel: this.waveform.spp / rate,
    };
  }
}

/** The panes' controls in the page. */
export function domComparisonPanes(): ComparisonPanes {
  const column = byId("waveforms");
  const primaryHeading = byId("primary-heading");
  const pane = byId("comparison-pane");
  const primaryName = byId("primary-name");
  const playPrimary = byId<HTMLInputElement>("play-primary");
  const playComparison = byId<HTMLInputElement>("play-comparison");
  const chooser = byId<HTMLSelectElement>("compare-sound");
  const edit = byId<HTMLButtonElement>("edit-comparison");
  return {
    render(state) {
      column.classList.toggle("comparing", state.visible);
      primaryHeading.hidden = !state.visible;
      pane.hidden = !state.visible;
      for (const control of document.querySelectorAll<HTMLButtonElement>('[data-action="compare-waveforms"]')) {
        control.setAttribute("aria-pressed", String(state.enabled));
        control.disabled = state.switchDisabled;
      }
      primaryName.textContent = state.primaryName;
      playPrimary.checked = state.primaryIncluded;
      chooser.replaceChildren(
        ...state.options.map(({ label, value }) => {
          const option = document.createElement("option");
          option.value = String(value);
          option.textContent = label;
          option.selected = value === state.referenceIndex;
          return option;
        }),
      );
      if (state.referenceIndex !== null) chooser.value = String(state.referenceIndex);
      playComparison.checked = state.referenceIncluded;
    },
    wire(handlers, scope) {
      scope.listen(chooser, "change", () => handlers.choose(Number(chooser.value)));
      scope.listen(edit, "click", () => handlers.edit());
      scope.listen(playPrimary, "change", () => handlers.includePrimary(playPrimary.checked));
      scope.listen(playComparison, "change", () => handlers.includeReference(playComparison.checked));
    },
  };
}
