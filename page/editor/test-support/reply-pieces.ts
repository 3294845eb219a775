import type { ReplySink } from "../../shim";

/** `invokeInPieces` for a stand-in shim: the stand-in's whole reply handed on as one piece. */
export function inPiecesOf(invoke: (name: string, args: unknown) => Promise<unknown>) {
  return async (name: string, args: unknown, sink: ReplySink): Promise<void> => {
    const bytes = new Uint8Array((await invoke(name, args)) as ArrayBuffer);
    sink.begin(bytes.length);
    sink.push(bytes);
  };
}
