// What the page does once at load, in order, and how it ends.

import { Sound } from "../engine/sound";
import { encodeWav } from "../engine/wav";
import { native } from "../page-commands";
import { invoke, isDesktop } from "../shim";
import { countHeldSamples, roomFor, setSampleBudgetBytes } from "../engine/budget";
import { decodeAudio, type DecodedAudio } from "./audio";
import { createEditor, type Editor } from "./controller";
import { afterFirstPaint, anyDialogOpen, byId } from "./dom";
import { fileService } from "./file-service";
import { installExitHook } from "./exit";
import {
  applyMnemonic,
  closeMenus,
  openMenu,
  setupDialogMnemonics,
  setupMenuKeyboard,
  setupMenuPointer,
} from "./menus";
import { handleEditorKey } from "./keyboard";
import { setupTooltips } from "./tooltip";
import { ActionRegistry, wireActions, type ActionHandler, type RunAction } from "./actions";
import { editorActions } from "./editor-actions";
import { Scope } from "./scope";
import { wireControls } from "./controls";
import { StatusBar, failureMessage } from "./status";
import { createLongWork } from "./busy";
import { keepBlockReserve } from "./block-reserve";
import { PageUi } from "./ui";
import { WaveformView } from "./waveform";
import { Workflow, discardDialog } from "./workflow";
import { appRevision, appVersion, buildInfoText, productName, versionText } from "./version";
import { makeUpdateDialog } from "./update-dialog";
import { makeDonationLink } from "./donation-link";
import { addRecentFile, listRecentFiles } from "./recent";
import { recentListRenderer, setupRecentSubmenu } from "./recent-menu";
import { installFileDrop } from "./drop";
import type { SoundDocument } from "./document";
import { editorHost } from "./automation/host";
import { installAutomation } from "./automation/install";
import { Player } from "../engine/player";
import { Recorder } from "../engine/recorder";
import { Comparison, comparisonHost, domComparisonPanes } from "./comparison";
import { Transport, domTransportDisplay, transportActions } from "./transport";
import { dialogActions } from "./dialogs";

export interface Page {
  editor: Editor;
  workflow: Workflow;
  actions: ActionRegistry;
  runAction: RunAction;
  requestExit: () => Promise<void>;
  /** Owns every listener and view of the page. */
  scope: Scope;
}

/** How long after the first paint the media devices are first asked for. */
const INPUT_LISTING_DELAY_MS = 500;

function showDialog(id: string): void {
  byId<HTMLDialogElement>(id).showModal();
}

/** Takes the desktop program's figure for the sample budget; a browser keeps its own. */
async function loadSampleBudget(): Promise<void> {
  if (!isDesktop()) return;
  setSampleBudgetBytes((await native.sample_budget<{ budget: number }>()).budget);
}

/** A file's sound, held to the room the sample budget leaves. */
function decodeWithinBudget(bytes: Uint8Array, name: string): Promise<DecodedAudio> {
  return decodeAudio(bytes, roomFor(name));
}

/** Bytes of samples the open tabs hold now. */
function heldSampleBytes(documents: readonly SoundDocument[]): number {
  let held = 0;
  for (const doc of documents) for (const { sound } of doc.layers) held += sound.length * sound.channelCount * 4;
  return held;
}

/** The controller with its views: the waveform, the comparison, the transport and the status line. */
function createEditorParts(scope: Scope) {
  const view = new WaveformView({
    stage: byId("stage"),
    spacer: byId("wave-spacer"),
    canvas: byId<HTMLCanvasElement>("wave"),
    scope: scope.child(),
  });
  const statusBar = new StatusBar(byId("status-msg"), scope, window);
  const setStatus = statusBar.show;
  const reportFailure = (text: string): void => setStatus(text, { failure: true });
  const player = new Player();
  const {
    editor,
    links: { comparison, transport },
  } = createEditor(
    view,
    { pickSoundToImport: () => fileService().pickSoundToImport(), decodeAudio: decodeWithinBudget },
    setStatus,
    (editor) => {
      // The reference sound under the edited one, on a second view of its own.
      const comparison = new Comparison(
        comparisonHost(editor),
        view,
        new WaveformView({
          stage: byId("compare-stage"),
          spacer: byId("compare-spacer"),
          canvas: byId<HTMLCanvasElement>("compare-wave"),
          interactive: false,
          scope: scope.child(),
        }),
        domComparisonPanes(),
      );
      // Play, pause, loop and record.
      const transport = new Transport(editor, {
        player,
        source: comparison,
        display: domTransportDisplay(),
        createRecorder: (onData) => new Recorder(onData),
        scope,
      });
      return { comparison, transport };
    },
    () =>
      createLongWork({
        progress: (text) => statusBar.progress(text),
        root: document.body,
      }),
    (text) => statusBar.progress(text),
  );
  return { editor, comparison, transport, player, setStatus, reportFailure };
}

/** Menus: opening one refreshes the enabling and the Recent list first. */
function setupMenus(editor: Editor, ui: PageUi, workflow: Workflow, scope: Scope): void {
  const renderRecentList = recentListRenderer(
    byId("recent-list"),
    {
      list: () => workflow.recentWritten().then(() => listRecentFiles()),
      reopen: (record) => workflow.reopenRecent(record),
      closeMenus: () => closeMenus(),
    },
    scope,
  );
  const wave = byId<HTMLCanvasElement>("wave");
  const beforeOpen = (): void => {
    if (editor.currentDocument) ui.refreshEnabling();
    void renderRecentList();
  };
  setupRecentSubmenu(renderRecentList, scope);
  setupMenuKeyboard({ beforeOpen, focusWaveform: () => wave.focus() }, scope);
  setupDialogMnemonics(scope);
  setupMenuPointer({ beforeOpen }, scope);
  setupTooltips(scope);
}

/** Every action of the page, in the one registry that menus, buttons, keys and agents read. */
function registerActions(
  registry: ActionRegistry,
  parts: { editor: Editor; workflow: Workflow; comparison: Comparison; transport: Transport },
  requestExit: () => Promise<void>,
  reportFailure: (text: string) => void,
  scope: Scope,
): void {
  const { editor, workflow, comparison, transport } = parts;
  const current = (): SoundDocument => editor.doc;
  registry.add(editorActions(editor));
  registry.add(transportActions(editor, transport));
  registry.add(dialogActions(editor));
  registry.add({
    new: { run: () => void editor.newDocument() },
    open: { run: () => workflow.openFiles() },
    import: { run: () => workflow.importAudio() },
    close: { run: () => workflow.closeDocument(current()) },
    save: { run: () => workflow.saveDocument(false) },
    "save-as": { run: () => workflow.saveDocument(true) },
    "export-wav": { run: () => workflow.saveDocument(true, current(), "wav") },
    exit: { run: () => requestExit(), whileRecording: true },
    "revision-history": { run: () => showDialog("revision-history-dialog") },
    about: { run: () => showDialog("about-dialog") },
    "ai-help": {
      run: async () =>
        (await import("./agent-dialog/agent-dialog")).showAIHelp({ invoke, isDesktop, applyMnemonic, scope }),
    },
    "compare-waveforms": { run: () => comparison.configure({ enabled: !comparison.enabled }) },
    "check-updates": {
      run: makeUpdateDialog(
        { app: "OvraSound", product: productName, version: appVersion, revision: appRevision },
        scope,
      ),
    },
    "tip-fenmark": { run: makeDonationLink({ notify: reportFailure }) },
  });
}

/** The controls, the menus' actions and the editor's keys. */
function wireInput(editor: Editor, registry: ActionRegistry, scope: Scope): void {
  wireActions(registry, () => closeMenus(), scope);
  wireControls(editor, scope);
  scope.listen(window, "keydown", (event) =>
    handleEditorKey(event, {
      editor,
      dialogOpen: anyDialogOpen,
      menuOpen: () => openMenu() !== null,
      closeMenus: () => closeMenus(),
      trigger: (name) => registry.trigger(name),
    }),
  );
}

/**
 * The volume slider and the recording inputs. Returns what lists the inputs:
 * asking the web view about media devices holds its main thread for a while,
 * so the subscription and the first listing wait until the editor has
 * painted and answered its first commands.
 */
function setupTransportControls(editor: Editor, transport: Transport, scope: Scope): () => void {
  // The volume slider sets the player's gain on every change and once now.
  const volume = byId<HTMLInputElement>("volume");
  scope.listen(volume, "input", () => transport.setVolume(Number(volume.value)));
  transport.setVolume(Number(volume.value));
  scope.listen(byId("record-inputs"), "click", () => void transport.allowAndRefreshInputs());
  return (): void => {
    if (navigator.mediaDevices) {
      const refresh = (): void => {
        if (!editor.recording) void transport.refreshInputs();
      };
      scope.listen(navigator.mediaDevices, "devicechange", refresh);
    }
    void transport.refreshInputs();
  };
}

/** Leaving the page (a browser tab) with unsaved work asks the browser to confirm. */
function guardUnsavedWork(editor: Editor, scope: Scope): void {
  scope.listen(window, "beforeunload", (event) => {
    if (editor.recording || editor.openDocuments.some((doc) => doc.dirty)) {
      event.preventDefault();
      event.returnValue = "";
    }
  });
  scope.listen(window, "pagehide", (event) => {
    if (!event.persisted) editor.activeRecorder?.stop();
  });
}

function showVersion(): void {
  byId("version-badge").textContent = `v${versionText}`;
  for (const element of document.querySelectorAll<HTMLElement>("[data-build-info]"))
    element.textContent = buildInfoText;
}

/** Files from the command line, later launches and other programs' drops open as further tabs (in the desktop program). */
function openIncomingFiles(editor: Editor, workflow: Workflow, reportFailure: (text: string) => void): void {
  const report = (error: unknown): void => {
    const text = `Could not open the file: ${failureMessage(error)}`;
    reportFailure(text);
    void fileService().reportOpenFailure(text);
  };
  fileService()
    .drainOpenRequests(
      (file, handle) => workflow.openFile(file, handle),
      report,
      (name) => editor.opening(name),
    )
    .catch(report);
  fileService()
    .listenForDroppedFiles((dropped) => workflow.openDropped(dropped))
    .catch(report);
}

export function startPage(): Page {
  const scope = new Scope();
  const { editor, comparison, transport, player, setStatus, reportFailure } = createEditorParts(scope);
  const workflow = new Workflow(editor, {
    decodeAudio: decodeWithinBudget,
    compareOpened: (first) => comparison.configure({ enabled: true, index: editor.openDocuments.indexOf(first) }),
    askDiscard: discardDialog(byId<HTMLDialogElement>("discard-dialog"), byId("discard-message")),
    addRecentFile: (name, handle, data) => addRecentFile({ name, handle, data }),
  });
  const registry = new ActionRegistry(() => editor.recording, setStatus);
  const ui = new PageUi(editor, {
    closeDocument: (doc) => void workflow.closeDocument(doc),
    actionEnabled: (name) => registry.enabled(name),
  });
  ui.bind(scope);
  keepBlockReserve(editor, scope);
  setupMenus(editor, ui, workflow, scope);

  // The exit runner; in the desktop program it takes over the close request.
  const { requestExit } = installExitHook(() => workflow.confirmExit(), reportFailure);
  registerActions(registry, { editor, workflow, comparison, transport }, requestExit, reportFailure, scope);
  wireInput(editor, registry, scope);
  const watchInputs = setupTransportControls(editor, transport, scope);
  installFileDrop(byId("stage"), scope, (files) => workflow.openDropped(files), isDesktop());
  guardUnsavedWork(editor, scope);
  showVersion();

  // The first tab, and the inputs listed once it shows; from then on the page
  // can answer agents.
  editor.newDocument();
  afterFirstPaint(() => scope.timeout(watchInputs, INPUT_LISTING_DELAY_MS));
  installAutomation(editorHost(editor, registry, { comparison }));
  countHeldSamples(() => heldSampleBytes(editor.openDocuments));
  // Files are refused by the program's own figure, not the browser's.
  const budgetKnown = loadSampleBudget().catch(() => undefined);
  if (isDesktop()) void budgetKnown.then(() => openIncomingFiles(editor, workflow, reportFailure));

  installDebugGlobal(editor, workflow, registry, player);
  return { editor, workflow, actions: registry, runAction: registry.run, requestExit, scope };
}

/** For the browser's developer tools and the page's own browser tests; the program never reads it. */
function installDebugGlobal(editor: Editor, workflow: Workflow, registry: ActionRegistry, player: Player): void {
  const debug = {
    call: registry.run,
    get actions(): Record<string, ActionHandler> {
      return registry.table();
    },
    waveform: editor.view,
    get comparison() {
      return editor.comparison;
    },
    player,
    get history() {
      return editor.currentDocument?.history ?? null;
    },
    get doc() {
      return editor.currentDocument;
    },
    get documents() {
      return editor.openDocuments.slice();
    },
    get recorder() {
      return editor.activeRecorder;
    },
    activate: (index: number) => {
      const doc = editor.openDocuments[index];
      if (doc) editor.activateDocument(doc);
    },
    get sound() {
      return editor.currentDocument?.sound ?? null;
    },
    get sel() {
      const sel = editor.currentDocument?.sel;
      return sel ? { start: sel.start, end: sel.end } : null;
    },
    select: (start: number, end: number = start) => editor.setSelection({ start, end }, { final: true }),
    load: (sound: Sound, options?: Parameters<Editor["createDocument"]>[1]) => editor.createDocument(sound, options),
    openBytes: (bytes: Uint8Array, name = "test.wav") =>
      workflow.openFile(
        { name, size: bytes.byteLength, arrayBuffer: async () => bytes.slice().buffer as ArrayBuffer },
        null,
      ),
    encode: (bitDepth?: number) => encodeWav(editor.doc.sound, bitDepth ?? editor.doc.bitDepth),
    recent: { add: addRecentFile, list: listRecentFiles },
    Sound,
  };
  (window as unknown as { __ovrasound: typeof debug }).__ovrasound = debug;
}
