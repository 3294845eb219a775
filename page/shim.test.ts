import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CLOSE_REQUESTED,
  destroy,
  fillFile,
  invoke,
  invokeNamed,
  isDesktop,
  listen,
  ShellError,
  writesInPlace,
  type ByteSource,
} from "./shim";

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: unknown;
  init: RequestInit;
}

const MiB = 1024 * 1024;
let sent: Sent[] = [];
let answer: (s: Sent) => Response;

function dispatch(event: string, payload: unknown): void {
  (globalThis as unknown as { __ovraShell: { dispatch(e: string, p: unknown): void } }).__ovraShell.dispatch(
    event,
    payload,
  );
}

beforeEach(() => {
  sent = [];
  answer = () => new Response("null", { headers: { "content-type": "application/json" } });
  vi.stubGlobal("location", { protocol: "ovra:", host: "localhost" });
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const s = { url, headers: { ...(init.headers as Record<string, string>) }, body: init.body, init };
    sent.push(s);
    return answer(s);
  });
});

afterEach(() => vi.unstubAllGlobals());

describe("outside the desktop program", () => {
  it("is not the desktop and every call rejects", async () => {
    vi.stubGlobal("location", { protocol: "https:", host: "example.com" });
    expect(isDesktop()).toBe(false);
    await expect(invoke("update_platform")).rejects.toThrow(new ShellError("Not running in the desktop program"));
    await expect(listen("ovra-open-sounds", () => {})).rejects.toThrow(
      new ShellError("Not running in the desktop program"),
    );
    expect(sent).toEqual([]);
  });
});

describe("invoke", () => {
  it("posts JSON arguments and resolves with the JSON reply", async () => {
    answer = () =>
      new Response('{"nativePath":"/a.wav","name":"a.wav"}', { headers: { "content-type": "application/json" } });
    const reply = await invoke("choose_sound_file", { suggestedName: "Song.wav", format: "wav" });
    expect(reply).toEqual({ nativePath: "/a.wav", name: "a.wav" });
    expect(sent[0].url).toBe("ovra://localhost/__cmd/choose_sound_file");
    expect(sent[0].headers["content-type"]).toBe("application/json");
    expect(JSON.parse(sent[0].body as string)).toEqual({ suggestedName: "Song.wav", format: "wav" });
    await invoke("take_open_sounds");
    expect(sent[1].body).toBe("{}");
  });

  it("sends raw bytes with their headers and resolves raw replies as an ArrayBuffer", async () => {
    answer = () => new Response(new Uint8Array([1, 2, 3]), { headers: { "content-type": "application/octet-stream" } });
    const bytes = new Uint8Array([9, 8, 7, 6]);
    const reply = await invoke<ArrayBuffer>("resample_sound", bytes.subarray(1), {
      headers: { "x-ovra-rate": "48000" },
    });
    expect(Array.from(new Uint8Array(reply))).toEqual([1, 2, 3]);
    expect(sent[0].headers).toMatchObject({
      "content-type": "application/octet-stream",
      "x-ovra-rate": "48000",
      "x-ovra-body-length": "3",
    });
    expect(Array.from(sent[0].body as Uint8Array)).toEqual([8, 7, 6]);
  });

  it("rejects with a ShellError of the failure text itself", async () => {
    answer = () => new Response("Command nope not found", { status: 404 });
    await expect(invokeNamed("nope")).rejects.toBeInstanceOf(ShellError);
    await expect(invokeNamed("nope")).rejects.toThrow(new ShellError("Command nope not found"));
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Load failed");
    });
    await expect(invokeNamed("x")).rejects.toThrow(new ShellError("Load failed"));
  });

  it("uploads a large body in slices before the call", async () => {
    const bytes = new Uint8Array(9 * MiB + 3);
    bytes[9 * MiB + 2] = 77;
    await invoke("write_sound_file", bytes, { headers: { "x-ovra-path": "L2E=" } });
    const slices = sent.filter((s) => s.url.includes("/__upload/"));
    expect(slices.map((s) => Number(s.headers["x-ovra-offset"])).sort((a, b) => a - b)).toEqual([0, 4 * MiB, 8 * MiB]);
    expect(slices.every((s) => s.headers["x-ovra-total"] === String(9 * MiB + 3))).toBe(true);
    const last = slices.find((s) => s.headers["x-ovra-offset"] === String(8 * MiB))!;
    expect((last.body as Uint8Array).byteLength).toBe(MiB + 3);
    expect((last.body as Uint8Array)[MiB + 2]).toBe(77);
    const call = sent[sent.length - 1];
    expect(call.url).toBe("ovra://localhost/__cmd/write_sound_file");
    expect(call.headers["x-ovra-upload"]).toBe(slices[0].url.split("/").pop());
    expect(call.headers["x-ovra-path"]).toBe("L2E=");
    expect((call.body as Uint8Array).byteLength).toBe(0);
  });

  it("makes a body slice by slice as it uploads it, and a small one whole", async () => {
    const pattern = (at: number) => (at * 7) % 251;
    const made: number[] = [];
    const source = (byteLength: number) => ({
      byteLength,
      copyTo(out: Uint8Array, offset: number) {
        made.push(out.byteLength);
        for (let i = 0; i < out.byteLength; i++) out[i] = pattern(offset + i);
      },
    });
    // Slice buffers are reused: keep what each request carried when it was sent.
    const carried = new Map<Sent, Uint8Array>();
    const fake = fetch;
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      const body = init.body;
      const copy = body instanceof Uint8Array ? new Uint8Array(body) : null;
      const reply = fake(url, init);
      if (copy)
        carried.set(
          sent.find((s) => s.init === init)!,
          copy,
        );
      return reply;
    });
    const total = 9 * MiB + 3;
    await invoke("write_sound_file", source(total), { headers: { "x-ovra-path": "L2E=" } });
    expect(made.every((length) => length <= 4 * MiB)).toBe(true);
    const slices = sent.filter((s) => s.url.includes("/__upload/"));
    expect(slices).toHaveLength(3);
    for (const s of slices) {
      const start = Number(s.headers["x-ovra-offset"]);
      const bytes = carried.get(s)!;
      expect(bytes.byteLength).toBe(Math.min(4 * MiB, total - start));
      expect(bytes.every((v, i) => v === pattern(start + i))).toBe(true);
    }
    const call = sent[sent.length - 1];
    expect(call.headers["x-ovra-upload"]).toBe(slices[0].url.split("/").pop());
    expect(call.headers["x-ovra-body-length"]).toBe(String(total));

    sent = [];
    await invoke("write_sound_file", source(5));
    expect(sent).toHaveLength(1);
    expect(Array.from(carried.get(sent[0])!)).toEqual([0, 7, 14, 21, 28]);
  });

  it("fetches a large reply in slices into one buffer and releases it", async () => {
    const total = 2 * 5 + 3;
    answer = (s) => {
      if (s.url.endsWith("/__cmd/read_sound_file")) {
        return new Response(null, {
          headers: { "x-ovra-blob": "b1", "x-ovra-length": String(total), "x-ovra-slice": "5" },
        });
      }
      if (s.url.includes("/__blob/b1")) {
        const start = Number(s.headers["x-ovra-start"]);
        const size = Number(s.headers["x-ovra-slice-length"]);
        return new Response(Uint8Array.from({ length: size }, (_, i) => start + i));
      }
      return new Response("null", { headers: { "content-type": "application/json" } });
    };
    const reply = await invoke<ArrayBuffer>("read_sound_file", { path: "/a.wav" });
    expect(Array.from(new Uint8Array(reply))).toEqual(Array.from({ length: total }, (_, i) => i));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.some((s) => s.url === "ovra://localhost/__release/b1")).toBe(true);
  });

  it("fails a sliced reply that arrives short, and still releases it", async () => {
    answer = (s) => {
      if (s.url.includes("/__cmd/"))
        return new Response(null, { headers: { "x-ovra-blob": "b2", "x-ovra-length": "10", "x-ovra-slice": "10" } });
      if (s.url.includes("/__blob/")) return new Response(new Uint8Array(4));
      return new Response("null", { headers: { "content-type": "application/json" } });
    };
    await expect(invoke("read_sound_file", { path: "/a" })).rejects.toThrow(
      new ShellError("The reply arrived incomplete."),
    );
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.some((s) => s.url.endsWith("/__release/b2"))).toBe(true);
  });
});

// Stands in for the program's extension in the web process: keeps each
// upload's pieces as the real one does, refusing what `refuse` names.
class StandInExtension {
  held = new Map<string, { bytes: Uint8Array; written: number }>();
  finished = new Map<string, Uint8Array>();
  pieces: Uint8Array[] = [];
  refuse: { write?: string; finish?: string; done?: string } = {};

  take(): null {
    return null;
  }
  beginUpload(id: string, total: number): void {
    this.held.set(id, { bytes: new Uint8Array(total), written: 0 });
  }
  writeUpload(id: string, offset: number, bytes: Uint8Array): void {
    const upload = this.held.get(id);
    if (!upload) throw new Error("The upload is not there.");
    if (this.refuse.write) {
      this.held.delete(id);
      throw new Error(this.refuse.write);
    }
    this.pieces.push(bytes);
    upload.bytes.set(bytes, offset);
    upload.written += bytes.byteLength;
  }
  finishUpload(id: string, done: (failure: string) => void): void {
    const upload = this.held.get(id);
    if (!upload) throw new Error("The upload is not there.");
    this.held.delete(id);
    if (upload.written !== upload.bytes.byteLength) throw new Error("The upload is incomplete.");
    if (this.refuse.finish) throw new Error(this.refuse.finish);
    this.finished.set(id, upload.bytes);
    setTimeout(() => done(this.refuse.done ?? ""), 0);
  }
}

describe("large bodies through the page's extension", () => {
  let extension: StandInExtension;
  const pattern = (at: number) => (at * 7) % 251;
  const made = (byteLength: number, copied: Uint8Array[] = []) => ({
    byteLength,
    copyTo(out: Uint8Array, offset: number) {
      copied.push(out);
      for (let i = 0; i < out.byteLength; i++) out[i] = pattern(offset + i);
    },
  });
  const patterned = (length: number) => Uint8Array.from({ length }, (_, i) => pattern(i));

  beforeEach(() => {
    extension = new StandInExtension();
    vi.stubGlobal("__ovraBulk", extension);
  });

  it("hands a made body and a large array over piece by piece, then calls the command with the upload", async () => {
    const total = 9 * MiB + 3;
    const copied: Uint8Array[] = [];
    for (const body of [made(total, copied), patterned(total)]) {
      sent = [];
      extension.pieces = [];
      await invoke("write_sound_file", body, { headers: { "x-ovra-path": "L2E=" } });
      expect(sent).toHaveLength(1);
      const call = sent[0];
      expect(call.url).toBe("ovra://localhost/__cmd/write_sound_file");
      expect(call.headers).toMatchObject({ "x-ovra-via": "extension", "x-ovra-body-length": String(total) });
      expect((call.body as Uint8Array).byteLength).toBe(0);
      const bytes = extension.finished.get(call.headers["x-ovra-upload"])!;
      expect(bytes.byteLength).toBe(total);
      expect(bytes.every((v, i) => v === pattern(i))).toBe(true);
      expect(extension.pieces.map((piece) => piece.byteLength)).toEqual([4 * MiB, 4 * MiB, MiB + 3]);
    }
    // The made body passed through one buffer, reused for every piece.
    expect(new Set(copied.map((piece) => piece.buffer)).size).toBe(1);
    expect(extension.held.size).toBe(0);
  });

  it("fills the upload the program named with a large body, and says which bodies go that way", async () => {
    const id = "0123456789abcdef0123";
    await fillFile(id, made(9 * MiB));
    expect(sent).toEqual([]);
    expect(extension.finished.get(id)!.every((v, i) => v === pattern(i))).toBe(true);
    expect([writesInPlace(4 * MiB), writesInPlace(4 * MiB + 1)]).toEqual([false, true]);
    vi.stubGlobal("__ovraBulk", undefined);
    expect(writesInPlace(9 * MiB)).toBe(false);
    await expect(fillFile(id, made(9 * MiB))).rejects.toThrow(new ShellError("The page cannot write into the file."));
  });

  it("keeps a body of one slice or less to the call itself", async () => {
    await invoke("write_sound_file", made(4 * MiB));
    expect(extension.finished.size).toBe(0);
    expect((sent[0].body as Uint8Array).byteLength).toBe(4 * MiB);
  });

  it("rejects with the refusal's text, sends no command and leaves nothing held", async () => {
    const cases: [string, StandInExtension["refuse"] | "copy fails", string][] = [
      ["a refused piece", { write: "The piece lies outside the upload." }, "The piece lies outside the upload."],
      ["a refused finish", { finish: "The page is gone." }, "The page is gone."],
      ["an upload the program refuses", { done: "Not enough memory." }, "Not enough memory."],
      ["a body that cannot be made", "copy fails", "the encoder failed"],
    ];
    for (const [name, refuse, text] of cases) {
      sent = [];
      extension = new StandInExtension();
      vi.stubGlobal("__ovraBulk", extension);
      let body: ByteSource = made(9 * MiB);
      if (refuse === "copy fails") {
        body = {
          byteLength: 9 * MiB,
          copyTo: (_out: Uint8Array, offset: number) => {
            if (offset > 0) throw new Error("the encoder failed");
          },
        };
      } else {
        extension.refuse = refuse;
      }
      await expect(invoke("write_sound_file", body), name).rejects.toThrow(new ShellError(text));
      expect(sent, name).toEqual([]);
      expect(extension.held.size, name).toBe(0);
    }
  });
});

describe("listen and destroy", () => {
  it("subscribes natively, delivers events and unlistens once", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>("ovra-open-sounds", (e) => seen.push([e.event, e.payload]));
    expect(JSON.parse(sent[0].body as string)).toEqual({ event: "ovra-open-sounds" });
    expect(sent[0].url).toBe("ovra://localhost/__cmd/shell.event.listen");
    dispatch("ovra-open-sounds", null);
    dispatch("other", 1);
    unlisten();
    unlisten();
    dispatch("ovra-open-sounds", 2);
    expect(seen).toEqual([["ovra-open-sounds", null]]);
    expect(sent.filter((s) => s.url.endsWith("shell.event.unlisten")).length).toBe(1);
  });

  it("keeps no handler when the subscription fails", async () => {
    answer = () => new Response("Command shell.event.listen not allowed by ACL", { status: 403 });
    const handler = vi.fn();
    await expect(listen(CLOSE_REQUESTED, handler)).rejects.toThrow(
      new ShellError("Command shell.event.listen not allowed by ACL"),
    );
    dispatch(CLOSE_REQUESTED, null);
    expect(handler).not.toHaveBeenCalled();
  });

  it("a throwing handler does not stop the others", async () => {
    const second = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", second);
    dispatch("e", 5);
    expect(second).toHaveBeenCalledWith({ event: "e", payload: 5 });
  });

  it("destroy asks for the window's destruction", async () => {
    await destroy();
    expect(sent[0].url).toBe("ovra://localhost/__cmd/shell.window.destroy");
  });
});
