// The desktop program's file service: the native dialogs, reads, atomic
// writes and the open queue.

import { dropFilesEvent, openSoundsEvent, projectExtension, wireHeaders } from "../facts";
import { native } from "../page-commands";
import { fillFile, invokeInPieces, listen, writesInPlace, type ByteSource } from "../shim";
import { roomFor } from "../engine/budget";
import { ArrivingSound } from "./audio";
import {
  base64Utf8,
  bytesFile,
  decodedOnArrivalFrom,
  fileFailure,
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
import { failureMessage } from "./status";

/**
 * Reads a native file. A large WAV is decoded while it arrives, its waveform
 * summarised on the way; anything else comes as bytes.
 */
async function readNativeFile(handle: SoundHandle, report?: ReadReport): Promise<PickedFile> {
  const end = report?.(handle.name);
  try {
    return await readNative(handle);
  } catch (error) {
    throw fileFailure(handle.name, error);
  } finally {
    end?.();
  }
}

async function readNative(handle: SoundHandle): Promise<PickedFile> {
  const path = handle.nativePath;
  const peaks = new ArrivingPeaks();
  const arriving = new ArrivingSound({
    ownWavOnly: true,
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
    const reread = async () => native.read_sound_file({ path });
    return { file: { name: handle.name, size, arrayBuffer: reread, decoded: arrived.decoded }, handle };
  }
  const bytes = arrived ? arrived.bytes : new Uint8Array(await native.read_sound_file({ path }));
  return { file: bytesFile(handle.name, bytes.buffer as ArrayBuffer), handle };
}

function copyHandle(reply: SoundHandle): SoundHandle {
  return { nativePath: reply.nativePath, name: reply.name };
}

async function pickSoundNative(): Promise<PickedFile | null> {
  const reply = await native.pick_sound_file<SoundHandle | null>();
  if (!reply) return null;
  return readNativeFile(copyHandle(reply));
}

/**
 * Reads every chosen file at once; the dialog's order is kept and one failure
 * fails all. Several failures fail together, so that each is told.
 */
async function pickSoundsNative(report?: ReadReport): Promise<PickedFile[]> {
  const replies = (await native.pick_sound_files<SoundHandle[] | null>()) ?? [];
  const read = await Promise.allSettled(replies.map((reply) => readNativeFile(copyHandle(reply), report)));
  const failures = read.flatMap((one) => (one.status === "rejected" ? [one.reason as unknown] : []));
  if (failures.length === 1) throw failures[0];
  if (failures.length > 1) throw new AggregateError(failures, failures.map(failureMessage).join("\n"));
  return read.map((one) => (one as PromiseFulfilledResult<PickedFile>).value);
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
        handles = (await native.take_open_sounds<SoundHandle[] | null>()) ?? [];
      } catch (error) {
        onError(error);
        return;
      }
      for (const reply of handles) {
        try {
          const picked = await readNativeFile(copyHandle(reply), report);
          await openFile(picked.file, picked.handle as SoundHandle);
        } catch (error) {
          onError(fileFailure(reply.name, error));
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
    location: handle.nativePath,
    get size() {
      return size;
    },
    async arrayBuffer() {
      const bytes = await native.read_sound_file({ path: handle.nativePath });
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
  const { write } = await native.begin_sound_write({}, { headers });
  try {
    await fillFile(write, body as Uint8Array<ArrayBuffer> | ByteSource);
  } catch (error) {
    // Nothing of a failed save stays beside the old file.
    await native.cancel_sound_write({ write }).catch(() => undefined);
    throw error;
  }
  return native.write_sound_file<SoundHandle>({ write, length: body.byteLength });
}

async function save(produceBytes: ProduceBytes, options: SaveOptions): Promise<SaveResult | null> {
  const format: SaveFormat = options.format ?? projectExtension;
  let target = isSoundHandle(options.handle) ? options.handle : null;
  if (!target) {
    const chosen = await native.choose_sound_file<SoundHandle | null>({
      suggestedName: options.suggestedName,
      format,
    });
    if (!chosen) return null;
    target = chosen;
  }
  try {
    const body = await produceBytes();
    const headers = { [wireHeaders.path]: base64Utf8(target.nativePath) };
    const reply = writesInPlace(body.byteLength)
      ? await writeInPlace(body, headers)
      : await native.write_sound_file<SoundHandle>(body, { headers });
    const handle = copyHandle(reply);
    return { handle, name: reply.name, bytes: body instanceof Uint8Array ? body : null };
  } catch (error) {
    throw fileFailure(target.name, error);
  }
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
  reportOpenFailure: (text) =>
    native.report_open_failure({ text }).then(
      () => undefined,
      () => undefined,
    ),
};
