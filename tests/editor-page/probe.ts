// Probe of the editor's test build. It reads only what the editor shows (the
// tab strip, the status line, the waveform canvas) and reports it through the
// test program's commands, one line each on its output. The program's
// scenario says what else it does: close the window, make a change and
// answer the exit question, time the waveform's painting (alone, or while an
// agent edits the file), edit the file ten times and undo and redo every
// step, choose the Help
// menu's update check and donation link, or report the first state and
// close (start-up timing).
import { invokeNamed as invoke, pageExtension } from "../../page/shim";
import { quantile } from "../../page/editor/test-support/quantile";
import { updateFeedUrl } from "../../page/editor/update-feed";

interface Scenario {
  name: string;
  tabs: number;
  /** The kinds of control a key is pressed on, in turn. */
  controls: string[];
  /** Where the test serves the update feed, in place of the maker's site. */
  feed: string;
  started: number;
  now: number;
}

interface State {
  tabs: string[];
  current: number;
  status: string;
  painted: boolean;
}

/**
 * When the steps of opening the command line's file ran, on the page's clock
 * (milliseconds): the read command sent and answered (the program reads the
 * file meanwhile), the pieces copied out of the extension (the transfer) with
 * the decoding between them, and the first paint of the opened sound.
 */
const opening = {
  requested: 0,
  answered: 0,
  firstPiece: 0,
  lastPiece: 0,
  copying: 0,
  pieces: 0,
  painting: 0,
  painted: 0,
};

// Installed before the page reads its files: it first subscribes and takes
// the open queue, each a round trip to the program.
function watchOpening(): void {
  const fetched = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const path = String(input instanceof Request ? input.url : input);
    if (opening.requested > 0 || !path.endsWith("/read_sound_file"))
      return fetched(input, init);
    opening.requested = performance.now();
    return fetched(input, init).finally(
      () => (opening.answered = performance.now()),
    );
  };
  const extension = pageExtension();
  if (extension) {
    const { read } = extension;
    extension.read = (token, offset, target) => {
      if (opening.painted > 0) return read(token, offset, target);
      const start = performance.now();
      try {
        return read(token, offset, target);
      } finally {
        const end = performance.now();
        if (opening.pieces++ === 0) opening.firstPiece = start;
        opening.lastPiece = end;
        opening.copying += end - start;
      }
    };
  }
  const hookPaint = (): void => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    const debug = (window as any).__ovrasound;
    if (!debug?.waveform) {
      setTimeout(hookPaint, 5);
      return;
    }
    const view = debug.waveform;
    const paint = view.paint.bind(view);
    view.paint = () => {
      if (opening.painted > 0 || !(debug.sound?.length > 0)) return paint();
      const start = performance.now();
      paint();
      // The drawing carried out, not only queued.
      (document.getElementById("wave") as HTMLCanvasElement)
        .getContext("2d")!
        .getImageData(0, 0, 1, 1);
      opening.painting = start;
      opening.painted = performance.now();
    };
  };
  hookPaint();
}
watchOpening();

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function say(line: string): Promise<unknown> {
  return invoke("probe_say", { line });
}

/**
 * Whether the wave's blue stands in at least half of the canvas's columns;
 * the lanes, ruler and text are grey, and a quiet stretch still shows its
 * line, blended or not.
 */
function wavePainted(): boolean {
  // An empty tab has no wave; its pixels are not read, since reading them
  // every few milliseconds costs the page a large fresh buffer each time
  // while a file opens.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  if (!((window as any).__ovrasound?.sound?.length > 0)) return false;
  const canvas = document.getElementById("wave") as HTMLCanvasElement | null;
  if (!canvas || canvas.width === 0 || canvas.height === 0) return false;
  const { width, height } = canvas;
  const pixels = canvas
    .getContext("2d")!
    .getImageData(0, 0, width, height).data;
  let columns = 0;
  for (let x = 0; x < width; x += 2) {
    for (let y = 0; y < height; y++) {
      const at = (y * width + x) * 4;
      if (pixels[at + 2] > 90 && pixels[at + 2] - pixels[at] > 60) {
        columns++;
        break;
      }
    }
  }
  return columns * 2 >= width / 2;
}

function state(): State {
  const labels = Array.from(
    document.querySelectorAll<HTMLElement>("#sound-tabs [role=tab]"),
  );
  return {
    tabs: labels.map((tab) => tab.textContent ?? ""),
    current: labels.findIndex(
      (tab) => tab.getAttribute("aria-selected") === "true",
    ),
    status: document.getElementById("status-msg")?.textContent ?? "",
    painted: wavePainted(),
  };
}

let last = "";

/** Reports the state when it changed since the last report. */
async function watch(): Promise<State> {
  const now = state();
  const text = JSON.stringify(now);
  if (text !== last) {
    last = text;
    await say(`STATE ${text}`);
  }
  return now;
}

async function until<T>(
  what: string,
  test: () => T | null | undefined | false | Promise<T | false>,
  ms = 60_000,
): Promise<T> {
  const end = performance.now() + ms;
  for (;;) {
    await watch();
    const value = await test();
    if (value) return value;
    if (performance.now() > end)
      throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const settled = (tabs: number) => () => {
  const now = state();
  // "Opening…" lasts until the file is also in the recent list.
  return (
    now.tabs.length === tabs &&
    now.current === tabs - 1 &&
    now.painted &&
    !now.status.startsWith("Opening") &&
    now
  );
};

function discardDialog(): HTMLDialogElement | null {
  const dialog = document.getElementById(
    "discard-dialog",
  ) as HTMLDialogElement | null;
  return dialog?.open ? dialog : null;
}

async function answer(
  value: "cancel" | "discard" | "save",
  ms = 10_000,
): Promise<void> {
  const dialog = await until(
    "the question about unsaved changes",
    discardDialog,
    ms,
  );
  const visible = await invoke<boolean>("probe_window_visible");
  const shown = state().tabs[state().current] ?? "";
  await say(
    `ASKED visible=${visible} shown=${JSON.stringify(shown)} :: ${document.getElementById("discard-message")?.textContent ?? ""}`,
  );
  if (value === "discard") await say("DISCARDING");
  dialog.querySelector<HTMLButtonElement>(`button[value="${value}"]`)!.click();
}

async function closeWithChanges(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  // A change a user makes in the side panel: the layer leaves the mix.
  document.getElementById("audio-layer-enabled")!.click();
  await until("the change", () =>
    state().tabs[scenario.tabs - 1]?.endsWith("\u2022"),
  );
  await say("CHANGED");
  await invoke("probe_close_request");
  await answer("cancel");
  await sleep(500);
  await say(
    `KEPT visible=${await invoke<boolean>("probe_window_visible")} ${JSON.stringify(state().tabs)}`,
  );
  await invoke("probe_close_request");
  await answer("discard");
}

/** What the editor shows of the current sound: the selection text, the length and the History list. */
function shown(): string {
  const text = (id: string) => document.getElementById(id)?.textContent ?? "";
  const steps = Array.from(
    document.querySelectorAll<HTMLElement>("#history-list li"),
  ).map(
    (item) =>
      (item.classList.contains("current") ? "*" : "") +
      (item.textContent ?? ""),
  );
  return JSON.stringify({
    selection: text("status-selection"),
    length: text("info-length"),
    history: steps,
  });
}

// Keys come from outside the window (the test sends them); the probe only reports what they did.
async function keys(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  let reported = "";
  for (;;) {
    const now = shown();
    if (now !== reported) {
      reported = now;
      await say(`SHOWN ${now}`);
    }
    await sleep(30);
  }
}

/** What a user sees of dialogs, tabs and the transport while keys drive them. */
function seen(): string {
  const text = (id: string) => document.getElementById(id)?.textContent ?? "";
  const focused = document.activeElement;
  return JSON.stringify({
    dialog: document.querySelector("dialog[open]")?.id ?? "",
    focus: focused instanceof HTMLElement ? focused.id : "",
    tabs: state().tabs,
    status: text("status-msg"),
    length: text("info-length"),
    history: Array.from(
      document.querySelectorAll<HTMLElement>("#history-list li.current"),
      (item) => item.textContent ?? "",
    ),
    recipe:
      (
        document.getElementById("prepare-recipe") as HTMLTextAreaElement | null
      )?.value.includes('"sample_rate"') ?? false,
    question: discardDialog() ? text("discard-message") : "",
  });
}

/** The dialogs and the transport by keys from outside; the probe reports what the window shows, and the readout while playing. */
async function transport(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  let reported = "";
  let time = "";
  for (;;) {
    const now = seen();
    if (now !== reported) {
      reported = now;
      await say(`SEEN ${now}`);
    }
    const playing =
      document.getElementById("play-btn")?.classList.contains("playing") ??
      false;
    const readout = `${document.getElementById("time-readout")?.textContent ?? ""} playing=${playing}`;
    if (readout !== time) {
      time = readout;
      await say(`TIME ${readout}`);
    }
    await sleep(30);
  }
}

/** The control of each kind a user may have clicked before pressing a key. */
function focusControl(kind: string): HTMLElement {
  const byId = (id: string) => document.getElementById(id)!;
  switch (kind) {
    case "button":
      return byId("loop-btn");
    case "to-start":
      return document.querySelector<HTMLElement>(
        '#toolstrip [data-action="to-start"]',
      )!;
    case "tab":
      return document.querySelector<HTMLElement>(
        "#sound-tabs .sound-tab.selected [role=tab]",
      )!;
    case "menu-item": {
      // The Effect menu opened by a click, its Reverse item reached by the keys.
      const menu = document.querySelector<HTMLElement>(
        '.menu-btn[data-mnemonic="c"]',
      )!;
      menu.click();
      return document.querySelector<HTMLElement>(
        '.dropdown [data-action="reverse"]',
      )!;
    }
    case "slider":
      return byId("volume");
    case "select":
      return byId("bit-depth");
    case "checkbox":
      return byId("audio-layer-enabled");
    case "number":
      return byId("sel-start");
    default:
      return byId("wave");
  }
}

/** What a key may have changed: playback, the sound's history, the selection, the control's own state. */
function facts(control: HTMLElement) {
  const debug = debugGlobal();
  const own =
    control instanceof HTMLInputElement
      ? `${control.value} ${control.checked}`
      : control instanceof HTMLSelectElement
        ? control.value
        : `${control.getAttribute("aria-pressed")} ${control.getAttribute("aria-selected")}`;
  return {
    playing:
      document.getElementById("play-btn")?.classList.contains("playing") ??
      false,
    // The undo steps up to the current one: what was undone is left out.
    steps: (
      debug.history.states.slice(0, debug.history.index + 1) as {
        label: string;
      }[]
    ).map((state) => state.label),
    sel: JSON.stringify(debug.sel),
    own,
  };
}

/**
 * Each kind of control in turn is focused as a click leaves it; the test
 * presses one key from outside the window, and the probe reports what the
 * key changed: "played", "step <label>" for a new undo step, "selection",
 * "control" for the control's own state.
 */
async function controlKeys(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  const debug = debugGlobal();
  const rate = debug.sound.sampleRate as number;
  let keyups = 0;
  let keydowns = 0;
  window.addEventListener("keydown", () => keydowns++, { capture: true });
  window.addEventListener("keyup", () => keyups++, { capture: true });
  for (const [index, kind] of scenario.controls.entries()) {
    await debug.call("stop");
    document.body.click(); // closes any menu, as a click elsewhere does
    debug.select(Math.round(rate * 0.5), Math.round(rate * 2.5));
    await sleep(100);
    const control = focusControl(kind);
    control.focus();
    const before = facts(control);
    const downs = keydowns;
    const ups = keyups;
    // Where the control is in the window, so the test can look below it for a list it opens.
    const box = control.getBoundingClientRect();
    const place = [box.left, box.bottom, box.width].map(Math.round).join(",");
    await say(
      `READY ${index} ${kind} focus=${document.activeElement === control} at=${place}`,
    );
    await until(`the key of case ${index}`, () => keydowns > downs, 30_000);
    // A select's own list takes the key's release; playback may take a
    // while to start on a busy machine, so a change is waited for.
    const end = performance.now() + 1500;
    while (keyups === ups && performance.now() < end) await sleep(20);
    const still = JSON.stringify(before);
    const settle = performance.now() + 3000;
    while (
      JSON.stringify(facts(control)) === still &&
      performance.now() < settle
    )
      await sleep(50);
    await sleep(300);
    const after = facts(control);
    const changed: string[] = [];
    if (after.playing && !before.playing) changed.push("played");
    for (const label of after.steps.slice(before.steps.length))
      changed.push(`step ${label}`);
    if (after.steps.length === before.steps.length && after.sel !== before.sel)
      changed.push("selection");
    if (after.own !== before.own) changed.push("control");
    await say(`RESULT ${index} ${JSON.stringify(changed)}`);
    // Back to where the case began, so each case starts alike.
    for (let i = before.steps.length; i < after.steps.length; i++)
      await debug.call("undo");
    if (
      document.getElementById("loop-btn")?.getAttribute("aria-pressed") ===
      "true"
    )
      await debug.call("loop");
  }
  await debug.call("stop");
}

/**
 * Reports every focus an item of a menu takes, whether it is drawn
 * highlighted, and its place among the menu's items.
 */
function menuFocus(): void {
  document.addEventListener("focusin", (event) => {
    const item = event.target as HTMLElement;
    const menu = item.closest?.<HTMLElement>(".menu");
    if (!menu || !item.closest(".dropdown") || item.closest(".recent-panel"))
      return;
    const items = Array.from(
      menu.querySelectorAll<HTMLElement>(".dropdown button"),
    ).filter(
      (b) =>
        !b.closest(".recent-panel") &&
        !(b as HTMLButtonElement).disabled &&
        !b.hidden,
    );
    const background = getComputedStyle(item).backgroundColor;
    void say(
      `MENUFOCUS ${JSON.stringify({
        menu: menu.querySelector(".menu-btn")?.textContent ?? "",
        index: items.indexOf(item),
        count: items.length,
        lit: background !== "rgba(0, 0, 0, 0)" && background !== "transparent",
      })}`,
    );
  });
}

const click = (selector: string) =>
  document.querySelector<HTMLElement>(selector)!.click();
const windowTitle = () => invoke<string>("probe_window_title");
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const debugGlobal = () => (window as any).__ovrasound;

interface UploadWatch {
  /** Pieces written through the page's extension, and uploads it finished. */
  pieces: number;
  finished: number;
  /** When the first upload began and the last one was in place. */
  began: number;
  placed: number;
  /** Time spent in the extension's copies, and from the last finish until in place. */
  writing: number;
  finishing: number;
}

const NO_UPLOADS: Readonly<UploadWatch> = {
  pieces: 0,
  finished: 0,
  began: 0,
  placed: 0,
  writing: 0,
  finishing: 0,
};

// Counts what a save hands to the page's extension, and when.
function watchExtensionUploads(): UploadWatch {
  const watch: UploadWatch = { ...NO_UPLOADS };
  const extension = pageExtension();
  if (!extension) return watch;
  const { beginUpload, writeUpload, finishUpload } = extension;
  extension.beginUpload = (id, total) => {
    if (watch.began === 0) watch.began = performance.now();
    beginUpload(id, total);
  };
  extension.writeUpload = (id, offset, bytes) => {
    watch.pieces++;
    const start = performance.now();
    writeUpload(id, offset, bytes);
    watch.writing += performance.now() - start;
  };
  extension.finishUpload = (id, done) => {
    const start = performance.now();
    finishUpload(id, (failure) => {
      watch.finished++;
      watch.placed = performance.now();
      watch.finishing = watch.placed - start;
      done(failure);
    });
  };
  return watch;
}

/** Reverse the opened file, Save it in place, and report the window's title before and after. */
async function saveInPlace(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  click('[data-action="reverse"]');
  const dirty = await until(
    "the change",
    () => state().tabs[scenario.tabs - 1]?.endsWith("\u2022") && state(),
  );
  await until("the dirty title", async () =>
    (await windowTitle()).startsWith("\u2022 "),
  );
  await say(`TITLE ${await windowTitle()}`);
  const uploads = watchExtensionUploads();
  click('[data-action="save"]');
  await until(
    "the save",
    () =>
      state().status.startsWith("Saved ") &&
      !state().tabs.some((tab) => tab.endsWith("\u2022")),
  );
  await say(
    `SAVED ${state().status} ${JSON.stringify(dirty.tabs)} -> ${JSON.stringify(state().tabs)}`,
  );
  await say(
    `UPLOADS ${uploads.finished} through the extension in ${uploads.pieces} pieces`,
  );
  for (let i = 0; i < 40 && (await windowTitle()).startsWith("\u2022"); i++)
    await sleep(50);
  await say(`TITLE ${await windowTitle()}`);
  await invoke("probe_close_request");
}

/**
 * Reverse the opened file and leave it unsaved; the test then signals the
 * program's whole process group, and the exit question is answered with Save.
 */
async function saveOnSignal(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  click('[data-action="reverse"]');
  await until("the change", () =>
    state().tabs[scenario.tabs - 1]?.endsWith("\u2022"),
  );
  await say("CHANGED");
  await answer("save", 60_000);
}

/** Lists File ▸ Recent and reopens its first entry. */
async function reopenRecent(): Promise<void> {
  await until("the first tab", () => state().tabs.length === 1 && state());
  click(".menu-btn");
  const entries = () =>
    Array.from(document.querySelectorAll<HTMLElement>("#recent-list button"));
  await until("the recent list", () => entries().length > 0, 10_000);
  await say(
    `RECENT ${JSON.stringify(entries().map((entry) => [entry.querySelector(".recent-name")?.textContent, entry.title]))}`,
  );
  document.getElementById("recent-submenu")!.classList.add("open");
  entries()[0].click();
  await until(
    "the reopened file",
    () =>
      state().tabs.length === 2 &&
      state().painted &&
      !state().status.startsWith("Opening"),
  );
  const doc = debugGlobal().doc;
  await say(
    `REOPENED ${state().status} :: handle=${JSON.stringify(doc.handle)} dirty=${doc.dirty}`,
  );
  await invoke("probe_close_request");
}

/** Both tabs changed: Discard then Cancel keeps the window; Discard on both lets it close. */
async function exitTwoDirty(scenario: Scenario): Promise<void> {
  await until("the files' waveforms", settled(scenario.tabs));
  for (const index of [1, 2]) {
    debugGlobal().activate(index);
    click('[data-action="reverse"]');
  }
  await until(
    "both changes",
    () => state().tabs.filter((tab) => tab.endsWith("\u2022")).length === 2,
  );
  await invoke("probe_close_request");
  await answer("discard");
  await answer("cancel");
  await sleep(500);
  await say(
    `KEPT visible=${await invoke<boolean>("probe_window_visible")} ${JSON.stringify(state().tabs)}`,
  );
  await invoke("probe_close_request");
  await answer("discard");
  await answer("discard");
}

/**
 * Reports every text the status line is given from now on, in order, and
 * each fade of one; a message shown after a held failure is reported on its
 * own as AFTER, and its leaving the line again not at all. Each change is
 * read from its own record: several can come between two callbacks.
 */
function reportStatus(): void {
  const status = document.getElementById("status-msg")!;
  let told = Promise.resolve<unknown>(null);
  new MutationObserver((changes) => {
    for (const change of changes) {
      const added = Array.from(change.addedNodes);
      const after = added.find(
        (node): node is HTMLElement =>
          node instanceof HTMLElement &&
          node.classList.contains("after-failure"),
      );
      let line: string | null = null;
      if (change.type === "attributes") {
        if (change.target === status && status.classList.contains("fade"))
          line = `FADED ${status.textContent ?? ""}`;
      } else if (after) {
        line = `AFTER ${(after.textContent ?? "").trimStart()}`;
      } else if (added.length > 0 && change.target === status) {
        line = `STATUS ${added.map((node) => node.textContent ?? "").join("")}`;
      }
      if (line !== null) {
        const said = line;
        told = told.then(() => say(said));
      }
    }
  }).observe(status, {
    childList: true,
    characterData: true,
    subtree: true,
    attributeFilter: ["class"],
  });
}

/** A chooser of the side panel set as a user sets it. */
function choose(id: string, value: string): void {
  const select = document.getElementById(id) as HTMLSelectElement;
  select.value = value;
  select.dispatchEvent(new Event("change"));
}

/** What the current document holds beyond its tab: its layers, the active one and the WAV format. */
function holds(): string {
  const doc = debugGlobal().doc;
  return JSON.stringify({
    layers: doc.layers.map((layer: { name: string }) => layer.name),
    active: doc.activeIndex,
    bits: doc.bitDepth,
    handle: doc.handle?.name ?? null,
  });
}

/**
 * File work through the program's own dialogs, which the test answers: a
 * layer added to the opened WAV, Save (a project is asked for), Export WAV of
 * the changed project, then File ▸ Open of the project and another file.
 */
async function fileDialogs(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  const status = () => state().status;
  click('[data-action="add-audio-layer"]');
  await say("ASK layer");
  await until("the second layer", () => debugGlobal().doc.layers.length === 2);
  choose("bit-depth", "24");
  await say(`LAYERED ${holds()}`);
  click('[data-action="save"]');
  await say("ASK save");
  await until("the save", () => status().startsWith("Saved "), 120_000);
  await say(`SAVED ${status()} ${JSON.stringify(state().tabs)} ${holds()}`);
  click('[data-action="reverse"]');
  await until("the change", () => state().tabs.at(-1)?.endsWith("\u2022"));
  click('[data-action="export-wav"]');
  await say("ASK export");
  await until("the export", () => status().startsWith("Exported "), 120_000);
  await say(`EXPORTED ${status()} ${JSON.stringify(state().tabs)} ${holds()}`);
  click('[data-action="open"]');
  await say("ASK open");
  await until(
    "the opened files",
    () =>
      state().tabs.length === scenario.tabs + 2 &&
      status().startsWith("Opened ") &&
      state().painted,
    120_000,
  );
  const reference = debugGlobal().documents.indexOf(
    debugGlobal().comparison.reference,
  );
  const opened = state();
  await say(
    `OPENED ${JSON.stringify(opened.tabs)} reference=${reference} current=${opened.current} ${holds()}`,
  );
}

/**
 * Save As and Export of three tabs, each dialog answered by the test with a
 * bare file name, so the file lands where the dialog started: the untitled
 * tab first, the opened file's tab, then a new tab.
 */
async function saveFolders(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs));
  // The status names the file written, whatever the typed name became.
  const step = async (action: string, ask: string, done: string) => {
    const before = state().status;
    click(`[data-action="${action}"]`);
    await say(`ASK ${ask}`);
    const status = await until(
      done,
      () =>
        state().status.startsWith(done) &&
        state().status !== before &&
        state().status,
      120_000,
    );
    await say(`DONE ${status}`);
  };
  click('.sound-tab[data-document="0"] .tab-label');
  await step("save-as", "untitled", "Saved ");
  click('.sound-tab[data-document="1"] .tab-label');
  await step("export-wav", "opened", "Exported ");
  click('[data-action="new"]');
  await step("save-as", "new", "Saved ");
}

/**
 * Drops come from another program (the test drags files onto the window):
 * reports what the window shows of them, whether the stage is marked as a
 * drop target, the current tab's handle and the page's address.
 */
async function drops(): Promise<void> {
  const stage = document.getElementById("stage")!;
  let reported = "";
  for (;;) {
    const { tabs, status } = state();
    const now = JSON.stringify({
      tabs,
      status,
      target: stage.classList.contains("drop-target"),
      handle: debugGlobal().doc.handle ?? null,
      page: location.href,
    });
    if (now !== reported) {
      reported = now;
      await say(`DROPS ${now}`);
    }
    await sleep(30);
  }
}

/** Times Save in place of a changed file, three times: from the click until the status says it was saved. */
async function saveBench(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs), 900_000);
  debugGlobal().select(0, 1000);
  click('[data-action="silence-selection"]');
  await until(
    "the change",
    () => state().tabs[scenario.tabs - 1]?.endsWith("\u2022"),
    600_000,
  );
  const status = document.getElementById("status-msg")!;
  // Where a save's time goes, from the requests it makes: until the first
  // request the page encodes, the uploads move the bytes, the write command
  // writes and renames.
  const seen: { path: string; start: number; end: number }[] = [];
  const plainFetch = window.fetch;
  window.fetch = async (input, init) => {
    const path = String(input instanceof Request ? input.url : input);
    const entry = { path, start: performance.now(), end: 0 };
    seen.push(entry);
    try {
      return await plainFetch(input, init);
    } finally {
      entry.end = performance.now();
    }
  };
  const watch = watchExtensionUploads();
  for (let i = 0; i < 3; i++) {
    status.textContent = "";
    seen.length = 0;
    Object.assign(watch, NO_UPLOADS);
    // The first message after the click and the save's busy status: "Saved …" or the failure.
    const saved = new Promise<number>((resolve, reject) => {
      const observer = new MutationObserver(() => {
        const text = status.textContent ?? "";
        if (
          text === "" ||
          (text.startsWith("Saving ") && text.endsWith("\u2026"))
        )
          return;
        observer.disconnect();
        if (text.startsWith("Saved ")) resolve(performance.now());
        else reject(new Error(text));
      });
      observer.observe(status, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    const t0 = performance.now();
    click('[data-action="save"]');
    const t1 = await saved;
    await say(`BENCH save ${(t1 - t0).toFixed(0)}`);
    const uploads = seen.filter((e) => e.path.includes("/__upload/"));
    const write = seen.find((e) => e.path.endsWith("/__cmd/write_sound_file"));
    const ms = (v: number) => v.toFixed(0);
    const tail = write
      ? `write ${ms(write.end - write.start)} after ${ms(t1 - write.end)}`
      : "";
    if (watch.finished > 0 && write) {
      await say(
        `STAGES encode ${ms(watch.began - t0)} upload ${ms(watch.placed - watch.began)} ` +
          `(${watch.pieces} pieces through the extension: copies ${ms(watch.writing)}, ` +
          `sent and mapped ${ms(watch.finishing)}) ${tail}`,
      );
    } else if (write) {
      const first = uploads[0] ?? write;
      const moved =
        uploads.length > 0
          ? Math.max(...uploads.map((e) => e.end)) - first.start
          : 0;
      await say(
        `STAGES encode ${ms(first.start - t0)} upload ${ms(moved)} (${uploads.length} slices) ${tail}`,
      );
    }
    await sleep(500);
  }
  await invoke("probe_close_request");
}

/**
 * Waits for the file's waveform and reports the milliseconds since the
 * program started, and where they went.
 */
async function reportOpened(scenario: Scenario): Promise<void> {
  await until("the file's waveform", settled(scenario.tabs), 600_000);
  const shown = await invoke<Scenario>("probe_scenario");
  await say(`BENCH opened ${((shown.now - shown.started) / 1000).toFixed(0)}`);
  const o = opening;
  if (o.painted === 0 || o.pieces === 0) return;
  // The program's clock counts microseconds of real time.
  const sinceStart = (at: number) =>
    performance.timeOrigin + at - shown.started / 1000;
  const ms = (v: number) => v.toFixed(0);
  // The page's own start: its navigation began, and its document was parsed and its scripts run.
  const navigation = performance.getEntriesByType("navigation")[0] as
    PerformanceNavigationTiming | undefined;
  const parsed = navigation?.domContentLoadedEventEnd ?? 0;
  await say(
    `BENCH stages program ${ms(sinceStart(0))} page ${ms(parsed)} ` +
      `start ${ms(o.requested - parsed)} read ${ms(o.answered - o.requested)} ` +
      `handed ${ms(o.firstPiece - o.answered)} transfer ${ms(o.copying)} ` +
      `decode ${ms(o.lastPiece - o.firstPiece - o.copying)} document ${ms(o.painting - o.lastPiece)} ` +
      `paint ${ms(o.painted - o.painting)} seen ${ms(shown.now / 1000 - performance.timeOrigin - o.painted)} ` +
      `pieces ${o.pieces}`,
  );
}

// The same steps as the browser bench: a view change, a forced layout, a
// complete paint and the canvas's drawing carried out.
async function bench(scenario: Scenario): Promise<void> {
  await reportOpened(scenario);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const debug = (window as any).__ovrasound;
  const stage = document.getElementById("stage")!;
  const canvas = document.getElementById("wave") as HTMLCanvasElement;
  const ctx = canvas.getContext("2d")!;
  await say(
    `BENCH canvas ${canvas.width}x${canvas.height} ratio ${devicePixelRatio}`,
  );
  // Wait for the opened file's own summary, so the sound is wholly ready.
  await until(
    "the block summary",
    () => document.getElementById("info-peak")!.textContent !== "\u2014",
    600_000,
  );
  // The editor's own memory with the hour open, before the probe's copy below.
  const memory = await invoke<{
    rss_kib: number;
    peak_kib: number;
    huge_kib: number;
  }>("probe_web_memory");
  await say(
    `BENCH web-memory ${memory.peak_kib} ${memory.rss_kib} ${memory.huge_kib}`,
  );
  // Fresh copies of the decoded channels, so no summary of the opened file is reused.
  const opened = debug.sound;
  const sound = new debug.Sound(
    opened.sampleRate,
    Array.from({ length: opened.channelCount }, (_, c) =>
      opened.read(c, 0, opened.length),
    ),
  );
  const t0 = performance.now();
  debug.load(sound, { name: "hour" });
  void stage.scrollWidth;
  debug.waveform.paint();
  ctx.getImageData(0, 0, 1, 1);
  const loaded = performance.now();
  await say(`BENCH first ${(loaded - t0).toFixed(2)}`);
  await until(
    "the block summary",
    () => document.getElementById("info-peak")!.textContent !== "\u2014",
    600_000,
  );
  await say(`BENCH summary ${(performance.now() - loaded).toFixed(0)}`);

  const view = debug.waveform;
  const step = (change: () => void): number => {
    const start = performance.now();
    change();
    void stage.scrollWidth;
    view.paint();
    ctx.getImageData(0, 0, 1, 1);
    return performance.now() - start;
  };
  const once = () => {
    const full: number[] = [];
    for (let i = 0; i < 50; i++) full.push(step(() => view.draw()));
    const zoom: number[] = [];
    let seed = 7;
    for (let i = 0; i < 50; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      const x = 100 + (seed % Math.max(1, view.width - 200));
      zoom.push(step(() => view.zoomBy(i < 25 ? 1.7 : 1 / 1.7, x)));
    }
    const scroll = (spp: number): number[] => {
      view.zoom(spp);
      view.scrollTo(sound.sampleRate * 1800);
      const times: number[] = [];
      for (let i = 0; i < 50; i++)
        times.push(step(() => view.scrollTo(view.viewStart + 120 * view.spp)));
      return times;
    };
    return {
      full,
      zoom,
      blocks: scroll(4096),
      samples: scroll(100),
      line: scroll(1.5),
    };
  };
  const series: ReturnType<typeof once>[] = [];
  for (let r = 0; r < 3; r++) {
    view.fit();
    series.push(once());
    await sleep(0);
  }
  for (const key of ["full", "zoom", "blocks", "samples", "line"] as const) {
    // Of the series, the one with the lowest p95: another program's burst can catch one.
    const best = series
      .map((s) => s[key])
      .sort((a, b) => quantile(a, 0.95) - quantile(b, 0.95))[0];
    await say(
      `BENCH ${key} ${quantile(best, 0.5).toFixed(2)} ${quantile(best, 0.95).toFixed(2)}`,
    );
  }
  await say("BENCH done");
  await invoke("probe_close_request");
}

/** FNV-1a of the bits of every sample in frames from … to − 1 of each channel, with the sound's shape. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function rangeHash(sound: any, from: number, to: number): string {
  const a = Math.max(0, Math.min(from, sound.length));
  const b = Math.max(a, Math.min(to, sound.length));
  const part = sound.slice(a, b);
  let hash = 0x811c9dc5;
  for (let c = 0; c < part.channelCount; c++) {
    const bits = new Uint32Array(
      Float32Array.from(part.channels[c] as Float32Array).buffer,
    );
    for (let i = 0; i < bits.length; i++)
      hash = Math.imul(hash ^ bits[i], 0x01000193) >>> 0;
  }
  return `${sound.length}x${sound.channelCount}:${hash.toString(16)}`;
}

/**
 * Ten edits of the opened file through the editor's actions (the dialog for
 * Amplify), each timed to the next frame after it; then all ten undone and
 * redone, each state compared with the one it returns to over a few hashed
 * ranges (every edit's edges, its middle, the sound's two ends).
 */
async function editHour(scenario: Scenario): Promise<void> {
  await reportOpened(scenario);
  await until(
    "the block summary",
    () => document.getElementById("info-peak")!.textContent !== "\u2014",
    600_000,
  );
  await say("BENCH phase opened");
  const debug = debugGlobal();
  const rate = debug.sound.sampleRate as number;
  // Seconds; a negative start counts from the end.
  const steps = [
    { what: "amplify a minute -3 dB", action: "amplify", from: 300, to: 360 },
    { what: "cut a minute", action: "cut", from: 600, to: 660 },
    { what: "paste it elsewhere", action: "paste", from: 2400, to: 2400 },
    { what: "delete a minute", action: "delete", from: 1200, to: 1260 },
    { what: "fade in", action: "fade-in", from: 0, to: 30 },
    {
      what: "silence half a minute",
      action: "silence-selection",
      from: 1500,
      to: 1530,
    },
    { what: "reverse ten seconds", action: "reverse", from: 900, to: 910 },
    { what: "normalize a minute", action: "normalize", from: 1800, to: 1860 },
    { what: "paste it again", action: "paste", from: 3000, to: 3000 },
    { what: "fade out the last minute", action: "fade-out", from: -60, to: 0 },
  ];
  const span = (step: (typeof steps)[number], length: number) =>
    step.from < 0
      ? [length + step.from * rate, length + step.to * rate]
      : [step.from * rate, step.to * rate];
  const edges = [0, debug.sound.length];
  for (const step of steps) {
    const [a, b] = span(step, debug.sound.length);
    edges.push(a, b, Math.round((a + b) / 2));
  }
  const half = Math.round(rate / 20);
  const hashes = () =>
    edges.map((at) => rangeHash(debug.sound, at - half, at + half)).join(" ");
  const repainted = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => setTimeout(resolve, 0)),
    );

  const states = [hashes()];
  for (const [i, step] of steps.entries()) {
    const [a, b] = span(step, debug.sound.length);
    debug.select(a, b);
    const before = debug.sound;
    const t0 = performance.now();
    if (step.action === "amplify") {
      const done = debug.call("amplify");
      await until(
        "the Amplify dialog",
        () =>
          (document.getElementById("amplify-dialog") as HTMLDialogElement).open,
      );
      (document.getElementById("amplify-db") as HTMLInputElement).value = "-3";
      click("#amplify-ok");
      await done;
    } else {
      await debug.call(step.action);
    }
    await repainted();
    const ms = performance.now() - t0;
    if (debug.sound === before)
      throw new Error(`step ${i + 1} (${step.what}) changed nothing`);
    states.push(hashes());
    await say(`BENCH step ${i + 1} ${ms.toFixed(0)} ${step.what}`);
  }
  await say("BENCH phase edited");
  const mismatches: string[] = [];
  const back = async (way: "undo" | "redo", to: number): Promise<boolean> => {
    const can =
      way === "undo" ? debug.history.canUndo() : debug.history.canRedo();
    if (!can) {
      await say(
        `BENCH fault ${way} had nothing to take ${way === "undo" ? "back" : "again"} toward state ${to} ` +
          `(status: "${document.getElementById("status-msg")?.textContent ?? ""}")`,
      );
      return false;
    }
    const t0 = performance.now();
    await debug.call(way);
    await repainted();
    const ms = performance.now() - t0;
    const exact = hashes() === states[to];
    if (!exact) mismatches.push(`${way} to state ${to}`);
    await say(
      `BENCH ${way} ${to} ${ms.toFixed(0)} ${exact ? "exact" : "DIFFERENT"}`,
    );
    return true;
  };
  let whole = true;
  for (let to = steps.length - 1; to >= 0 && whole; to--)
    whole = await back("undo", to);
  await say("BENCH phase undone");
  for (let to = 1; to <= steps.length && whole; to++)
    whole = await back("redo", to);
  await say("BENCH phase redone");
  await say(
    `BENCH verdict ${whole && mismatches.length === 0 ? "all ten steps undo and redo sample-exact" : `NOT EXACT: ${whole ? mismatches.join(", ") : "undo lost steps"}`}`,
  );
  await say("BENCH done");
}

/**
 * Help ▸ Check for Updates, then Tip Fenmark a coffee twice: the test's feed
 * server answers the first request with a donation page and the second with
 * a feed the page must refuse.
 */
async function updates(scenario: Scenario): Promise<void> {
  const realFetch = window.fetch.bind(window);
  let fetched = 0;
  window.fetch = async (input, init) => {
    if (String(input) !== updateFeedUrl) return realFetch(input, init);
    await say(
      `FETCH ${JSON.stringify(init ?? {}, ["cache", "credentials", "redirect"])}`,
    );
    try {
      return await realFetch(scenario.feed, init);
    } finally {
      fetched++;
    }
  };
  const status = () => document.getElementById("status-msg")?.textContent ?? "";
  const dialog = document.getElementById("updates-dialog") as HTMLDialogElement;
  click('[data-action="check-updates"]');
  await until(
    "the update check",
    () => dialog.open && dialog.getAttribute("aria-busy") === "false",
    20_000,
  );
  await say(
    `UPDATES ${document.getElementById("updates-status")?.textContent} :: ${document.getElementById("updates-current")?.textContent}`,
  );
  click("#updates-close");
  await until("the closed dialog", () => !dialog.open, 5_000);

  click('[data-action="tip-fenmark"]');
  await until("the feed", () => fetched === 1, 20_000);
  // The browser is the test's; give the program a moment to hand the address over.
  await sleep(1000);
  await say(`TIPPED ${status()}`);
  click('[data-action="tip-fenmark"]');
  await until("the refusal", () => fetched === 2 && status() !== "", 20_000);
  await say(`TIPPED ${status()}`);
  await invoke("probe_close_request");
}

async function run(): Promise<void> {
  const scenario = await invoke<Scenario>("probe_scenario");
  try {
    if (scenario.name === "open") {
      // "Opening…" may fade on a busy machine before the last file is in.
      await until(
        "the files' waveforms",
        () => settled(scenario.tabs)() && state().status.startsWith("Opened"),
      );
      await say("SETTLED");
      await invoke("probe_close_request");
    } else if (scenario.name === "changes") {
      await closeWithChanges(scenario);
    } else if (scenario.name === "save") {
      await saveInPlace(scenario);
    } else if (scenario.name === "signal") {
      await saveOnSignal(scenario);
    } else if (scenario.name === "recent") {
      await reopenRecent();
    } else if (scenario.name === "exit-two") {
      await exitTwoDirty(scenario);
    } else if (scenario.name === "status") {
      reportStatus();
    } else if (scenario.name === "file-dialogs") {
      await fileDialogs(scenario);
    } else if (scenario.name === "save-folders") {
      await saveFolders(scenario);
    } else if (scenario.name === "save-bench") {
      await saveBench(scenario);
    } else if (scenario.name === "startup") {
      await watch();
      await invoke("probe_close_request");
    } else if (scenario.name === "bench") {
      await bench(scenario);
    } else if (scenario.name === "edit-hour") {
      await editHour(scenario);
    } else if (scenario.name === "edit-bench") {
      // An agent edits meanwhile; the bench ends the program.
      await reportOpened(scenario);
    } else if (scenario.name === "keys") {
      await keys(scenario);
    } else if (scenario.name === "transport") {
      await transport(scenario);
    } else if (scenario.name === "control-keys") {
      await controlKeys(scenario);
    } else if (scenario.name === "menu-focus") {
      menuFocus();
    } else if (scenario.name === "drop") {
      await drops();
    } else if (scenario.name === "updates") {
      await updates(scenario);
    }
    for (;;) {
      await watch();
      await sleep(100);
    }
  } catch (error) {
    await say(
      `PROBLEM ${error instanceof Error ? error.message : String(error)}`,
    );
  }
}

void run();
