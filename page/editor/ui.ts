// The page's renderers: title, tabs, Sound, Layers, Selection and History
// panels, the enabling of controls and the zoom readout. They read the
// controller's state and never change documents themselves.

import type { Editor } from "./controller";
import type { Scope } from "./scope";
import type { SoundDocument } from "./document";
import type { HistoryState } from "../engine/history";
import { formatTime } from "./time";
import { sliderValue } from "./geometry";
import { rangePeak } from "./peaks";
import { byId, revealChild } from "./dom";
import { groupedDigits } from "./digits";

import { productName } from "./version";
export const peakDelayMs = 120;

export function channelsText(count: number): string {
  return count === 1 ? "Mono" : count === 2 ? "Stereo" : String(count);
}

export function rateText(rate: number): string {
  return `${groupedDigits(rate)} Hz`;
}

/** Seconds in view as the status bar writes them. */
export function zoomText(seconds: number): string {
  let text: string;
  if (seconds >= 10) text = `${seconds.toFixed(0)} s`;
  else if (seconds >= 1) text = `${seconds.toFixed(1)} s`;
  else if (seconds >= 0.01) text = `${(seconds * 1000).toFixed(0)} ms`;
  else text = `${(seconds * 1000).toFixed(1)} ms`;
  return `${text} in view`;
}

export function peakText(peak: number): string {
  return peak > 0 ? `${(20 * Math.log10(peak)).toFixed(1)} dBFS` : "\u2014";
}

/** A tab's tooltip: the file's path where it has one. */
function tabTitle(doc: SoundDocument): string {
  const handle = doc.handle as { nativePath?: unknown } | null;
  return handle && typeof handle.nativePath === "string" ? handle.nativePath : doc.displayName;
}

export interface PageUiHooks {
  /** A tab's close button. */
  closeDocument(doc: SoundDocument): void;
  /** Whether an action's controls are enabled; null leaves them alone. */
  actionEnabled(name: string): boolean | null;
}

export class PageUi {
  private readonly title = byId("doc-title");
  private readonly tabs = byId("sound-tabs");
  private readonly rate = byId("info-rate");
  private readonly channels = byId("info-channels");
  private readonly length = byId("info-length");
  private readonly peak = byId("info-peak");
  private readonly bitDepth = byId<HTMLSelectElement>("bit-depth");
  private readonly layer = byId<HTMLSelectElement>("audio-layer");
  private readonly layerEnabled = byId<HTMLInputElement>("audio-layer-enabled");
  private readonly selStart = byId<HTMLInputElement>("sel-start");
  private readonly selEnd = byId<HTMLInputElement>("sel-end");
  private readonly selLength = byId<HTMLInputElement>("sel-length");
  private readonly statusSelection = byId("status-selection");
  private readonly timeReadout = byId("time-readout");
  private readonly zoomSlider = byId<HTMLInputElement>("zoom-slider");
  private readonly statusZoom = byId("status-zoom");
  private readonly historyList = byId("history-list");
  private historyShown: { doc: SoundDocument; index: number; length: number } | null = null;
  /** The steps the History list shows, and the current one: an event that changes neither leaves the list alone. */
  private historyRows: { doc: SoundDocument; index: number; states: readonly HistoryState[] } | null = null;
  /** The documents of the tab strip's rows as last rendered, by row. */
  private tabDocuments: readonly SoundDocument[] = [];
  /** What the tab strip's rows say, as last rendered. */
  private tabsShown = "";
  /** The tab strip was rebuilt since its current tab was last brought into view. */
  private tabsMoved = false;
  /** The tab strip was empty before its last rendering. */
  private tabsFresh = false;
  /** What the title and the layer list say, as last rendered. */
  private titleShown = "";
  private layersShown = "";
  private readonly loopButton = byId("loop-btn");
  /** The scope the renderers are bound to; their timers belong to it. */
  private scope: Scope | null = null;
  private cancelPeak: (() => void) | null = null;

  constructor(
    private readonly editor: Editor,
    private readonly hooks: PageUiHooks,
  ) {}

  /** Subscribes the renderers to the controller's events, for as long as the scope lives. */
  bind(scope: Scope): void {
    this.scope = scope;
    const events = this.editor.events;
    const view = this.editor.view;
    scope.add(
      events.on("document", () => {
        if (!this.editor.currentDocument) return;
        this.renderTitle();
        this.renderSoundInfo();
        this.renderLayerList();
        this.renderSelectionInfo();
        this.refreshEnabling();
        this.renderZoomInfo();
        this.renderHistory();
        this.scrollTabIntoView();
      }),
    );
    scope.add(
      events.on("selection", ({ final }) => {
        this.renderSelectionInfo();
        this.refreshEnabling();
        if (final) this.renderPeak();
      }),
    );
    scope.add(
      events.on("history", () => {
        this.renderTitle();
        this.refreshEnabling();
        this.renderHistory();
      }),
    );
    scope.add(events.on("tabs", () => this.renderTabs()));
    scope.add(events.on("clipboard", () => this.refreshEnabling()));
    scope.add(events.on("enabling", () => this.refreshEnabling()));
    scope.add(view.events.on("view", () => this.renderZoomInfo()));
    // The rows are rendered anew at each change; their containers listen for them.
    scope.listen(this.tabs, "click", (event) => this.tabClick(event));
    scope.listen(this.tabs, "keydown", (event) => {
      const row = (event.target as HTMLElement)
        .closest?.<HTMLElement>(".tab-label")
        ?.closest<HTMLElement>(".sound-tab");
      if (row) this.tabKey(event, Number(row.dataset.document));
    });
    scope.listen(this.historyList, "click", (event) => {
      const item = (event.target as HTMLElement).closest?.("button")?.closest("li");
      const index = item ? Array.from(this.historyList.children).indexOf(item) : -1;
      if (index >= 0) this.editor.jumpTo(index);
    });
  }

  // Each renderer leaves the page alone when what it shows is unchanged: a
  // write lays the page out again, and an edit reports to several of them.
  renderTitle(): void {
    const doc = this.editor.currentDocument;
    const shown = doc ? JSON.stringify([doc.displayName, doc.dirty]) : "";
    if (doc && shown !== this.titleShown) {
      this.titleShown = shown;
      this.title.textContent = doc.displayName;
      if (doc.dirty) {
        const mark = document.createElement("span");
        mark.className = "dirty";
        mark.textContent = " \u2022";
        this.title.append(mark);
      }
      document.title = `${doc.dirty ? "\u2022 " : ""}${doc.displayName} \u2014 ${productName}`;
    }
    this.renderTabs();
  }

  renderTabs(): void {
    const editor = this.editor;
    const strip = this.tabs;
    const focused = document.activeElement;
    let focusIndex = -1;
    let focusClose = false;
    if (focused instanceof HTMLElement && strip.contains(focused)) {
      const container = focused.closest<HTMLElement>(".sound-tab");
      if (container) {
        focusIndex = Number(container.dataset.document);
        focusClose = focused.classList.contains("close-sound");
      }
    }
    const recording = editor.recording;
    const shown = JSON.stringify([
      recording,
      editor.openDocuments.map((doc) => [doc.displayName, doc.dirty, doc === editor.currentDocument, tabTitle(doc)]),
    ]);
    const same =
      editor.openDocuments.length === this.tabDocuments.length &&
      editor.openDocuments.every((doc, i) => doc === this.tabDocuments[i]);
    if (shown === this.tabsShown && same && strip.childElementCount === this.tabDocuments.length) {
      this.tabsFresh = false;
      editor.comparison.refresh();
      return;
    }
    this.tabsShown = shown;
    this.tabsMoved = true;
    const items = editor.openDocuments.map((doc, index) => {
      const container = document.createElement("div");
      container.className = "sound-tab";
      container.dataset.document = String(index);
      const current = doc === editor.currentDocument;
      container.classList.toggle("selected", current);
      const tab = document.createElement("button");
      tab.type = "button";
      tab.className = "tab-label";
      tab.setAttribute("role", "tab");
      tab.setAttribute("aria-selected", String(current));
      tab.tabIndex = current ? 0 : -1;
      tab.disabled = recording;
      tab.textContent = doc.displayName + (doc.dirty ? " \u2022" : "");
      tab.title = tabTitle(doc);
      const close = document.createElement("button");
      close.type = "button";
      close.className = "close-sound";
      close.textContent = "\u00d7";
      close.setAttribute("aria-label", `Close ${doc.displayName}`);
      close.tabIndex = current ? 0 : -1;
      close.disabled = recording;
      container.append(tab, close);
      return container;
    });
    this.tabsFresh = strip.childElementCount === 0;
    strip.replaceChildren(...items);
    this.tabDocuments = editor.openDocuments.slice();
    if (focusIndex >= 0) {
      const container = items[Math.min(focusIndex, items.length - 1)];
      container?.querySelector<HTMLElement>(focusClose ? ".close-sound" : "[role=tab]")?.focus();
    }
    editor.comparison.refresh();
  }

  /** A row's label makes its document current, its × closes it. */
  private tabClick(event: MouseEvent): void {
    const button = (event.target as HTMLElement).closest?.<HTMLButtonElement>("button");
    const row = button?.closest<HTMLElement>(".sound-tab");
    const doc = row ? this.tabDocuments[Number(row.dataset.document)] : undefined;
    if (!button || button.disabled || !doc) return;
    if (button.classList.contains("close-sound")) {
      event.stopPropagation();
      this.hooks.closeDocument(doc);
    } else if (this.editor.isOpen(doc)) {
      this.editor.activateDocument(doc);
    }
  }

  private tabKey(event: KeyboardEvent, index: number): void {
    const docs = this.editor.openDocuments;
    const count = docs.length;
    let next: number;
    if (event.key === "ArrowLeft") next = (index - 1 + count) % count;
    else if (event.key === "ArrowRight") next = (index + 1) % count;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = count - 1;
    else return;
    event.preventDefault();
    this.editor.activateDocument(docs[next]);
    this.tabs.querySelector<HTMLElement>(`.sound-tab[data-document="${next}"] [role=tab]`)?.focus();
  }

  scrollTabIntoView(): void {
    if (!this.tabsMoved) return;
    this.tabsMoved = false;
    const selected = this.tabs.querySelector<HTMLElement>(".sound-tab.selected");
    // A strip that was empty is at its start, where its first tab shows;
    // measuring it would lay out the page before its first frame.
    if (this.tabsFresh && selected === this.tabs.firstElementChild) return;
    if (selected) revealChild(this.tabs, selected, "x");
  }

  renderSoundInfo(): void {
    const doc = this.editor.doc;
    const sound = doc.sound;
    this.rate.textContent = rateText(sound.sampleRate);
    this.channels.textContent = channelsText(sound.channelCount);
    this.length.textContent = formatTime(sound.duration);
    this.renderPeak();
    this.bitDepth.value = String(doc.bitDepth);
  }

  /**
   * Measures 120 ms after the last call, with the document and selection
   * current then, from the summaries of the sound's blocks: only blocks no
   * sound had before are summarised.
   */
  renderPeak(): void {
    this.cancelPeak?.();
    if (!this.scope) return;
    this.cancelPeak = this.scope.timeout(() => {
      this.cancelPeak = null;
      const editor = this.editor;
      if (!editor.currentDocument) return;
      const [a, b] = editor.selectionOrWhole();
      const level = rangePeak(editor.doc.sound, a, b);
      this.peak.textContent = peakText(level);
      this.peak.title = editor.hasSelection() ? "Loudest sample in the selection" : "Loudest sample in the sound";
    }, peakDelayMs);
  }

  renderLayerList(): void {
    const doc = this.editor.doc;
    const shown = JSON.stringify([doc.layers.map((layer) => [layer.name, layer.enabled]), doc.activeIndex]);
    if (shown !== this.layersShown || this.layer.childElementCount !== doc.layers.length) {
      this.layersShown = shown;
      const options = doc.layers.map((layer, index) => {
        const option = document.createElement("option");
        option.value = String(index);
        option.textContent = layer.enabled ? layer.name : `${layer.name} (muted)`;
        option.selected = index === doc.activeIndex;
        return option;
      });
      this.layer.replaceChildren(...options);
    }
    this.layer.value = String(doc.activeIndex);
    this.layerEnabled.checked = doc.layers[doc.activeIndex].enabled;
  }

  renderSelectionInfo(): void {
    const editor = this.editor;
    const doc = editor.doc;
    const rate = doc.sound.sampleRate;
    const { start, end } = doc.sel;
    const active = document.activeElement;
    const fields: [HTMLInputElement, number][] = [
      [this.selStart, start],
      [this.selEnd, end],
      [this.selLength, end - start],
    ];
    for (const [field, frames] of fields) if (field !== active) field.value = (frames / rate).toFixed(3);
    this.statusSelection.textContent =
      end > start
        ? `Selection ${formatTime(start / rate)} \u2013 ${formatTime(end / rate)} (${formatTime((end - start) / rate)})`
        : `Cursor ${formatTime(start / rate)}`;
    if (!editor.recording && !editor.transport.playing) this.timeReadout.textContent = formatTime(start / rate);
  }

  refreshEnabling(): void {
    const editor = this.editor;
    const recording = editor.recording;
    for (const element of document.querySelectorAll<HTMLButtonElement>("[data-action]")) {
      const enabled = this.hooks.actionEnabled(element.dataset.action ?? "");
      if (enabled !== null) element.disabled = !enabled;
    }
    this.loopButton.setAttribute("aria-pressed", String(editor.loopEnabled));
    const empty = editor.doc.sound.length === 0;
    for (const field of [this.selStart, this.selEnd, this.selLength]) field.disabled = empty || recording;
    for (const control of [this.layer, this.layerEnabled, this.bitDepth, this.zoomSlider]) control.disabled = recording;
  }

  renderZoomInfo(): void {
    const editor = this.editor;
    const view = editor.view;
    // The view's first layout tells its width, and reports `view` then.
    if (!view.laidOut) return;
    const other = editor.comparison.other;
    if (other) editor.comparison.sync?.(view, other);
    this.zoomSlider.value = String(sliderValue(view.spp, view.maxSpp));
    const display = view.displaySound;
    const rate = display ? display.sampleRate : editor.currentDocument ? editor.doc.sound.sampleRate : 44100;
    this.statusZoom.textContent = zoomText((view.width * view.spp) / rate);
  }

  renderHistory(): void {
    const editor = this.editor;
    const history = editor.doc.history;
    const rows = this.historyRows;
    if (
      rows?.doc === editor.doc &&
      rows.index === history.index &&
      rows.states.length === history.states.length &&
      rows.states.every((state, i) => state === history.states[i])
    )
      return;
    this.historyRows = { doc: editor.doc, index: history.index, states: history.states.slice() };
    // A list that was empty is at its top, where its first item shows.
    const fresh = this.historyList.childElementCount === 0;
    let currentItem: HTMLElement | null = null;
    const items = history.states.map((state, index) => {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = state.label;
      if (index === history.index) {
        item.className = "current";
        button.setAttribute("aria-current", "step");
        currentItem = item;
      } else if (index > history.index) {
        item.className = "future";
      }
      item.append(button);
      return item;
    });
    this.historyList.replaceChildren(...items);
    if (!currentItem) return;
    if (!fresh || currentItem !== items[0]) revealChild(this.historyList, currentItem, "y");
    // A step just made or moved to stays in view in the side panel too, which
    // a long list reaches below the fold of; opening or switching tabs leaves
    // the panel where the user put it.
    const shown = { doc: editor.doc, index: history.index, length: history.states.length };
    const last = this.historyShown;
    this.historyShown = shown;
    if (last?.doc !== shown.doc || (last.index === shown.index && last.length === shown.length)) return;
    const panel = this.historyList.closest<HTMLElement>(".panel");
    if (panel) revealChild(panel, currentItem, "y");
  }
}
