// The page's door to the desktop program: named commands, events from native
// code, and the window. In a plain browser isDesktop() is false and every
// call rejects.
//
// Transport: POST ovra://localhost/__cmd/<name> with JSON arguments, or a raw
// body whose options travel in x-ovra-* headers. A failure comes back as a
// non-2xx answer whose body is the failure text; the promise rejects with
// that text itself (a string, not an Error). Bodies above one slice move in
// slices so that large files stay fast. A large raw reply is fetched once from
// the program's loopback transfer channel, whose address (with a single-use
// token) comes in the command's answer; without that channel, or when it
// cannot be reached, it comes in slices too. When the program's web-process
// extension is there, large bodies move through it instead, as shared memory.

import {
  blobPath,
  closeRequestedEvent,
  commandPath,
  extensionObject,
  pageOrigin,
  releasePath,
  shellObject,
  uploadPath,
  type PageCommand,
  wireHeaders,
} from "./facts";

export type Unlisten = () => void;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/**
 * A raw body made on demand, a stretch at a time, so that a large one is
 * never held whole: `copyTo` fills `out` with the bytes from `offset` on.
 */
export interface ByteSource {
  readonly byteLength: number;
  copyTo(out: Uint8Array, offset: number): void;
}

/** JSON arguments, or raw bytes for the commands that take a raw body. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView | ByteSource;

function isByteSource(args: InvokeArgs | undefined): args is ByteSource {
  return typeof (args as Partial<ByteSource> | undefined)?.copyTo === "function";
}

/** Sent by the program when the user asks to close the window. */
export const CLOSE_REQUESTED = closeRequestedEvent;

const BASE = pageOrigin;
const SLICE = 4 * 1024 * 1024;
const PARALLEL = 4;

type Handler = (event: ShellEvent) => void;

interface ShellGlobal {
  listeners: Map<string, Set<Handler>>;
  dispatch(event: string, payload: unknown): void;
}

function shellGlobal(): ShellGlobal {
  const holder = globalThis as unknown as Record<string, ShellGlobal | undefined>;
  let shell = holder[shellObject];
  if (!shell) {
    const listeners = new Map<string, Set<Handler>>();
    shell = holder[shellObject] = {
      listeners,
      dispatch(event: string, payload: unknown): void {
        for (const handler of [...(listeners.get(event) ?? [])]) {
          try {
            handler({ event, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
    };
  }
  return shell;
}

export function isDesktop(): boolean {
  return typeof location !== "undefined" && location.protocol === "ovra:" && location.host === "localhost";
}

function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function randomId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Bodies are never backed by shared memory, which fetch cannot send.
function asBytes(args: ArrayBuffer | ArrayBufferView): Uint8Array<ArrayBuffer> {
  if (args instanceof Uint8Array) return args as Uint8Array<ArrayBuffer>;
  if (args instanceof ArrayBuffer) return new Uint8Array(args);
  return new Uint8Array(args.buffer as ArrayBuffer, args.byteOffset, args.byteLength);
}

async function post(path: string, headers: Record<string, string>, body: BodyInit | null): Promise<Response> {
  let response: Response;
  try {
    response = await fetch(BASE + path, { method: "POST", headers, body });
  } catch (error) {
    throw failureText(error);
  }
  if (!response.ok) throw await response.text();
  return response;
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
async function upload(body: Uint8Array<ArrayBuffer> | ByteSource): Promise<string> {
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
      if (piece.byteLength !== size) throw "The reply arrived incomplete.";
      out.set(piece, start);
    });
  } finally {
    post(`${releasePath}${id}`, {}, null).catch(() => undefined);
  }
  return out.buffer;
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
  /** Hands `bytes` to the program as the upload `id`; `done` gets "" or the failure text. */
  upload(id: string, bytes: Uint8Array, done: (failure: string) => void): void;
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

// The page hands over a yielding breath this often, so that a long save does
// not hold the page still.
const PIECES_BETWEEN_BREATHS = 8;

// The body goes into the extension's shared memory piece by piece: a made
// body passes through one reused buffer, so the page never holds it whole.
async function uploadThrough(extension: PageExtension, body: Uint8Array<ArrayBuffer> | ByteSource): Promise<string> {
  const id = randomId();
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
    throw failureText(error);
  }
  await new Promise<void>((resolve, reject) => {
    try {
      extension.finishUpload(id, (failure) => (failure === "" ? resolve() : reject(failure)));
    } catch (error) {
      reject(failureText(error));
    }
  });
  return id;
}

// A reply the program handed to the extension; null when it came another way.
function extensionReply(response: Response): Uint8Array<ArrayBuffer> | null {
  const token = response.headers.get(wireHeaders.ext);
  if (token === null) return null;
  const bytes = pageExtension()?.take(token) ?? null;
  if (bytes === null || bytes.byteLength !== Number(response.headers.get(wireHeaders.length))) {
    throw "The reply is no longer there.";
  }
  return bytes;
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

const EXTENSION_PIECE = 1024 * 1024;
// Reading and decoding an hour of sound takes seconds: the page is let
// respond every so often meanwhile.
const EXTENSION_YIELD = 32 * EXTENSION_PIECE;

// A reply held by the extension, read piece by piece into one reused buffer,
// so that the page never holds a second whole copy; released at the end.
async function readExtensionPieces(token: string, length: number, sink: ReplySink): Promise<void> {
  const extension = pageExtension();
  if (!extension || !Number.isSafeInteger(length) || length < 0) throw "The reply is no longer there.";
  try {
    const buffer = new Uint8Array(Math.min(EXTENSION_PIECE, length));
    sink.begin(length);
    for (let at = 0; at < length;) {
      const piece = buffer.subarray(0, Math.min(EXTENSION_PIECE, length - at));
      let held: boolean;
      try {
        held = extension.read(token, at, piece);
      } catch (error) {
        throw failureText(error);
      }
      if (!held) throw "The reply is no longer there.";
      sink.push(piece);
      at += piece.length;
      if (at % EXTENSION_YIELD === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  } finally {
    extension.release(token);
  }
}

// One GET from the transfer channel, each piece handed on as it arrives and
// the whole held to the announced length.
async function readBulk(url: string, length: number, sink: ReplySink): Promise<void> {
  if (!url.startsWith("http://127.0.0.1:") || !Number.isSafeInteger(length) || length < 0) {
    throw "The reply is malformed.";
  }
  let response: Response;
  try {
    response = await fetch(url, {
      cache: "no-store",
      credentials: "omit",
      redirect: "error",
      referrerPolicy: "no-referrer",
    });
  } catch (error) {
    throw `The reply could not be fetched: ${failureText(error)}`;
  }
  if (!response.ok || !response.body) throw `The reply could not be fetched (HTTP ${response.status}).`;
  sink.begin(length);
  const reader = response.body.getReader();
  let at = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value.byteLength > length - at) throw "The reply arrived too long.";
      sink.push(value);
      at += value.byteLength;
    }
  } catch (error) {
    reader.cancel().catch(() => undefined);
    throw typeof error === "string" ? error : `The reply could not be fetched: ${failureText(error)}`;
  }
  if (at !== length) throw "The reply arrived incomplete.";
}

/** A sink that gathers the reply into one buffer of its length. */
function wholeReply(): ReplySink & { bytes: Uint8Array } {
  let at = 0;
  return {
    bytes: new Uint8Array(0),
    begin(length) {
      this.bytes = new Uint8Array(length);
      at = 0;
    },
    push(piece) {
      this.bytes.set(piece, at);
      at += piece.byteLength;
    },
  };
}

// The channel may be out of reach (its few connections held by other
// programs): bytes nobody fetched from it come the slower way instead, handed
// to `sink` from its start again. The channel's own failure stands when they
// are no longer there.
async function readBulkOrSlices(url: string, length: number, sink: ReplySink): Promise<void> {
  try {
    await readBulk(url, length, sink);
  } catch (failure) {
    let bytes: ArrayBuffer;
    try {
      const token = url.slice(url.lastIndexOf("/") + 1);
      bytes = await schemeReply<ArrayBuffer>(await post(`/__unbulk/${encodeURIComponent(token)}`, {}, null));
    } catch {
      throw failure;
    }
    if (!(bytes instanceof ArrayBuffer) || bytes.byteLength !== length) throw failure;
    sink.begin(length);
    sink.push(new Uint8Array(bytes));
  }
}

/** The shell's own facilities, called by the shim itself. */
type ShellFacility = `shell.${string}`;

/**
 * Calls one of the program's commands by name. Resolves with the JSON reply,
 * or with an ArrayBuffer for commands that reply raw bytes; rejects with the
 * failure text.
 */
export function invoke<T = unknown>(
  name: PageCommand | ShellFacility,
  args?: InvokeArgs,
  options?: InvokeOptions,
): Promise<T> {
  return invokeNamed<T>(name, args, options);
}

/** `invoke` for any name: test builds add commands of their own. */
export async function invokeNamed<T = unknown>(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  const response = await command(name, args, options);
  const shared = extensionReply(response);
  if (shared !== null) return shared.buffer as T;
  const bulk = response.headers.get("x-ovra-bulk");
  if (bulk === null) return schemeReply<T>(response);
  const whole = wholeReply();
  await readBulkOrSlices(bulk, Number(response.headers.get(wireHeaders.length) ?? NaN), whole);
  return whole.bytes.buffer as T;
}

/**
 * Calls a command that replies raw bytes and hands them to `sink` as they
 * arrive from the transfer channel or are read from the extension; a reply
 * that comes another way is handed on whole. Rejects as `invoke` does.
 */
export async function invokeInPieces(name: PageCommand, args: InvokeArgs, sink: ReplySink): Promise<void> {
  const response = await command(name, args);
  const token = response.headers.get(wireHeaders.ext);
  if (token !== null) return readExtensionPieces(token, Number(response.headers.get(wireHeaders.length)), sink);
  const bulk = response.headers.get("x-ovra-bulk");
  if (bulk !== null) return readBulkOrSlices(bulk, Number(response.headers.get(wireHeaders.length) ?? NaN), sink);
  const bytes = new Uint8Array(await schemeReply<ArrayBuffer>(response));
  sink.begin(bytes.byteLength);
  sink.push(bytes);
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

async function command(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<Response> {
  if (!isDesktop()) throw "Not running in the desktop program";
  const headers: Record<string, string> = { ...(options?.headers ?? {}) };
  const extension = pageExtension();
  if (extension) headers[wireHeaders.via] = "extension";
  let body: BodyInit;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args) || isByteSource(args)) {
    const raw = isByteSource(args) ? args : asBytes(args);
    headers["content-type"] = "application/octet-stream";
    headers[wireHeaders.bodyLength] = String(raw.byteLength);
    if (raw.byteLength > SLICE) {
      headers[wireHeaders.upload] = extension ? await uploadThrough(extension, raw) : await upload(raw);
      body = new Uint8Array(0);
    } else if (raw instanceof Uint8Array) {
      body = raw;
    } else {
      const bytes = new Uint8Array(raw.byteLength);
      raw.copyTo(bytes, 0);
      body = bytes;
    }
  } else {
    headers["content-type"] = "application/json";
    body = JSON.stringify(args ?? {});
  }
  return post(`${commandPath}${encodeURIComponent(name)}`, headers, body);
}

/**
 * Subscribes to a native event. Resolves once the subscription stands, with
 * the function that ends it.
 */
export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  if (!isDesktop()) throw "Not running in the desktop program";
  const shell = shellGlobal();
  const wrapped = handler as Handler;
  let set = shell.listeners.get(event);
  if (!set) {
    set = new Set();
    shell.listeners.set(event, set);
  }
  set.add(wrapped);
  try {
    await invoke("shell.event.listen", { event });
  } catch (error) {
    set.delete(wrapped);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    shell.listeners.get(event)?.delete(wrapped);
    invoke("shell.event.unlisten", { event }).catch(() => undefined);
  };
}

/** Destroys the main window; the program then ends. */
export async function destroy(): Promise<void> {
  await invoke("shell.window.destroy");
}

if (isDesktop()) shellGlobal();
