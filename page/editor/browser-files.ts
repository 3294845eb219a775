// A browser's file service: the File System Access pickers, else a file
// input for opening and a download for saving.

import { audioExtensions, projectExtension } from "../facts";
import type { ByteSource } from "../shim";
import {
  fileFailure,
  isSoundHandle,
  readRefused,
  writeRefused,
  type BrowserFileHandle,
  type PermissionMode,
  type FileService,
  type PickedFile,
  type ProduceBytes,
  type SaveFormat,
  type SaveOptions,
  type SaveResult,
  type SoundHandle,
} from "./files";
import { Scope } from "./scope";

function wholeBytes(body: Uint8Array | ByteSource): Uint8Array {
  if (body instanceof Uint8Array) return body;
  const bytes = new Uint8Array(body.byteLength);
  body.copyTo(bytes, 0);
  return bytes;
}

const dotted = audioExtensions.map((e) => `.${e}`);
const openAccept = [`.${projectExtension}`, "audio/*", ...dotted].join(",");
const importAccept = ["audio/*", ...dotted].join(",");

interface PickerType {
  description: string;
  accept: Record<string, string[]>;
}

const soundsType: PickerType = { description: "Sounds", accept: { "audio/*": dotted } };
const wavType: PickerType = { description: "WAV sound", accept: { "audio/wav": [".wav"] } };
const projectType: PickerType = {
  description: "Ovra Sound project",
  accept: { "application/octet-stream": [`.${projectExtension}`] },
};

interface PickerWindow {
  showOpenFilePicker?(options: {
    types?: PickerType[];
    multiple?: boolean;
    excludeAcceptAllOption?: boolean;
  }): Promise<BrowserFileHandle[]>;
  showSaveFilePicker?(options: {
    suggestedName?: string;
    types?: PickerType[];
    excludeAcceptAllOption?: boolean;
  }): Promise<BrowserFileHandle>;
}

function pickers(): PickerWindow {
  return globalThis as unknown as PickerWindow;
}

function isAbort(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

/** A file input that is never added to the page; [] when cancelled. */
function inputFiles(accept: string, multiple: boolean): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.multiple = multiple;
    const scope = new Scope();
    const picked = (files: File[]): void => {
      scope.dispose();
      resolve(files);
    };
    scope.listen(input, "change", () => picked(Array.from(input.files ?? [])));
    scope.listen(input, "cancel", () => picked([]));
    input.click();
  });
}

async function pickSoundsToOpen(): Promise<PickedFile[]> {
  const open = pickers().showOpenFilePicker;
  if (typeof open === "function") {
    let handles: BrowserFileHandle[];
    try {
      handles = await open.call(globalThis, { types: [projectType, soundsType], multiple: true });
    } catch (error) {
      if (isAbort(error)) return [];
      throw error;
    }
    return Promise.all(handles.map(async (handle) => ({ file: await handle.getFile(), handle })));
  }
  const files = await inputFiles(openAccept, true);
  return files.map((file) => ({ file, handle: null }));
}

async function pickSoundToImport(): Promise<PickedFile | null> {
  const open = pickers().showOpenFilePicker;
  if (typeof open === "function") {
    let handles: BrowserFileHandle[];
    try {
      handles = await open.call(globalThis, { types: [soundsType] });
    } catch (error) {
      if (isAbort(error)) return null;
      throw error;
    }
    if (handles.length === 0) return null;
    return { file: await handles[0].getFile(), handle: handles[0] };
  }
  const files = await inputFiles(importAccept, false);
  return files.length > 0 ? { file: files[0], handle: null } : null;
}

async function ensurePermission(handle: BrowserFileHandle, mode: PermissionMode, refusal: string): Promise<void> {
  const state = typeof handle.queryPermission === "function" ? await handle.queryPermission({ mode }) : undefined;
  if (state !== "granted" && typeof handle.requestPermission === "function") {
    if ((await handle.requestPermission({ mode })) !== "granted") throw new Error(refusal);
  }
}

async function reopen(handle: SoundHandle | BrowserFileHandle): Promise<PickedFile> {
  // A native handle is the desktop program's; a browser cannot read it.
  if (isSoundHandle(handle)) throw new Error(readRefused);
  await ensurePermission(handle, "read", readRefused);
  return { file: await handle.getFile(), handle };
}

async function writeBlob(target: BrowserFileHandle, blob: Blob): Promise<void> {
  try {
    await ensurePermission(target, "readwrite", writeRefused);
    if (typeof target.createWritable !== "function") throw new Error(writeRefused);
    const stream = await target.createWritable();
    try {
      await stream.write(blob);
      await stream.close();
    } catch (error) {
      await stream.abort().catch(() => undefined);
      throw error;
    }
  } catch (error) {
    // A dismissed permission prompt stays silent.
    throw isAbort(error) ? error : fileFailure(target.name, error);
  }
}

async function save(produceBytes: ProduceBytes, options: SaveOptions): Promise<SaveResult | null> {
  const format: SaveFormat = options.format ?? projectExtension;
  const handle = options.handle ?? null;
  const type = format === "wav" ? wavType : projectType;
  let target = handle && !isSoundHandle(handle) ? handle : null;
  const savePicker = pickers().showSaveFilePicker;
  if (!target && typeof savePicker === "function") {
    try {
      target = await savePicker.call(globalThis, {
        suggestedName: options.suggestedName,
        types: [type],
        excludeAcceptAllOption: true,
      });
    } catch (error) {
      if (isAbort(error)) return null;
      throw error;
    }
  }
  if (target && !target.name.toLowerCase().endsWith(`.${format}`)) throw new Error(`Choose a .${format} filename.`);
  const bytes = wholeBytes(await produceBytes());
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: Object.keys(type.accept)[0] });
  if (target) {
    await writeBlob(target, blob);
    return { handle: target, name: target.name, bytes };
  }
  const url = URL.createObjectURL(blob);
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = options.suggestedName;
  anchor.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return { handle: null, name: options.suggestedName, bytes };
}

export const browserFiles: FileService = {
  // Fixed once when the page loads.
  saveAvailable: typeof pickers().showSaveFilePicker === "function",
  pickSoundsToOpen,
  pickSoundToImport,
  reopen,
  save,
  // A browser has no open queue and names no dropped files: the page's own drop handler takes them.
  drainOpenRequests: async () => {},
  reportOpenFailure: async () => {},
  listenForDroppedFiles: async () => {},
};
