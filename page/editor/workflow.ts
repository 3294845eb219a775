// Files into tabs and tabs into files: opening, saving with its policy, the
// save queue, closing a tab with its discard question, and the exit check.

import { checkSampleLimit, roomFor } from "../engine/budget";
import { decodeProject, encodeProject } from "../engine/project";
import { projectExtension } from "../facts";
import { WavEncoder } from "../engine/wav";
import { mixLayers } from "../engine/mix";
import type { HistoryState } from "../engine/history";
import type { Sound } from "../engine/sound";
import type { Editor } from "./controller";
import { isPlainAudio, type SoundDocument } from "./document";
import {
  besideFile,
  bytesFile,
  displayNameOf,
  fileFailure,
  isOpenableName,
  isProjectName,
  isWavName,
  locationOf,
  type DocumentHandle,
  type FileLike,
  type PickedFile,
  type SaveFormat,
} from "./files";
import { fileService } from "./file-service";
import type { DecodedAudio } from "./audio";
import { recentDataLimit, type RecentFileRecord } from "./recent";
import { failureMessage } from "./status";
import { Scope } from "./scope";
import { groupedDigits } from "./digits";

export const stopRecordingToOpen = "Stop recording before opening sounds.";
export const stopRecordingToExit = "Stop recording before exiting.";
export const reviewBeforeExit = "Review the current changes before exiting.";
export const dropHint = "Drop an Ovra Sound project or an audio file to open it";
export const nothingToExport = "Nothing to export: no layer with audio is included in the mix.";

/** A dropped file: its name, bytes and the type the browser gave it. */
export interface DroppedFile extends FileLike {
  readonly type?: string;
}

/** The dropped files the editor can open: by extension, or by an audio type. */
export function openableDrops<T extends DroppedFile>(files: readonly T[]): T[] {
  return files.filter((file) => isOpenableName(file.name) || (file.type ?? "").startsWith("audio/"));
}

/** A file that stops before the sound it declares: what opened of it, and how much it promised. */
export function endsEarlyText(
  name: string,
  { sound, declaredFrames }: { sound: Sound; declaredFrames: number },
): string {
  const seconds = (frames: number) => `${(frames / sound.sampleRate).toFixed(3)} s`;
  return `${name} ends early: opened ${seconds(sound.length)} of ${seconds(declaredFrames)}.`;
}

function channelFormat(count: number): string {
  return count === 1 ? "mono" : count === 2 ? "stereo" : `${count} channels`;
}

/** A kept copy as a file; a view into a larger buffer is copied out. */
function storedFile(name: string, data: Uint8Array): FileLike {
  const whole = data.byteOffset === 0 && data.byteLength === data.buffer.byteLength;
  return bytesFile(name, (whole ? data.buffer : data.slice().buffer) as ArrayBuffer);
}

export interface WorkflowHooks {
  /** The sound of the file `name`, within the room the editor has for it. */
  decodeAudio(bytes: Uint8Array, name: string): Promise<DecodedAudio>;
  /** Remembers a file in the Recent list, with its bytes when the page holds them. */
  addRecentFile?(name: string, handle: DocumentHandle, bytes: Uint8Array | null): unknown;
  /** Shows several opened documents together, the first as reference. */
  compareOpened?(first: SoundDocument): void;
  /** Shows the discard question and resolves with the button chosen. */
  askDiscard(message: string): Promise<string>;
}

function isAbort(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

function handleName(handle: DocumentHandle): string {
  return handle && typeof handle.name === "string" ? handle.name : "";
}

export class Workflow {
  private closing = false;
  private saveChain: Promise<unknown> = Promise.resolve();
  /** The Recent list's writes, one after another in the order of the opens. */
  private recentChain: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly editor: Editor,
    private readonly hooks: WorkflowHooks,
  ) {}

  /** Opens a file as a new tab; nothing when refused. A decoding failure rejects. */
  async openFile(file: FileLike, handle: DocumentHandle = null): Promise<SoundDocument | undefined> {
    const editor = this.editor;
    if (editor.recording) {
      editor.setStatus(stopRecordingToOpen);
      return undefined;
    }
    const opened = editor.opening(file.name);
    try {
      return await this.decodeAndShow(file, handle);
    } finally {
      opened();
    }
  }

  private async decodeAndShow(file: FileLike, handle: DocumentHandle): Promise<SoundDocument | undefined> {
    const editor = this.editor;
    const arrived = isProjectName(file.name) ? undefined : file.decoded;
    const bytes = arrived ? null : new Uint8Array(await file.arrayBuffer());
    const name = displayNameOf(file.name);
    const location = locationOf(handle) ?? file.location ?? null;
    let doc: SoundDocument;
    let shortBy: { sound: Sound; declaredFrames: number } | null = null;
    if (isProjectName(file.name)) {
      // A project's body is its layers' samples.
      checkSampleLimit(roomFor(file.name), bytes!.length);
      const project = decodeProject(bytes!);
      if (editor.recording) {
        editor.setStatus(stopRecordingToOpen);
        return undefined;
      }
      doc = editor.createDocument(project.layers[project.activeIndex].sound, {
        label: "Open",
        name,
        handle,
        location,
        layers: project.layers,
        activeIndex: project.activeIndex,
        bitDepth: project.bitDepth,
      });
    } else {
      const decoded = arrived ?? (await this.hooks.decodeAudio(bytes!, file.name));
      if (editor.recording) {
        editor.setStatus(stopRecordingToOpen);
        return undefined;
      }
      if (decoded.declaredFrames !== undefined)
        shortBy = { sound: decoded.sound, declaredFrames: decoded.declaredFrames };
      // Only a WAV the page read itself can be written back in place.
      const keep = decoded.wav && isWavName(file.name);
      doc = editor.createDocument(decoded.sound, {
        label: "Open",
        name,
        handle: keep ? handle : null,
        location,
        bitDepth: decoded.bitDepth,
      });
    }
    // The tab is ready without the Recent list: an agent's first edit of a
    // long sound may hold the page before the list's write answers, and
    // "Opening…" would stand meanwhile.
    this.recentChain = this.recentChain
      .then(() => this.hooks.addRecentFile?.(file.name, handle, bytes))
      .catch(() => undefined);
    if (shortBy) editor.setStatus(endsEarlyText(file.name, shortBy), { failure: true });
    else editor.setStatus(`Opened ${file.name}`);
    return doc;
  }

  /** Resolves once the Recent list holds every file opened so far. */
  recentWritten(): Promise<unknown> {
    return this.recentChain;
  }

  /** File ▸ Open: every picked file in order; one failure does not stop the others. */
  async openFiles(): Promise<void> {
    await this.openEach(await fileService().pickSoundsToOpen((name) => this.editor.opening(name)));
  }

  /** Opens files one after the other; several opened are shown together, the first as reference. */
  private async openEach(picked: readonly PickedFile[]): Promise<void> {
    const opened: SoundDocument[] = [];
    for (const { file, handle } of picked) {
      try {
        const doc = await this.openFile(file, handle);
        if (doc) opened.push(doc);
      } catch (error) {
        this.editor.setStatus(`Could not open ${file.name}: ${failureMessage(error)}`, { failure: true });
      }
    }
    if (opened.length > 1 && this.editor.isOpen(opened[0])) this.hooks.compareOpened?.(opened[0]);
  }

  /** Files dropped on the window: only the openable ones, none with a handle. */
  async openDropped(files: readonly DroppedFile[]): Promise<void> {
    const editor = this.editor;
    if (files.length === 0) return;
    if (editor.recording) {
      editor.setStatus(stopRecordingToOpen);
      return;
    }
    const taken = openableDrops(files);
    if (taken.length === 0) {
      editor.setStatus(dropHint);
      return;
    }
    await this.openEach(taken.map((file) => ({ file, handle: null })));
  }

  /** File ▸ Import audio at cursor: into the current tab, which takes the file's format when fresh. */
  async importAudio(): Promise<void> {
    const editor = this.editor;
    const doc = editor.currentDocument;
    const picked = await editor.services.pickSoundToImport();
    if (!picked) return;
    let sound: Sound;
    try {
      ({ sound } =
        picked.file.decoded ??
        (await this.hooks.decodeAudio(new Uint8Array(await picked.file.arrayBuffer()), picked.file.name)));
    } catch (error) {
      throw fileFailure(picked.file.name, error);
    }
    if (!doc || !editor.isOpen(doc)) return;
    if (doc !== editor.currentDocument) editor.activateDocument(doc);
    const label = `Import ${picked.file.name}`;
    if (doc.sound.length === 0 && !doc.history.canUndo()) {
      // A fresh tab: its empty sound takes the file's format, in its current state too, so no step is added.
      editor.reformatEmpty(doc, sound.sampleRate, sound.channelCount);
      editor.insertSound(label, sound);
      return;
    }
    const target = doc.sound;
    editor.insertSound(label, sound);
    if (sound.sampleRate !== target.sampleRate || sound.channelCount !== target.channelCount) {
      const rate = groupedDigits(target.sampleRate);
      editor.setStatus(`Imported ${picked.file.name}, converted to ${rate} Hz ${channelFormat(target.channelCount)}`);
    }
  }

  /** A File ▸ Recent item: its file when it can still be read, else the copy kept of it. */
  async reopenRecent(record: RecentFileRecord): Promise<void> {
    const editor = this.editor;
    try {
      if (record.handle) {
        try {
          const picked = await fileService().reopen(record.handle, (name) => editor.opening(name));
          await this.openFile(picked.file, picked.handle);
          return;
        } catch (error) {
          if (!record.data) {
            const failure = fileFailure(record.name, error);
            editor.setStatus(`Could not reopen the file: ${failure.message}`, { failure: true });
            return;
          }
        }
      } else if (!record.data) {
        editor.setStatus(`${record.name} is no longer available`, { failure: true });
        return;
      }
      const doc = await this.openFile(storedFile(record.name, record.data as Uint8Array), null);
      if (doc) editor.setStatus(`Opened the copy of ${record.name} kept when it was last used`);
    } catch (error) {
      editor.setStatus(`Could not open the file: ${fileFailure(record.name, error).message}`, { failure: true });
    }
  }

  /** Queues a save; saves run one at a time in order and a failed one does not stop the queue. */
  saveDocument(
    saveAs: boolean,
    doc: SoundDocument | null = this.editor.currentDocument,
    format?: SaveFormat,
  ): Promise<void> {
    const editor = this.editor;
    const link = this.saveChain.then(() =>
      doc && editor.isOpen(doc) ? this.writeDocument(saveAs, doc, format) : undefined,
    );
    this.saveChain = link.catch(() => undefined);
    return link;
  }

  private async writeDocument(saveAs: boolean, doc: SoundDocument, format?: SaveFormat): Promise<void> {
    const editor = this.editor;
    const state: HistoryState | null = doc.history.current;
    const { layers, activeIndex, bitDepth } = doc;
    const handle = doc.handle;
    const name = handleName(handle);
    const plain = isPlainAudio(doc);
    const inPlace = !saveAs && handle !== null && (isProjectName(name) || (plain && isWavName(name)));
    const chosen: SaveFormat = format ?? (inPlace && isWavName(name) ? "wav" : projectExtension);
    // The mix of no layer is empty: an export of it would be a file without audio reported as a success.
    if (format === "wav" && !layers.some((layer) => layer.enabled && layer.sound.length > 0)) {
      editor.setStatus(nothingToExport, { failure: true });
      return;
    }
    const encode = (): Uint8Array | WavEncoder => {
      if (chosen === projectExtension) return encodeProject({ layers, activeIndex, bitDepth });
      // A file small enough for the recent list's copy is made whole; a
      // larger one a slice at a time while it is sent.
      const wav = new WavEncoder(mixLayers(layers), bitDepth);
      return wav.byteLength <= recentDataLimit ? wav.bytes() : wav;
    };
    // A long sound's save says it is under way, from when its destination is
    // known (no busy cursor over the save dialog) until it is written.
    let written = (): void => {};
    const writing = new Promise<void>((resolve) => (written = resolve));
    const samples = layers.reduce((sum, layer) => sum + layer.sound.length * layer.sound.channelCount, 0);
    const produce = () =>
      new Promise<Uint8Array | WavEncoder>((resolve, reject) => {
        void editor.longWork(
          `Saving ${doc.displayName}\u2026`,
          () => {
            try {
              resolve(encode());
            } catch (error) {
              reject(error);
            }
            return writing;
          },
          samples,
        );
      });
    try {
      const result = await fileService()
        .save(produce, {
          handle: inPlace ? handle : null,
          // Beside the sound's own file, where the save dialog then starts.
          suggestedName: doc.location
            ? besideFile(doc.location, `${doc.displayName}.${chosen}`)
            : `${doc.displayName}.${chosen}`,
          format: chosen,
        })
        .finally(written);
      if (!result || !editor.isOpen(doc)) return;
      if (format) {
        editor.setStatus(`Exported ${result.name}`);
        return;
      }
      // Edits made while the save ran, or a new WAV format, keep the tab dirty.
      const file = { handle: result.handle, name: displayNameOf(result.name) };
      editor.markSaved(doc, file, doc.bitDepth === bitDepth ? state : undefined);
      await this.hooks.addRecentFile?.(result.name, result.handle, result.bytes);
      editor.setStatus(result.handle ? `Saved ${result.name}` : `Downloaded ${result.name}`);
    } catch (error) {
      if (isAbort(error)) return;
      editor.setStatus(`Could not save: ${failureMessage(error)}`, { failure: true });
    }
  }

  /** True while a tab's close waits for its discard question. */
  get closingDocument(): boolean {
    return this.closing;
  }

  /** Closes a tab after the discard question; the last tab is replaced by a new empty one. */
  async closeDocument(doc: SoundDocument): Promise<void> {
    const editor = this.editor;
    if (this.closing || !editor.isOpen(doc)) return;
    this.closing = true;
    try {
      if (doc !== editor.currentDocument) editor.activateDocument(doc);
      if (!(await this.confirmDiscard(doc))) return;
      editor.removeDocument(doc);
    } catch (error) {
      editor.setStatus(failureMessage(error), { failure: true });
    } finally {
      this.closing = false;
    }
  }

  /** True when the document may be dropped: clean, discarded, or saved clean. */
  async confirmDiscard(doc: SoundDocument, exiting = false): Promise<boolean> {
    if (!doc.dirty) return true;
    const what = exiting ? "exiting" : "closing it";
    const answer = await this.hooks.askDiscard(`Save ${doc.displayName} before ${what}, or discard its changes.`);
    if (answer === "save") {
      await this.saveDocument(false, doc);
      return !doc.dirty;
    }
    return answer === "discard";
  }

  /** True when the window may close. */
  async confirmExit(): Promise<boolean> {
    const editor = this.editor;
    if (editor.recording) {
      editor.setStatus(stopRecordingToExit);
      return false;
    }
    if (this.closing) return false;
    await this.recentWritten();
    let chain: Promise<unknown>;
    do {
      chain = this.saveChain;
      await chain;
    } while (chain !== this.saveChain);
    const asked = new Map<SoundDocument, { state: HistoryState | null; bitDepth: number }>();
    for (const doc of [...editor.openDocuments]) {
      if (!doc.dirty) continue;
      // The question names the tab; the user sees what it would save or discard.
      if (editor.isOpen(doc) && doc !== editor.currentDocument) editor.activateDocument(doc);
      asked.set(doc, { state: doc.history.current, bitDepth: doc.bitDepth });
      if (!(await this.confirmDiscard(doc, true))) return false;
    }
    const changed = editor.openDocuments.some((doc) => {
      if (!doc.dirty) return false;
      const seen = asked.get(doc);
      return !seen || seen.state !== doc.history.current || seen.bitDepth !== doc.bitDepth;
    });
    if (editor.recording || changed) {
      editor.setStatus(reviewBeforeExit);
      return false;
    }
    return true;
  }
}

/** The discard dialog of the page: preset to Cancel, so Escape counts as Cancel. */
export function discardDialog(dialog: HTMLDialogElement, message: HTMLElement): (text: string) => Promise<string> {
  return (text) =>
    new Promise((resolve) => {
      message.textContent = text;
      dialog.returnValue = "cancel";
      const scope = new Scope();
      scope.listen(dialog, "close", () => {
        scope.dispose();
        resolve(dialog.returnValue);
      });
      dialog.showModal();
      dialog.querySelector<HTMLButtonElement>('button[value="cancel"]')?.focus();
    });
}
