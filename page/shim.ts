// The page's door to the desktop program: named commands, events from native
// code, and the window. In a plain browser isDesktop() is false and every
// call rejects.
//
// Transport: POST ovra://localhost/__cmd/<name> with JSON arguments, or a raw
// body whose options travel in x-ovra-* headers. A failure comes back as a
// non-2xx answer whose body is the failure text; the promise rejects with a
// ShellError whose message is that text. Large bodies move as transfer.ts
// says.

import { closeRequestedEvent, commandPath, pageScheme, shellObject } from "./facts";
import type { PageCommand } from "./page-commands";
import { ShellError } from "./shell-error";
import { callHeaders, post, rawBody, reply, replyInPieces, type ByteSource, type ReplySink } from "./transfer";

export { ShellError } from "./shell-error";
export {
  fillFile,
  pageExtension,
  writesInPlace,
  type ByteSource,
  type PageExtension,
  type ReplySink,
} from "./transfer";

export type Unlisten = () => void;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** A raw body, sent as it stands. */
export type RawArgs = ArrayBuffer | ArrayBufferView | ByteSource;
/** JSON arguments, or raw bytes for the commands that take a raw body. */
export type InvokeArgs = Record<string, unknown> | RawArgs;

function isByteSource(args: InvokeArgs | undefined): args is ByteSource {
  return typeof (args as Partial<ByteSource> | undefined)?.copyTo === "function";
}

/** Sent by the program when the user asks to close the window. */
export const CLOSE_REQUESTED = closeRequestedEvent;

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
  return typeof location !== "undefined" && location.protocol === `${pageScheme}:` && location.host === "localhost";
}

// Bodies are never backed by shared memory, which fetch cannot send.
function asBytes(args: ArrayBuffer | ArrayBufferView): Uint8Array<ArrayBuffer> {
  if (args instanceof Uint8Array) return args as Uint8Array<ArrayBuffer>;
  if (args instanceof ArrayBuffer) return new Uint8Array(args);
  return new Uint8Array(args.buffer as ArrayBuffer, args.byteOffset, args.byteLength);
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
  return reply<T>(await command(name, args, options));
}

/**
 * Calls a command that replies raw bytes and hands them to `sink` as they
 * are read from the extension; a reply that comes another way is handed on
 * whole. Rejects as `invoke` does.
 */
export async function invokeInPieces(name: PageCommand, args: InvokeArgs, sink: ReplySink): Promise<void> {
  return replyInPieces(await command(name, args), sink);
}

const notDesktop = () => new ShellError("Not running in the desktop program");

async function command(name: string, args?: InvokeArgs, options?: InvokeOptions): Promise<Response> {
  if (!isDesktop()) throw notDesktop();
  const headers: Record<string, string> = { ...(options?.headers ?? {}), ...callHeaders() };
  let body: BodyInit;
  if (args instanceof ArrayBuffer || ArrayBuffer.isView(args) || isByteSource(args)) {
    body = await rawBody(isByteSource(args) ? args : asBytes(args), headers);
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
  if (!isDesktop()) throw notDesktop();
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
