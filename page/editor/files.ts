// What the page knows of files whichever service reads and writes them: the
// handles, the names it opens and saves, and the service's interface. The
// desktop program's service is in desktop-files.ts, a browser's in
// browser-files.ts; file-service.ts chooses one when the page loads.

import { audioExtensions, projectExtension } from "../facts";
import type { ByteSource } from "../shim";
import type { DecodedAudio } from "./audio";
import { bytesToBase64 } from "./base64";
import { failureMessage } from "./status";

/** The native record of a file. */
export interface SoundHandle {
  nativePath: string;
  name: string;
}

export type PermissionMode = "read" | "readwrite";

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
  /** Where the program read it from, when no handle says so (a dropped file). */
  readonly location?: string;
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

export type SaveFormat = typeof projectExtension | "wav";

export interface SaveOptions {
  handle?: DocumentHandle;
  suggestedName: string;
  format?: SaveFormat;
}

/** The file's bytes, whole or made a stretch at a time as they are sent. */
export type ProduceBytes = () => Uint8Array | ByteSource | Promise<Uint8Array | ByteSource>;

/** Every file the page reads or writes goes through one of these. */
export interface FileService {
  /** Whether Save can write to a chosen place. */
  readonly saveAvailable: boolean;
  pickSoundsToOpen(report?: ReadReport): Promise<PickedFile[]>;
  pickSoundToImport(): Promise<PickedFile | null>;
  reopen(handle: SoundHandle | BrowserFileHandle, report?: ReadReport): Promise<PickedFile>;
  /**
   * Saves bytes produced only once the destination is known, so a cancelled
   * save encodes nothing. Null when the user cancelled.
   */
  save(produceBytes: ProduceBytes, options: SaveOptions): Promise<SaveResult | null>;
  /**
   * Opens the files of the command line and of later launches, one at a
   * time, in order. A failure of the subscription rejects.
   */
  drainOpenRequests(
    openFile: (file: FileLike, handle: SoundHandle) => Promise<unknown>,
    onError: (error: unknown) => void,
    report?: ReadReport,
  ): Promise<void>;
  /** Files another program dropped on the window. A failure of the subscription rejects. */
  listenForDroppedFiles(openDropped: (files: FileLike[]) => unknown): Promise<void>;
  /** Tells a failure of the open queue where the program was started from too; never fails. */
  reportOpenFailure(text: string): Promise<void>;
}

export const readRefused = "Permission to read the file was refused";
export const writeRefused = "Permission to write the file was refused";

export { audioExtensions, projectExtension };
const audioPattern = new RegExp(`\\.(${audioExtensions.join("|")})$`, "i");

export function isSoundHandle(handle: unknown): handle is SoundHandle {
  return typeof handle === "object" && handle !== null && typeof (handle as SoundHandle).nativePath === "string";
}

export function base64Utf8(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text));
}

export function isProjectName(name: string | null | undefined): boolean {
  return !!name && name.toLowerCase().endsWith(`.${projectExtension}`);
}

export function isWavName(name: string | null | undefined): boolean {
  return !!name && name.toLowerCase().endsWith(".wav");
}

export function isOpenableName(name: string | null | undefined): boolean {
  return isProjectName(name) || (!!name && audioPattern.test(name));
}

/** A project name without its extension; otherwise the name without its audio extension. */
export function displayNameOf(name: string | null | undefined): string {
  if (isProjectName(name)) return (name as string).slice(0, -(projectExtension.length + 1));
  return (name || "Untitled").replace(audioPattern, "");
}

/** Where a native handle's file is on this computer; null for any other. */
export function locationOf(handle: DocumentHandle | undefined): string | null {
  return isSoundHandle(handle) ? handle.nativePath : null;
}

/** `name` in the folder of the file at `location`. */
export function besideFile(location: string, name: string): string {
  return `${location.slice(0, location.lastIndexOf("/") + 1)}${name}`;
}

/** A failure of one file, whose message names it: "Take.wav: No such file or directory (os error 2)". */
export class FileFailure extends Error {
  constructor(
    readonly fileName: string,
    reason: string,
    named = false,
  ) {
    super(named ? reason : `${fileName}: ${reason}`);
  }
}

/** The failure as one that names its file; one that names a file already is kept as it is. */
export function fileFailure(fileName: string, error: unknown): FileFailure {
  if (error instanceof FileFailure) return error;
  // A sound too large for the editor's room is refused, by the program or the
  // page, in words that begin with its name.
  const reason = failureMessage(error);
  return new FileFailure(fileName, reason, reason.startsWith(`${fileName} `));
}

/** Bytes named like a File, without another copy. */
export function bytesFile(name: string, bytes: ArrayBuffer): FileLike {
  return { name, size: bytes.byteLength, arrayBuffer: async () => bytes };
}

/** Native files up to this size are read whole: the Recent list keeps a copy of them. */
export const decodedOnArrivalFrom = 32 * 1024 * 1024;

/** Says that a file is being read, until the function it returns is called. */
export type ReadReport = (name: string) => () => void;
