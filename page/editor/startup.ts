// What the page does once at load, in order, and how it ends.

import { Sound } from "../engine/sound";
import { encodeWav } from "../engine/wav";
import { isDesktop } from "../shim";
import { decodeAudio } from "./audio";
import { Editor } from "./controller";
import { byId } from "./dom";
import { drainOpenRequests, pickSoundToImport } from "./files";
import { installExitHook } from "./exit";
import { closeMenus, setupMenuPointer } from "./menus";
import { makeRunAction, wireActions, type ActionTable, type RunAction } from "./actions";
import { wireControls } from "./controls";
import { createStatus, failureMessage } from "./status";
import { PageUi } from "./ui";
import { WaveformView } from "./waveform";
import { Workflow, discardDialog } from "./workflow";
import { buildInfoText, versionText } from "./version";
import type { SoundDocument } from "./document";

export interface Page {
  editor: Editor;
  workflow: Workflow;
  actions: ActionTable;
  runAction: RunAction;
  requestExit: () => Promise<void>;
}

function showDialog(id: string): void {
  byId<HTMLDialogElement>(id).showModal();
}

export function startPage(): Page {
  // Controller state: the main view, the documents and their renderers.
  const view = new WaveformView({ stage: byId("stage"), spacer: byId("wave-spacer"), canvas: byId<HTMLCanvasElement>("wave") });
  const editor = new Editor(view, { pickSoundToImport, decodeAudio });
  const setStatus = createStatus(byId("status-msg"));
  editor.setStatus = setStatus;
  const workflow = new Workflow(editor, {
    decodeAudio,
    askDiscard: discardDialog(byId<HTMLDialogElement>("discard-dialog"), byId("discard-message")),
  });
  editor.ui = new PageUi(editor, { closeDocument: (doc) => void workflow.closeDocument(doc) });

  // Menus: a click on a closed menu refreshes the enabling before it opens.
  setupMenuPointer({ beforeOpen: () => editor.currentDocument && editor.ui.refreshEnabling() });

  // The exit runner; in the desktop program it takes over the close request.
  const { requestExit } = installExitHook(() => workflow.confirmExit(), setStatus);

  // The actions and the wiring of every control.
  const current = (): SoundDocument => editor.doc;
  const actions: ActionTable = {
    new: () => void editor.newDocument(),
    open: () => workflow.openFiles(),
    close: () => workflow.closeDocument(current()),
    save: () => workflow.saveDocument(false),
    "save-as": () => workflow.saveDocument(true),
    "export-wav": () => workflow.saveDocument(true, current(), "wav"),
    "add-audio-layer": () => editor.addAudioLayer(),
    "remove-audio-layer": () => editor.removeAudioLayer(),
    "merge-audio-layers": () => editor.mergeAudioLayers(),
    exit: () => requestExit(),
    undo: () => editor.undo(),
    redo: () => editor.redo(),
    "select-all": () => editor.setSelection({ start: 0, end: current().sound.length }),
    "select-none": () => editor.setSelection({ start: current().sel.start, end: current().sel.start }),
    "zoom-in": () => view.zoomBy(2),
    "zoom-out": () => view.zoomBy(0.5),
    "zoom-fit": () => view.fit(),
    "zoom-selection": () => {
      if (editor.hasSelection()) view.zoomTo(current().sel.start, current().sel.end);
    },
    "revision-history": () => showDialog("revision-history-dialog"),
    about: () => showDialog("about-dialog"),
  };
  const runAction = makeRunAction(actions, { recording: () => editor.recording, setStatus });
  wireActions(runAction, () => closeMenus(), setStatus);
  wireControls(editor);

  // Leaving the page (a browser tab) with unsaved work asks the browser to confirm.
  window.addEventListener("beforeunload", (event) => {
    if (editor.recording || editor.openDocuments.some((doc) => doc.dirty)) {
      event.preventDefault();
      event.returnValue = "";
    }
  });
  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) editor.activeRecorder?.stop();
  });

  // The version text.
  byId("version-badge").textContent = `v${versionText}`;
  for (const element of document.querySelectorAll<HTMLElement>("[data-build-info]")) element.textContent = buildInfoText;

  // The first tab.
  editor.newDocument();

  // Files from the command line and later launches open as further tabs.
  if (isDesktop()) {
    const report = (error: unknown): void => setStatus(`Could not open the file: ${failureMessage(error)}`);
    drainOpenRequests((file, handle) => workflow.openFile(file, handle), report).catch(report);
  }

  installDebugGlobal(editor, workflow, actions, runAction);
  return { editor, workflow, actions, runAction, requestExit };
}

/** For the browser's developer tools and the page's own browser tests; the program never reads it. */
function installDebugGlobal(editor: Editor, workflow: Workflow, actions: ActionTable, runAction: RunAction): void {
  const debug = {
    call: runAction,
    actions,
    waveform: editor.view,
    get comparison() {
      return editor.comparison;
    },
    player: null,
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
      workflow.openFile({ name, size: bytes.byteLength, arrayBuffer: async () => bytes.slice().buffer as ArrayBuffer }, null),
    encode: (bitDepth?: number) => encodeWav(editor.doc.sound, bitDepth ?? editor.doc.bitDepth),
    Sound,
  };
  (window as unknown as { __ovrasound: typeof debug }).__ovrasound = debug;
}
