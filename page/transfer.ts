// How bodies move between the page and the desktop program. When the
// program's web-process extension is there, a large body moves through it as
// shared memory: an upload is written into it piece by piece, and a large raw
// reply is handed to it, named by a token in the command's answer. Without it,
// or when it refuses a reply, bodies move on the custom scheme itself, those
// above one slice in slices.

import { blobPath, extensionObject, pageOrigin, releasePath, uploadPath, wireHeaders } from "./facts";
import { ShellError, shellError } from "./shell-error";

/**
 * A raw body made on demand, a stretch at a time, so that a large one is
 * never held whole: `copyTo` fills `out` with the bytes from `offset` on.
 */
export interface ByteSource {
  readonly byteLength: number;
  copyTo(out: Uint8Array, offset: number): void;
}

/**
 * Takes a raw reply piece by piece, in order, once its length is known; a new
 * `begin` starts it over. A piece is the sink's only during `push`: its
 * memory is reused for the next.
 */
export interface ReplySink {
  begin(length: number): void;
  push(piece: Uint8Array): void;
}

/** The program's extension in the web process, given to our own page only. */
export interface PageExtension {
  /** The reply held under `token`, once; null for any other token. */
  take(token: string): Uint8Array<ArrayBuffer> | null;
  /**
   * Copies the reply held under `token` from `offset` into the whole of
   * `target`; false for a token it does not hold. A read past the reply's end throws.
   */
  read(token: string, offset: number, target: Uint8Array): boolean;
  /** The reply under `token` is no longer needed. */
  release(token: string): void;
  /** Begins the upload `id` of `total` bytes; throws the refusal. */
  beginUpload(id: string, total: number): void;
  /** Copies the next piece, at `offset`, before it returns; throws the refusal and forgets the upload. */
  writeUpload(id: string, offset: number, bytes: Uint8Array): void;
  /** Sends the whole upload to the program; throws when it is short, else `done` gets "" or the failure text. */
  finishUpload(id: string, done: (failure: string) => void): void;
}

export function pageExtension(): PageExtension | undefined {
  return (globalThis as unknown as Record<string, PageExtension | undefined>)[extensionObject];
}

const BASE = pageOrigin;
const SLICE = 4 * 1024 * 1024;
const PARALLEL = 4;

/** POSTs to one of the program's paths; a non-2xx answer rejects with its text. */
export async function post(path: string, headers: Record<string, string>, body: BodyInit | null): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(BASE + path, { method: "POST", headers, body });
  } catch (error) {
    throw shellError(error);
  }
  if (!response.ok) throw new ShellError(await response.text());
  return response;
}

function randomId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Runs `count` jobs, `PARALLEL` at a time, each told which of the runners
// it is on; the first failure wins.
async function inSlices(count: number, job: (index: number, runner: number) => Promise<void>): Promise<void> {
  let next = 0;
  const runner = async (_: unknown, at: number): Promise<void> => {
    while (next < count) await job(next++, at);
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, count) }, runner));
}

// The bytes of `body` from `start` on: a view of an array, or a made body's
// stretch written into the reused buffer `buffer` gives.
function pieceOf(
  body: Uint8Array<ArrayBuffer> | ByteSource,
  start: number,
  length: number,
  buffer: () => Uint8Array<ArrayBuffer>,
): Uint8Array<ArrayBuffer> {
  if (body instanceof Uint8Array) return body.subarray(start, start + length);
  const piece = buffer().subarray(0, length);
  body.copyTo(piece, start);
  return piece;
}

// A made body is written slice by slice into one buffer per runner, reused
// once its slice has been sent: the page holds a few slices, not the body.
async function uploadInSlices(body: Uint8Array<ArrayBuffer> | ByteSource): Promise<string> {
  const id = randomId();
  const total = body.byteLength;
  const buffers: Uint8Array<ArrayBuffer>[] = [];
  await inSlices(Math.ceil(total / SLICE), async (i, runner) => {
    const start = i * SLICE;
    const piece = pieceOf(
      body,
      start,
      Math.min(SLICE, total - start),
      () => (buffers[runner] ??= new Uint8Array(SLICE)),
    );
    await post(
      `${uploadPath}${id}`,
      {
        "content-type": "application/octet-stream",
        [wireHeaders.total]: String(total),
        [wireHeaders.offset]: String(start),
        [wireHeaders.sliceLength]: String(piece.byteLength),
      },
      piece,
    );
  });
  return id;
}

// The page hands over a yielding breath this often, so that a long save does
// not hold the page still.
const PIECES_BETWEEN_BREATHS = 8;

// The body goes into the extension's shared memory piece by piece: a made
// body passes through one reused buffer, so the page never holds it whole.
async function uploadThrough(
  extension: PageExtension,
  body: Uint8Array<ArrayBuffer> | ByteSource,
  id = randomId(),
): Promise<string> {
  const total = body.byteLength;
  let buffer: Uint8Array<ArrayBuffer> | undefined;
  try {
    extension.beginUpload(id, total);
    for (let start = 0, count = 1; start < total; start += SLICE, count++) {
      const piece = pieceOf(body, start, Math.min(SLICE, total - start), () => (buffer ??= new Uint8Array(SLICE)));
      extension.writeUpload(id, start, piece);
      if (count % PIECES_BETWEEN_BREATHS === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  } catch (error) {
    // A short upload is refused and dropped: the extension holds nothing of it.
    try {
      extension.finishUpload(id, () => undefined);
    } catch {
      // It was gone already.
    }
    throw shellError(error);
  }
  await new Promise<void>((resolve, reject) => {
    try {
      extension.finishUpload(id, (failure) => (failure === "" ? resolve() : reject(new ShellError(failure))));
    } catch (error) {
      reject(shellError(error));
    }
  });
  return id;
}

/**
 * Whether a raw body of this size moves piece by piece through the extension,
 * and so may be written straight into a file the program handed it.
 */
export function writesInPlace(byteLength: number): boolean {
  return byteLength > SLICE && pageExtension() !== undefined;
}

/**
 * Writes `body` piece by piece into the file the program handed the
 * extension for the upload `id`; resolves once the last piece is in.
 */
export async function fillFile(id: string, body: Uint8Array<ArrayBuffer> | ByteSource): Promise<void> {
  const extension = pageExtension();
  if (!extension) throw new ShellError("The page cannot write into the file.");
  await uploadThrough(extension, body, id);
}

/** The headers every command call carries: whether large replies may come through the extension. */
export function callHeaders(): Record<string, string> {
  return pageExtension() ? { [wireHeaders.via]: "extension" } : {};
}

/**
 * The request body of a raw call, its headers added to `headers`: the bytes
 * themselves, or, above one slice, nothing, with the upload that holds them named.
 */
export async function rawBody(
  raw: Uint8Array<ArrayBuffer> | ByteSource,
  headers: Record<string, string>,
): Promise<Uint8Array<ArrayBuffer>> {
  headers["content-type"] = "application/octet-stream";
  headers[wireHeaders.bodyLength] = String(raw.byteLength);
  if (raw.byteLength > SLICE) {
    const extension = pageExtension();
    headers[wireHeaders.upload] = extension ? await uploadThrough(extension, raw) : await uploadInSlices(raw);
    return new Uint8Array(0);
  }
  if (raw instanceof Uint8Array) return raw;
  const bytes = new Uint8Array(raw.byteLength);
  raw.copyTo(bytes, 0);
  return bytes;
}

const gone = () => new ShellError("The reply is no longer there.");

// The token of a reply the program handed to the extension, and its length.
function extensionToken(response: Response): { token: string; length: number } | null {
  const token = response.headers.get(wireHeaders.ext);
  if (token === null) return null;
  return { token, length: Number(response.headers.get(wireHeaders.length)) };
}

async function download(id: string, length: number, slice: number): Promise<ArrayBuffer> {
  const out = new Uint8Array(length);
  try {
    await inSlices(Math.ceil(length / slice), async (i) => {
      const start = i * slice;
      const size = Math.min(slice, length - start);
      const response = await post(
        `${blobPath}${id}`,
        { [wireHeaders.start]: String(start), [wireHeaders.sliceLength]: String(size) },
        null,
      );
      const piece = new Uint8Array(await response.arrayBuffer());
      if (piece.byteLength !== size) throw new ShellError("The reply arrived incomplete.");
      out.set(piece, start);
    });
  } finally {
    post(`${releasePath}${id}`, {}, null).catch(() => undefined);
  }
  return out.buffer;
}

// A reply on the custom scheme itself: in slices, JSON, or raw bytes.
async function schemeReply<T>(response: Response): Promise<T> {
  const blob = response.headers.get(wireHeaders.blob);
  if (blob !== null) {
    const length = Number(response.headers.get(wireHeaders.length));
    const slice = Number(response.headers.get(wireHeaders.slice)) || SLICE;
    return (await download(blob, length, slice)) as T;
  }
  const type = response.headers.get("content-type") ?? "";
  if (type.startsWith("application/json")) return (await response.json()) as T;
  return (await response.arrayBuffer()) as T;
}

/** A command's reply: its JSON, or an ArrayBuffer of its raw bytes, however they came. */
export async function reply<T>(response: Response): Promise<T> {
  const held = extensionToken(response);
  if (held === null) return schemeReply<T>(response);
  const bytes = pageExtension()?.take(held.token) ?? null;
  if (bytes === null || bytes.byteLength !== held.length) throw gone();
  return bytes.buffer as T;
}

const EXTENSION_PIECE = 1024 * 1024;
// Reading and decoding an hour of sound takes seconds: the page is let
// respond every so often meanwhile.
const EXTENSION_YIELD = 32 * EXTENSION_PIECE;

// A reply held by the extension, read piece by piece into one reused buffer,
// so that the page never holds a second whole copy; released at the end.
async function readExtensionPieces(token: string, length: number, sink: ReplySink): Promise<void> {
  const extension = pageExtension();
  if (!extension || !Number.isSafeInteger(length) || length < 0) throw gone();
  try {
    const buffer = new Uint8Array(Math.min(EXTENSION_PIECE, length));
    sink.begin(length);
    for (let at = 0; at < length;) {
      const piece = buffer.subarray(0, Math.min(EXTENSION_PIECE, length - at));
      let held: boolean;
      try {
        held = extension.read(token, at, piece);
      } catch (error) {
        throw shellError(error);
      }
      if (!held) throw gone();
      sink.push(piece);
      at += piece.length;
      if (at % EXTENSION_YIELD === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  } finally {
    extension.release(token);
  }
}

/**
 * A raw reply handed to `sink`: piece by piece as it is read from the
 * extension, or whole when it came another way.
 */
export async function replyInPieces(response: Response, sink: ReplySink): Promise<void> {
  const held = extensionToken(response);
  if (held !== null) return readExtensionPieces(held.token, held.length, sink);
  const bytes = new Uint8Array(await schemeReply<ArrayBuffer>(response));
  sink.begin(bytes.byteLength);
  sink.push(bytes);
}
