// The desktop program's file service: the native dialogs, reads, atomic
// writes and the open queue.

import { dropFilesEvent, openSoundsEvent, projectExtension, wireHeaders } from "../facts";
import { fillFile, invoke, invokeInPieces, listen, writesInPlace, type ByteSource } from "../shim";
import { roomFor } from "../engine/budget";
import { ArrivingSound } from "./audio";
import {
  base64Utf8,
  bytesFile,
  decodedOnArrivalFrom,
  isProjectName,
  isSoundHandle,
  readRefused,
  type FileLike,
  type FileService,
  type PickedFile,
  type ReadReport,
  type ProduceBytes,
  type SaveFormat,
  type SaveOptions,
  type SaveResult,
  type SoundHandle,
} from "./files";
import { ArrivingPeaks } from "./peaks";

/**
 * Reads a native file. A large WAV is decoded while it arrives, its waveform
 * summarised on the way; anything else comes as bytes.
 */
async function readNativeFile(handle: SoundHandle, report?: ReadReport): Promise<PickedFile> {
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
    limit: roomFor(handle.name),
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

async function pickSoundNative(): Promise<PickedFile | null> {
  const reply = await invoke<SoundHandle | null>("pick_sound_file");
  if (!reply) return null;
  return readNativeFile(copyHandle(reply));
}

/** Reads every chosen file at once; the dialog's order is kept and one failure fails all. */
async function pickSoundsNative(report?: ReadReport): Promise<PickedFile[]> {
  const replies = (await invoke<SoundHandle[] | null>("pick_sound_files")) ?? [];
  return Promise.all(replies.map((reply) => readNativeFile(copyHandle(reply), report)));
}

/**
 * Subscribes to later launches' files, then drains the open queue once. Every
 * event drains it again on one chain, so queued files open one at a time, in
 * order. A failure of the subscription rejects; nothing is drained then.
 */
async function drainOpenRequests(
  openFile: (file: FileLike, handle: SoundHandle) => Promise<unknown>,
  onError: (error: unknown) => void,
  report?: ReadReport,
): Promise<void> {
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
async function listenForDroppedFiles(openDropped: (files: FileLike[]) => unknown): Promise<void> {
  await listen<SoundHandle[] | null>(dropFilesEvent, (event) => {
    void openDropped((event.payload ?? []).map((reply) => droppedNativeFile(copyHandle(reply))));
  });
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

async function save(produceBytes: ProduceBytes, options: SaveOptions): Promise<SaveResult | null> {
  const format: SaveFormat = options.format ?? projectExtension;
  let target = isSoundHandle(options.handle) ? options.handle : null;
  if (!target) {
    const chosen = await invoke<SoundHandle | null>("choose_sound_file", {
      suggestedName: options.suggestedName,
      format,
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

export const desktopFiles: FileService = {
  saveAvailable: true,
  pickSoundsToOpen: pickSoundsNative,
  pickSoundToImport: pickSoundNative,
  // Only the native service made the handles this program keeps.
  reopen: async (handle, report) => {
    if (!isSoundHandle(handle)) throw new Error(readRefused);
    return readNativeFile(handle, report);
  },
  save,
  drainOpenRequests,
  listenForDroppedFiles,
};
