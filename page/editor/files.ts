// Every file the page reads or writes goes through here. In the desktop
// program: the native file service (dialogs, reads, atomic writes, the open
// queue). In a browser: the File System Access pickers, else a file input
// for opening and a download for saving.

import { audioExtensions, dropFilesEvent, openSoundsEvent, wireHeaders } from "../facts";
import { fillFile, invoke, invokeInPieces, isDesktop, listen, writesInPlace, type ByteSource } from "../shim";
import { ArrivingSound, type DecodedAudio } from "./audio";
import { bytesToBase64 } from "./base64";
import { ArrivingPeaks } from "./peaks";
import { Scope } from "./scope";

/** The native record of a file. */
export interface SoundHandle {
  nativePath: string;
  name: string;
}

type PermissionMode = "read" | "readwrite";

/** The parts of a File System Access file handle the page uses. */
export interface BrowserFileHandle {
  readonly kind?: string;
  readonly name: string;
  getFile(): Promise<File>;
  createWritable?(): Promise<BrowserWritable>;
  queryPermission?(options: { mode: PermissionMode }): Promise<string>;
  requestPermission?(options: { mode: PermissionMode }): Promise<string>;
}

export interface BrowserWritable {
  write(data: Blob): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}

export type DocumentHandle = SoundHandle | BrowserFileHandle | null;

/** A file's name and bytes: a web File, or bytes the native side read. */
export interface FileLike {
  readonly name: string;
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
  /** The sound, when it was decoded as it arrived: its bytes are not held then. */
  readonly decoded?: DecodedAudio;
}

export interface PickedFile {
  file: FileLike;
  handle: DocumentHandle;
}

export interface SaveResult {
  handle: DocumentHandle;
  name: string;
  /** The saved bytes when they were made whole; null when they were made while sent. */
  bytes: Uint8Array | null;
}

export type SaveFormat = "ovrs" | "wav";

export interface SaveOptions {
  handle?: DocumentHandle;
  suggestedName: string;
  format?: SaveFormat;
}

/** The file's bytes, whole or made a stretch at a time as they are sent. */
export type ProduceBytes = () => Uint8Array | ByteSource | Promise<Uint8Array | ByteSource>;

function wholeBytes(body: Uint8Array | ByteSource): Uint8Array {
  if (body instanceof Uint8Array) return body;
  const bytes = new Uint8Array(body.byteLength);
  body.copyTo(bytes, 0);
  return bytes;
}

export { audioExtensions };
const dotted = audioExtensions.map((e) => `.${e}`);
const audioPattern = new RegExp(`\\.(${audioExtensions.join("|")})$`, "i");
const openAccept = [".ovrs", "audio/*", ...dotted].join(",");
const importAccept = ["audio/*", ...dotted].join(",");

interface PickerType {
  description: string;
  accept: Record<string, string[]>;
}

export const soundsType: PickerType = { description: "Sounds", accept: { "audio/*": dotted } };
export const wavType: PickerType = { description: "WAV sound", accept: { "audio/wav": [".wav"] } };
export const projectType: PickerType = {
  description: "Ovra Sound project",
  accept: { "application/octet-stream": [".ovrs"] },
};

export const readRefused = "Permission to read the file was refused";
export const writeRefused = "Permission to write the file was refused";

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

/** Whether Save can write to a chosen place: fixed once when the page loads. */
export const saveAvailable: boolean = isDesktop() || typeof pickers().showSaveFilePicker === "function";

export function isSoundHandle(handle: unknown): handle is SoundHandle {
  return typeof handle === "object" && handle !== null && typeof (handle as SoundHandle).nativePath === "string";
}

function isAbort(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export function base64Utf8(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

export function isProjectName(name: string | null | undefined): boolean {
  return !!name && name.toLowerCase().endsWith(".ovrs");
}

export function isWavName(name: string | null | undefined): boolean {
  return !!name && name.toLowerCase().endsWith(".wav");
}

export function isOpenableName(name: string | null | undefined): boolean {
  return isProjectName(name) || (!!name && audioPattern.test(name));
}

/** A project name without ".ovrs"; otherwise the name without its audio extension. */
export function displayNameOf(name: string | null | undefined): string {
  if (isProjectName(name)) return (name as string).slice(0, -5);
  return (name || "Untitled").replace(audioPattern, "");
}

/** Bytes named like a File, without another copy. */
export function bytesFile(name: string, bytes: ArrayBuffer): FileLike {
  return { name, size: bytes.byteLength, arrayBuffer: async () => bytes };
}

/** Native files up to this size are read whole: the Recent list keeps a copy of them. */
export const decodedOnArrivalFrom = 32 * 1024 * 1024;

/** Says that a file is being read, until the function it returns is called. */
export type ReadReport = (name: string) => () => void;

/**
 * Reads a native file. A large WAV is decoded while it arrives, its waveform
 * summarised on the way; anything else comes as bytes.
 */
export async function readNativeFile(handle: SoundHandle, report?: ReadReport): Promise<PickedFile> {
  const end = report?.(handle.name);
  try {
    return await readNative(handle);
  } finally {
    end?.();
  }
}

async function readNative(handle: SoundHandle): Promise<PickedFile> {
  const path = handle.nativePath;
  const peaks = new ArrivingPeaks();
  const arriving = new ArrivingSound({
    whole: isProjectName(handle.name),
    wholeUpTo: decodedOnArrivalFrom,
    progress: (sofar) => peaks.advance(sofar),
  });
  await invokeInPieces("read_sound_file", { path }, arriving);
  const arrived = arriving.finish();
  if (arrived && "decoded" in arrived) {
    peaks.adopt(arrived.decoded.sound);
    const size = arriving.length;
    const reread = async () => invoke<ArrayBuffer>("read_sound_file", { path });
    return { file: { name: handle.name, size, arrayBuffer: reread, decoded: arrived.decoded }, handle };
  }
  const bytes = arrived ? arrived.bytes : new Uint8Array(await invoke<ArrayBuffer>("read_sound_file", { path }));
  return { file: bytesFile(handle.name, bytes.buffer as ArrayBuffer), handle };
}

function copyHandle(reply: SoundHandle): SoundHandle {
  return { nativePath: reply.nativePath, name: reply.name };
}

export async function pickSoundNative(): Promise<PickedFile | null> {
  const reply = await invoke<SoundHandle | null>("pick_sound_file");
  if (!reply) return null;
  return readNativeFile(copyHandle(reply));
}

/** Reads every chosen file at once; the dialog's order is kept and one failure fails all. */
export async function pickSoundsNative(report?: ReadReport): Promise<PickedFile[]> {
  const replies = (await invoke<SoundHandle[] | null>("pick_sound_files")) ?? [];
  return Promise.all(replies.map((reply) => readNativeFile(copyHandle(reply), report)));
}

/**
 * Subscribes to later launches' files, then drains the open queue once. Every
 * event drains it again on one chain, so queued files open one at a time, in
 * order. A failure of the subscription rejects; nothing is drained then.
 */
export async function drainOpenRequests(
  openFile: (file: FileLike, handle: SoundHandle) => Promise<unknown>,
  onError: (error: unknown) => void,
  report?: ReadReport,
): Promise<void> {
  if (!isDesktop()) return;
  let chain: Promise<void> = Promise.resolve();
  const drain = (): Promise<void> => {
    chain = chain.then(async () => {
      let handles: SoundHandle[];
      try {
        handles = (await invoke<SoundHandle[] | null>("take_open_sounds")) ?? [];
      } catch (error) {
        onError(error);
        return;
      }
      for (const reply of handles) {
        try {
          const picked = await readNativeFile(copyHandle(reply), report);
          await openFile(picked.file, picked.handle as SoundHandle);
        } catch (error) {
          onError(error);
        }
      }
    });
    return chain;
  };
  await listen(openSoundsEvent, () => void drain());
  await drain();
}

/** A dropped file the shell named: read through the native file service once it is opened. */
function droppedNativeFile(handle: SoundHandle): FileLike {
  let size = 0;
  return {
    name: handle.name,
    get size() {
      return size;
    },
    async arrayBuffer() {
      const bytes = await invoke<ArrayBuffer>("read_sound_file", { path: handle.nativePath });
      size = bytes.byteLength;
      return bytes;
    },
  };
}

/**
 * Files another program dropped on the window, as the shell names them: each
 * is read only when the workflow takes it, so a file it leaves is never read.
 * A failure of the subscription rejects.
 */
export async function listenForDroppedFiles(openDropped: (files: FileLike[]) => unknown): Promise<void> {
  if (!isDesktop()) return;
  await listen<SoundHandle[] | null>(dropFilesEvent, (event) => {
    void openDropped((event.payload ?? []).map((reply) => droppedNativeFile(copyHandle(reply))));
  });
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

export async function pickSoundsToOpen(report?: ReadReport): Promise<PickedFile[]> {
  if (isDesktop()) return pickSoundsNative(report);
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

export async function pickSoundToImport(): Promise<PickedFile | null> {
  if (isDesktop()) return pickSoundNative();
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

export async function reopenHandle(handle: SoundHandle | BrowserFileHandle, report?: ReadReport): Promise<PickedFile> {
  if (isSoundHandle(handle)) return readNativeFile(handle, report);
  await ensurePermission(handle, "read", readRefused);
  return { file: await handle.getFile(), handle };
}

// A large body is written into the program's temporary file while it is
// made; the program checks it and renames it into place once it is all there.
async function writeInPlace(body: Uint8Array | ByteSource, headers: Record<string, string>): Promise<SoundHandle> {
  const { write } = await invoke<{ write: string }>("begin_sound_write", {}, { headers });
  try {
    await fillFile(write, body as Uint8Array<ArrayBuffer> | ByteSource);
  } catch (error) {
    // Nothing of a failed save stays beside the old file.
    await invoke("cancel_sound_write", { write }).catch(() => undefined);
    throw error;
  }
  return invoke<SoundHandle>("write_sound_file", { write, length: body.byteLength });
}

export async function saveNative(
  produceBytes: ProduceBytes,
  options: Required<SaveOptions>,
): Promise<SaveResult | null> {
  let target = isSoundHandle(options.handle) ? options.handle : null;
  if (!target) {
    const chosen = await invoke<SoundHandle | null>("choose_sound_file", {
      suggestedName: options.suggestedName,
      format: options.format,
    });
    if (!chosen) return null;
    target = chosen;
  }
  const body = await produceBytes();
  const headers = { [wireHeaders.path]: base64Utf8(target.nativePath) };
  const reply = writesInPlace(body.byteLength)
    ? await writeInPlace(body, headers)
    : await invoke<SoundHandle>("write_sound_file", body, { headers });
  const handle = copyHandle(reply);
  return { handle, name: reply.name, bytes: body instanceof Uint8Array ? body : null };
}

/**
 * Saves bytes produced only once the destination is known, so a cancelled
 * save encodes nothing. Null when the user cancelled.
 */
export async function saveSoundFile(produceBytes: ProduceBytes, options: SaveOptions): Promise<SaveResult | null> {
  const format: SaveFormat = options.format ?? "ovrs";
  const handle = options.handle ?? null;
  if (isDesktop()) return saveNative(produceBytes, { handle, suggestedName: options.suggestedName, format });
  const type = format === "wav" ? wavType : projectType;
  let target = handle && !isSoundHandle(handle) ? handle : null;
  const save = pickers().showSaveFilePicker;
  if (!target && typeof save === "function") {
    try {
      target = await save.call(globalThis, {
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
