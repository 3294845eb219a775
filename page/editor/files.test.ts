import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ShellError } from "../shell-error";

const shim = vi.hoisted(() => ({
  desktop: false,
  calls: [] as { name: string; args: unknown; headers?: Record<string, string> }[],
  answer: (() => null) as (name: string, args: unknown) => unknown,
  listeners: new Map<string, () => void>(),
  listenFailure: null as string | null,
  // Bodies filled into the program's file: writes in place when set.
  fill: null as ((write: string, body: Uint8Array) => Promise<void>) | null,
}));

vi.mock("../shim", async () => {
  const invoke = async (name: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    shim.calls.push({ name, args, headers: options?.headers });
    return shim.answer(name, args);
  };
  const { inPiecesOf } = await import("./test-support/reply-pieces");
  return {
    isDesktop: () => shim.desktop,
    invoke,
    invokeInPieces: inPiecesOf(invoke),
    writesInPlace: () => shim.fill !== null,
    fillFile: (write: string, body: Uint8Array) => shim.fill!(write, body),
    listen: async (event: string, handler: () => void) => {
      if (shim.listenFailure) throw new ShellError(shim.listenFailure);
      shim.listeners.set(event, handler);
      return () => shim.listeners.delete(event);
    },
  };
});

import {
  base64Utf8,
  fileFailure,
  displayNameOf,
  isOpenableName,
  isProjectName,
  isWavName,
  type BrowserFileHandle,
  type FileLike,
  type SoundHandle,
} from "./files";
import { browserFiles } from "./browser-files";
import { desktopFiles } from "./desktop-files";

beforeEach(() => {
  shim.desktop = false;
  shim.calls = [];
  shim.answer = () => null;
  shim.listeners.clear();
  shim.listenFailure = null;
  shim.fill = null;
});

afterEach(() => vi.unstubAllGlobals());

describe("file names", () => {
  it.each([
    ["Song.OVRS", "Song", true, true, false],
    ["Take.Mp3", "Take", false, true, false],
    ["A.WAV", "A", false, true, true],
    ["a.WEBM", "a", false, true, false],
    ["notes.txt", "notes.txt", false, false, false],
    ["a.aiff", "a.aiff", false, false, false],
    ["take.wav.bak", "take.wav.bak", false, false, false],
    ["", "Untitled", false, false, false],
  ])("%j: display %j, project %s, openable %s, wav %s", (name, display, project, openable, wav) => {
    expect(displayNameOf(name)).toBe(display);
    expect(isProjectName(name)).toBe(project);
    expect(isOpenableName(name)).toBe(openable);
    expect(isWavName(name)).toBe(wav);
  });

  // A refusal that names its file already, from the program or the page, is not named twice.
  it.each([
    ["big.wav", new Error("No such file or directory (os error 2)"), "big.wav: No such file or directory (os error 2)"],
    [
      "big.wav",
      new ShellError("big.wav is too large to open: it would hold 200.0 GB"),
      "big.wav is too large to open: it would hold 200.0 GB",
    ],
    ["big.wav", new Error("big.wavs are odd"), "big.wav: big.wavs are odd"],
  ])("%s failing with %s reads %j", (name, error, text) => {
    expect(fileFailure(name, error).message).toBe(text);
  });

  it("the path header is the Base64 of the path's UTF-8 bytes", () => {
    const path = "C:\\Música\\Take.wav";
    expect(base64Utf8(path)).toBe(Buffer.from(path, "utf8").toString("base64"));
    expect(atob(base64Utf8(path))).toContain("\xc3\xba"); // ú as two bytes
  });
});

const handle = (nativePath: string): SoundHandle => ({ nativePath, name: nativePath.split("/").pop() as string });
const bytesOf = (text: string) => new TextEncoder().encode(text).buffer as ArrayBuffer;

describe("desktop", () => {
  const {
    drainOpenRequests,
    listenForDroppedFiles,
    pickSoundsToOpen: pickSoundsNative,
    reopen: reopenHandle,
    save: saveSoundFile,
  } = desktopFiles;
  beforeEach(() => {
    shim.desktop = true;
  });

  it("drains the open queue after subscribing, in order, past files that fail, each failure naming its file", async () => {
    const queue = [handle("/a/one.wav"), handle("/a/gone.wav"), handle("/a/noise.wav"), handle("/a/two.wav")];
    shim.answer = (name, args) => {
      if (name === "take_open_sounds") return queue.splice(0);
      const path = (args as { path: string }).path;
      if (path.includes("gone")) throw new ShellError("No such file or directory (os error 2)");
      return bytesOf(path);
    };
    const opened: string[] = [];
    const errors: unknown[] = [];
    await drainOpenRequests(
      async (file: FileLike, h) => {
        if (file.name === "noise.wav") throw new Error("This file is not a sound OvraSound can read");
        opened.push(`${file.name}=${new TextDecoder().decode(await file.arrayBuffer())}@${h.nativePath}`);
      },
      (error) => errors.push(error),
    );
    expect(shim.listeners.has("ovra-open-sounds")).toBe(true);
    expect(shim.calls.map((c) => c.name)).toEqual(["take_open_sounds", ...Array(4).fill("read_sound_file")]);
    expect(opened).toEqual(["one.wav=/a/one.wav@/a/one.wav", "two.wav=/a/two.wav@/a/two.wav"]);
    expect(errors.map((error) => (error as Error).message)).toEqual([
      "gone.wav: No such file or directory (os error 2)",
      "noise.wav: This file is not a sound OvraSound can read",
    ]);
  });

  it("says which file is being read, from before its read until it is read, also when the read fails", async () => {
    const events: string[] = [];
    const report = (name: string) => (events.push(`reading ${name}`), () => void events.push(`read ${name}`));
    shim.answer = (name, args) => {
      if (name === "take_open_sounds") return [handle("/q/one.wav"), handle("/q/gone.wav")];
      if (name === "pick_sound_files") return [handle("/p/picked.wav")];
      const path = (args as { path: string }).path;
      events.push(`answer ${path}`);
      if (path.includes("gone")) throw new ShellError("No such file or directory (os error 2)");
      return bytesOf(path);
    };
    await drainOpenRequests(
      async (file) => void events.push(`open ${file.name}`),
      () => events.push("failed"),
      report,
    );
    await pickSoundsNative(report);
    await reopenHandle(handle("/r/recent.wav"), report);
    expect(events).toEqual([
      ...["reading one.wav", "answer /q/one.wav", "read one.wav", "open one.wav"],
      ...["reading gone.wav", "answer /q/gone.wav", "read gone.wav", "failed"],
      ...["reading picked.wav", "answer /p/picked.wav", "read picked.wav"],
      ...["reading recent.wav", "answer /r/recent.wav", "read recent.wav"],
    ]);
  });

  it("an event during a drain drains once more after it, taking what was queued meanwhile", async () => {
    const queue = [handle("/x/first.wav")];
    let release = () => {};
    shim.answer = (name) => (name === "take_open_sounds" ? queue.splice(0) : bytesOf("x"));
    const opened: string[] = [];
    const done = drainOpenRequests(
      (file) => {
        opened.push(file.name);
        if (file.name === "first.wav") return new Promise<void>((r) => (release = r));
        return Promise.resolve();
      },
      () => {},
    );
    await vi.waitFor(() => expect(opened).toEqual(["first.wav"]));
    queue.push(handle("/x/second.wav"));
    shim.listeners.get("ovra-open-sounds")!();
    shim.listeners.get("ovra-open-sounds")!();
    expect(shim.calls.filter((c) => c.name === "take_open_sounds").length).toBe(1); // nothing overlaps
    release();
    await done;
    await vi.waitFor(() => expect(shim.calls.filter((c) => c.name === "take_open_sounds").length).toBe(3));
    expect(opened).toEqual(["first.wav", "second.wav"]);
  });

  it("names the files the shell says were dropped and reads each natively only once it is opened", async () => {
    shim.answer = (name, args) => {
      const path = (args as { path: string }).path;
      if (path.includes("gone")) throw new ShellError("No such file or directory (os error 2)");
      return bytesOf(`bytes of ${path}`);
    };
    const drops: FileLike[][] = [];
    await listenForDroppedFiles((files) => drops.push(files));
    const dropped = shim.listeners.get("ovra-drop-files") as unknown as (event: { payload: unknown }) => void;
    dropped({ payload: [handle("/m/take.wav"), handle("/m/notes.txt"), handle("/m/gone.wav")] });
    expect(drops.map((files) => files.map((file) => file.name))).toEqual([["take.wav", "notes.txt", "gone.wav"]]);
    expect(shim.calls).toEqual([]);

    const [take, , gone] = drops[0];
    expect(new TextDecoder().decode(await take.arrayBuffer())).toBe("bytes of /m/take.wav");
    expect(take.size).toBe("bytes of /m/take.wav".length);
    await expect(gone.arrayBuffer()).rejects.toThrow(new ShellError("No such file or directory (os error 2)"));
    expect(shim.calls.map((call) => [call.name, call.args])).toEqual([
      ["read_sound_file", { path: "/m/take.wav" }],
      ["read_sound_file", { path: "/m/gone.wav" }],
    ]);
  });

  it("drains nothing when the subscription fails", async () => {
    shim.listenFailure = "Command shell.event.listen not allowed by ACL";
    await expect(
      drainOpenRequests(
        async () => {},
        () => {},
      ),
    ).rejects.toThrow(new ShellError("Command shell.event.listen not allowed by ACL"));
    expect(shim.calls).toEqual([]);
  });

  it("reads every picked file at once, keeps the dialog's order, and one failure fails all, each failure told", async () => {
    shim.answer = (name, args) =>
      name === "pick_sound_files" ? [handle("/p/b.wav"), handle("/p/a.wav")] : bytesOf((args as { path: string }).path);
    const picked = await pickSoundsNative();
    expect(picked.map((p) => p.file.name)).toEqual(["b.wav", "a.wav"]);
    const refused = "Open an Ovra Sound project or a supported audio file.";
    shim.answer = (name, args) => {
      if (name === "pick_sound_files") return [handle("/p/b.wav"), handle("/p/bad.txt")];
      if ((args as { path: string }).path.endsWith(".txt")) throw new ShellError(refused);
      return bytesOf("b");
    };
    await expect(pickSoundsNative()).rejects.toHaveProperty("message", `bad.txt: ${refused}`);
    shim.answer = (name, args) => {
      if (name === "pick_sound_files") return [handle("/p/gone.wav"), handle("/p/b.wav"), handle("/p/bad.txt")];
      const path = (args as { path: string }).path;
      if (path.endsWith(".txt")) throw new ShellError(refused);
      if (path.includes("gone")) throw new ShellError("No such file or directory (os error 2)");
      return bytesOf("b");
    };
    const both = await pickSoundsNative().catch((error: unknown) => error);
    expect(both).toBeInstanceOf(AggregateError);
    expect((both as AggregateError).errors.map((error: Error) => error.message)).toEqual([
      "gone.wav: No such file or directory (os error 2)",
      `bad.txt: ${refused}`,
    ]);
  });

  it("saves through the save dialog, encodes only once a place is chosen, and returns the written file's handle", async () => {
    const produce = vi.fn(() => new Uint8Array([1, 2, 3]));
    shim.answer = () => null;
    expect(await saveSoundFile(produce, { suggestedName: "Untitled.ovrs" })).toBeNull();
    expect(produce).not.toHaveBeenCalled();
    expect(shim.calls).toEqual([
      { name: "choose_sound_file", args: { suggestedName: "Untitled.ovrs", format: "ovrs" }, headers: undefined },
    ]);

    shim.calls = [];
    shim.answer = (name) =>
      name === "choose_sound_file"
        ? { nativePath: "/m/Café.ovrs", name: "Café.ovrs" }
        : { nativePath: "/real/m/Café.ovrs", name: "Café.ovrs" };
    const result = await saveSoundFile(produce, { suggestedName: "Café.ovrs" });
    const write = shim.calls[1];
    expect(write.name).toBe("write_sound_file");
    expect(write.headers).toEqual({ "x-ovra-path": Buffer.from("/m/Café.ovrs").toString("base64") });
    expect(Array.from(write.args as Uint8Array)).toEqual([1, 2, 3]);
    expect(result).toEqual({
      handle: { nativePath: "/real/m/Café.ovrs", name: "Café.ovrs" },
      name: "Café.ovrs",
      bytes: new Uint8Array([1, 2, 3]),
    });

    shim.calls = [];
    const inPlace = { handle: { nativePath: "/in/place.wav", name: "place.wav" }, suggestedName: "x.wav" } as const;
    await saveSoundFile(produce, { ...inPlace, format: "wav" });
    expect(shim.calls.map((c) => c.name)).toEqual(["write_sound_file"]);

    // A failed write names the file it was for, chosen or written in place.
    shim.answer = (name) => {
      if (name === "write_sound_file") throw new ShellError("Permission denied (os error 13)");
      return { nativePath: "/m/Café.ovrs", name: "Café.ovrs" };
    };
    await expect(saveSoundFile(produce, { suggestedName: "Café.ovrs" })).rejects.toHaveProperty(
      "message",
      "Café.ovrs: Permission denied (os error 13)",
    );
    await expect(saveSoundFile(produce, { ...inPlace, format: "wav" })).rejects.toHaveProperty(
      "message",
      "place.wav: Permission denied (os error 13)",
    );
  });

  it("writes a large body into the program's file as it is made, and drops the file when that fails", async () => {
    shim.desktop = true;
    const place = { handle: { nativePath: "/in/place.wav", name: "place.wav" }, suggestedName: "x.wav" } as const;
    const body = new Uint8Array([4, 5, 6, 7]);
    const filled: unknown[] = [];
    shim.answer = (name) =>
      name === "begin_sound_write" ? { write: "w1" } : { nativePath: "/real/place.wav", name: "place.wav" };
    shim.fill = async (write, bytes) => void filled.push([write, Array.from(bytes)]);
    const result = await saveSoundFile(() => body, { ...place, format: "wav" });
    expect(filled).toEqual([["w1", [4, 5, 6, 7]]]);
    expect(shim.calls).toEqual([
      {
        name: "begin_sound_write",
        args: {},
        headers: { "x-ovra-path": Buffer.from("/in/place.wav").toString("base64") },
      },
      { name: "write_sound_file", args: { write: "w1", length: 4 }, headers: undefined },
    ]);
    expect(result?.name).toBe("place.wav");

    shim.calls = [];
    shim.fill = async () => {
      throw new ShellError("The piece lies outside the upload.");
    };
    await expect(saveSoundFile(() => body, { ...place, format: "wav" })).rejects.toHaveProperty(
      "message",
      "place.wav: The piece lies outside the upload.",
    );
    expect(shim.calls.map((c) => [c.name, c.args])).toEqual([
      ["begin_sound_write", {}],
      ["cancel_sound_write", { write: "w1" }],
    ]);
  });
});

describe("browser", () => {
  const { reopen: reopenHandle, save: saveSoundFile } = browserFiles;
  function fakeHandle(name: string, options: { permission?: string; failWrite?: boolean } = {}) {
    const written: Blob[] = [];
    const aborted = vi.fn(async () => {});
    const h: BrowserFileHandle = {
      name,
      getFile: async () => new File(["abc"], name),
      queryPermission: async () => "prompt",
      requestPermission: async () => options.permission ?? "granted",
      createWritable: async () => ({
        write: async (blob: Blob) => {
          if (options.failWrite) throw new Error("The disk is full");
          written.push(blob);
        },
        close: async () => {},
        abort: aborted,
      }),
    };
    return { h, written, aborted };
  }

  it("without a save picker downloads under the suggested name and returns no handle", async () => {
    const anchor = { href: "", download: "", click: vi.fn() };
    vi.stubGlobal("document", { createElement: () => anchor });
    const result = await saveSoundFile(() => new Uint8Array([7]), { suggestedName: "Untitled.ovrs" });
    expect(anchor.click).toHaveBeenCalledOnce();
    expect(anchor.download).toBe("Untitled.ovrs");
    expect(anchor.href).toMatch(/^blob:/);
    expect(result).toEqual({ handle: null, name: "Untitled.ovrs", bytes: new Uint8Array([7]) });
  });

  it("checks a handle's name before producing bytes", async () => {
    const produce = vi.fn(() => new Uint8Array([1]));
    const good = fakeHandle("take.WAV");
    expect((await saveSoundFile(produce, { handle: good.h, suggestedName: "x", format: "wav" }))?.name).toBe(
      "take.WAV",
    );
    expect(await good.written[0].arrayBuffer()).toEqual(new Uint8Array([1]).buffer);
    produce.mockClear();
    const bad = fakeHandle("take.wav.bak");
    await expect(saveSoundFile(produce, { handle: bad.h, suggestedName: "x", format: "wav" })).rejects.toThrow(
      "Choose a .wav filename.",
    );
    expect(produce).not.toHaveBeenCalled();
  });

  it("a dismissed save picker is no failure; a failed write aborts the stream and fails with its error", async () => {
    vi.stubGlobal("showSaveFilePicker", async () => {
      throw Object.assign(new Error("The user aborted a request."), { name: "AbortError" });
    });
    expect(await saveSoundFile(() => new Uint8Array(), { suggestedName: "a.ovrs" })).toBeNull();
    const failing = fakeHandle("a.ovrs", { failWrite: true });
    await expect(
      saveSoundFile(() => new Uint8Array([1]), { handle: failing.h, suggestedName: "a.ovrs" }),
    ).rejects.toHaveProperty("message", "a.ovrs: The disk is full");
    expect(failing.aborted).toHaveBeenCalledOnce();
  });

  it("refused permissions fail with the layer's own texts", async () => {
    const refused = fakeHandle("a.ovrs", { permission: "denied" });
    await expect(reopenHandle(refused.h)).rejects.toThrow("Permission to read the file was refused");
    await expect(saveSoundFile(() => new Uint8Array(), { handle: refused.h, suggestedName: "a.ovrs" })).rejects.toThrow(
      "Permission to write the file was refused",
    );
    const granted = fakeHandle("a.ovrs");
    expect((await reopenHandle(granted.h)).file.name).toBe("a.ovrs");
  });
});
