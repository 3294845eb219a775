import { beforeEach, describe, expect, it, vi } from "vitest";

const shim = vi.hoisted(() => ({
  calls: [] as { name: string; args: unknown; headers?: Record<string, string> }[],
  answer: (() => null) as (name: string, args: unknown) => unknown,
}));

vi.mock("../shim", async () => {
  const invoke = async (name: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    shim.calls.push({ name, args, headers: options?.headers });
    return shim.answer(name, args);
  };
  const { inPiecesOf } = await import("./test-support/reply-pieces");
  return {
    isDesktop: () => true,
    invoke,
    invokeInPieces: inPiecesOf(invoke),
    writesInPlace: () => false,
    fillFile: async () => {},
    listen: async () => () => {},
    destroy: async () => {},
    CLOSE_REQUESTED: "ovra://close-requested",
  };
});

import { Sound } from "../engine/sound";
import { ShellError } from "../shell-error";
import { decodeWav } from "../engine/wav";
import { decodeProject, encodeProject } from "../engine/project";
import { Editor, historyShortened } from "./controller";
import { StatusBar } from "./status";
import { Scope } from "./scope";
import { Workflow, nothingToExport } from "./workflow";
import { installExitHook, type ExitDeps } from "./exit";
import { fakeView } from "./test-support/fake-view";
import type { DecodedAudio } from "./audio";
import type { DocumentHandle, FileLike, PickedFile, SoundHandle } from "./files";
import type { Layer } from "../engine/mix";
import type { RecentFileRecord } from "./recent";

const tone = (length: number, value = 0.5) => new Sound(44_100, [new Float32Array(length).fill(value)]);
const file = (name: string, bytes: Uint8Array = new Uint8Array([1])): FileLike => ({
  name,
  size: bytes.length,
  arrayBuffer: async () => bytes.slice().buffer as ArrayBuffer,
});

function setup() {
  const services = {
    pickSoundToImport: async (): Promise<PickedFile | null> => null,
    decodeAudio: async () => ({}) as DecodedAudio,
  };
  const statuses: string[] = [];
  const editor = new Editor(fakeView().view, services, { setStatus: (text) => statuses.push(text) });
  const answers: string[] = [];
  const decoded: DecodedAudio = { sound: tone(100), bitDepth: 24, wav: true };
  const hooks = {
    decodeAudio: vi.fn(async (): Promise<DecodedAudio> => decoded),
    askDiscard: vi.fn(async (_message: string) => answers.shift() ?? "cancel"),
    addRecentFile: vi.fn(),
    compareOpened: vi.fn(),
  };
  const workflow = new Workflow(editor, hooks);
  editor.newDocument();
  return { editor, workflow, statuses, answers, decoded, hooks, services };
}

const wavHandle: SoundHandle = { nativePath: "/music/Take.wav", name: "Take.wav" };

describe("a file being opened says so until its tab is there", () => {
  /** An editor whose status bar keeps progress reports apart, and decodes the test lets finish. */
  function opening() {
    const view = fakeView().view;
    const progress: string[] = [];
    const statuses: string[] = [];
    const editor = new Editor(
      view,
      { pickSoundToImport: async () => null, decodeAudio: async () => ({}) as DecodedAudio },
      {
        setStatus: (text) => statuses.push(text),
        progress: (text) => {
          progress.push(text);
          return () => progress.splice(progress.indexOf(text), 1);
        },
      },
    );
    const pending = new Map<string, { resolve: (d: DecodedAudio) => void; reject: (e: Error) => void }>();
    const workflow = new Workflow(editor, {
      decodeAudio: (bytes) =>
        new Promise((resolve, reject) => pending.set(new TextDecoder().decode(bytes), { resolve, reject })),
      askDiscard: async () => "cancel",
    });
    editor.newDocument();
    const open = (name: string) => workflow.openFile(file(name, new TextEncoder().encode(name))).catch(() => null);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    const shown = () => ({ view: view.waitingText, progress: [...progress], tabs: editor.openDocuments.length });
    return { open, settle, shown, pending, statuses };
  }

  it.each([
    ["opens", (p: { resolve: (d: DecodedAudio) => void }) => p.resolve({ sound: tone(100), bitDepth: 16, wav: true })],
    [
      "fails",
      (p: { reject: (e: Error) => void }) => p.reject(new Error("This file is not a sound OvraSound can read")),
    ],
  ] as const)("the empty view and the status say Opening while it decodes; then the file %s", async (outcome, end) => {
    const { open, settle, shown, pending, statuses } = opening();
    const done = open("hour.wav");
    await settle();
    expect(shown()).toEqual({ view: "Opening hour.wav\u2026", progress: ["Opening hour.wav\u2026"], tabs: 1 });
    end(pending.get("hour.wav")!);
    await done;
    expect(shown()).toEqual({ view: null, progress: [], tabs: outcome === "opens" ? 2 : 1 });
    expect(statuses).toEqual(outcome === "opens" ? ["Opened hour.wav"] : []);
  });

  it("two files opening at once: the later one is named until it is done, then the earlier", async () => {
    const { open, settle, shown, pending } = opening();
    const first = open("one.wav");
    const second = open("two.wav");
    await settle();
    expect(shown().view).toBe("Opening two.wav\u2026");
    pending.get("two.wav")!.resolve({ sound: tone(10), bitDepth: 16, wav: true });
    await second;
    expect(shown()).toEqual({ view: "Opening one.wav\u2026", progress: ["Opening one.wav\u2026"], tabs: 2 });
    pending.get("one.wav")!.resolve({ sound: tone(10), bitDepth: 16, wav: true });
    await first;
    expect(shown()).toEqual({ view: null, progress: [], tabs: 3 });
  });
});

beforeEach(() => {
  shim.calls = [];
  shim.answer = () => null;
});

describe("opening", () => {
  it("keeps the handle only for projects and for WAV files the page decoded itself", async () => {
    const { workflow, decoded, statuses } = setup();
    const wav = await workflow.openFile(file("Take.wav"), wavHandle);
    expect(wav?.handle).toBe(wavHandle);
    expect(wav?.name).toBe("Take");
    expect(wav?.bitDepth).toBe(24);
    expect(wav?.history.states.map((s) => s.label)).toEqual(["Open"]);
    expect(statuses).toEqual(["Opening Take.wav\u2026", "Opened Take.wav"]);
    decoded.wav = false;
    expect((await workflow.openFile(file("Take.wav"), wavHandle))?.handle).toBeNull();
    decoded.wav = true;
    expect(
      (await workflow.openFile(file("Take.mp3"), { nativePath: "/m/Take.mp3", name: "Take.mp3" }))?.handle,
    ).toBeNull();
    const project = encodeProject({
      layers: [
        { name: "A", enabled: true, sound: tone(3) },
        { name: "B", enabled: false, sound: tone(4) },
      ],
      activeIndex: 1,
      bitDepth: 32,
    });
    const song = await workflow.openFile(file("Song.ovrs", project), { nativePath: "/m/Song.ovrs", name: "Song.ovrs" });
    expect(song?.handle).toEqual({ nativePath: "/m/Song.ovrs", name: "Song.ovrs" });
    expect([song?.name, song?.layers.length, song?.activeIndex, song?.bitDepth]).toEqual(["Song", 2, 1, 32]);
  });

  it("says Opened without waiting for the Recent list, whose writes keep the order of the opens", async () => {
    const { workflow, hooks, statuses } = setup();
    const pending: (() => void)[] = [];
    const written: string[] = [];
    hooks.addRecentFile.mockImplementation(
      (name: string) =>
        new Promise<void>((resolve) =>
          pending.push(() => {
            written.push(name);
            resolve();
          }),
        ),
    );
    await workflow.openFile(file("a.wav"));
    await workflow.openFile(file("b.wav"));
    expect(statuses.filter((text) => text.startsWith("Opened"))).toEqual(["Opened a.wav", "Opened b.wav"]);
    // One write at a time: the second starts once the first has answered.
    await Promise.resolve();
    expect(pending).toHaveLength(1);
    let exited = false;
    const exit = workflow.confirmExit().then((ok) => (exited = ok));
    pending.shift()!();
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    expect(exited).toBe(false);
    pending.shift()!();
    await exit;
    expect([written, exited]).toEqual([["a.wav", "b.wav"], true]);
    // A failed write leaves the next one and the exit check as they were.
    hooks.addRecentFile.mockRejectedValueOnce(new Error("quota"));
    await workflow.openFile(file("c.wav"));
    await expect(workflow.recentWritten()).resolves.toBeUndefined();
  });

  it("a decoding failure adds no tab and no recent entry; a recording refuses", async () => {
    const { editor, workflow, hooks, statuses } = setup();
    hooks.decodeAudio.mockRejectedValueOnce(new Error("This file is not a sound OvraSound can read"));
    await expect(workflow.openFile(file("noise.mp3"))).rejects.toThrow("This file is not a sound OvraSound can read");
    expect(editor.openDocuments.length).toBe(1);
    expect(hooks.addRecentFile).not.toHaveBeenCalled();
    editor.beginRecording({ duration: 0, stop() {} });
    expect(await workflow.openFile(file("a.wav"))).toBeUndefined();
    expect(statuses.at(-1)).toBe("Stop recording before opening sounds.");
  });
});

describe("saving", () => {
  it("writes a plain WAV in place at its format; with a second layer it proposes a project", async () => {
    const { editor, workflow, statuses } = setup();
    const doc = (await workflow.openFile(file("Take.wav"), wavHandle))!;
    editor.commitSound("Silence", tone(100, 0));
    shim.answer = (name) => (name === "write_sound_file" ? { nativePath: "/real/Take.wav", name: "Take.wav" } : null);
    await workflow.saveDocument(false);
    expect(shim.calls.map((c) => c.name)).toEqual(["write_sound_file"]);
    expect(shim.calls[0].headers?.["x-ovra-path"]).toBe(btoa("/music/Take.wav"));
    expect(decodeWav(shim.calls[0].args as Uint8Array).bitDepth).toBe(24);
    expect(doc.dirty).toBe(false);
    expect(statuses.at(-1)).toBe("Saved Take.wav");

    shim.calls = [];
    editor.commitLayers("Add audio layer", [...doc.layers, { name: "Kick", enabled: true, sound: tone(5) }], 1);
    await workflow.saveDocument(false);
    expect(shim.calls).toEqual([
      { name: "choose_sound_file", args: { suggestedName: "/real/Take.ovrs", format: "ovrs" }, headers: undefined },
    ]);
    expect(doc.dirty).toBe(true); // cancelled
  });

  it("export leaves the tab's name, handle and dirty state; a failed save changes nothing", async () => {
    const { editor, workflow, statuses } = setup();
    const doc = editor.doc;
    editor.commitSound("Generate tone", tone(10));
    shim.answer = (name) =>
      name === "choose_sound_file"
        ? { nativePath: "/o/Untitled.wav", name: "Untitled.wav" }
        : { nativePath: "/o/Untitled.wav", name: "Untitled.wav" };
    await workflow.saveDocument(true, doc, "wav");
    expect(statuses.at(-1)).toBe("Exported Untitled.wav");
    expect([doc.name, doc.handle, doc.dirty]).toEqual(["", null, true]);
    shim.answer = (name) => {
      if (name === "write_sound_file") throw new ShellError("Permission denied (os error 13)");
      return { nativePath: "/o/a.ovrs", name: "a.ovrs" };
    };
    await workflow.saveDocument(false);
    expect(statuses.at(-1)).toBe("Could not save: a.ovrs: Permission denied (os error 13)");
    expect([doc.name, doc.handle, doc.dirty]).toEqual(["", null, true]);
  });

  it.each([
    ["every layer left out of the mix", [{ name: "Audio", enabled: false, sound: tone(10) }]],
    [
      "only an empty layer in the mix",
      [
        { name: "Audio", enabled: false, sound: tone(10) },
        { name: "Kick", enabled: true, sound: tone(0) },
      ],
    ],
    ["an empty tab", [{ name: "Audio", enabled: true, sound: tone(0) }]],
  ] as [string, Layer[]][])("an export of %s is refused before any dialog and writes nothing", async (_, layers) => {
    const { editor, workflow, statuses } = setup();
    const doc = editor.createDocument(tone(10), { name: "Take", layers, handle: wavHandle });
    shim.calls = [];
    shim.answer = () => ({ nativePath: "/o/Take.wav", name: "Take.wav" });
    await workflow.saveDocument(true, doc, "wav");
    expect(shim.calls).toEqual([]);
    expect(statuses.at(-1)).toBe(nothingToExport);
  });

  it("saves run one at a time; a format change during a save keeps the tab dirty", async () => {
    const { editor, workflow } = setup();
    const doc = editor.doc;
    editor.commitSound("Generate tone", tone(10));
    const order: string[] = [];
    let release = () => {};
    shim.answer = (name) => {
      order.push(name);
      if (name === "choose_sound_file") return { nativePath: "/o/Song.ovrs", name: "Song.ovrs" };
      if (order.filter((n) => n === "write_sound_file").length === 1)
        return new Promise((r) => (release = () => r({ nativePath: "/o/Song.ovrs", name: "Song.ovrs" })));
      return { nativePath: "/o/Song.ovrs", name: "Song.ovrs" };
    };
    const first = workflow.saveDocument(false);
    const second = workflow.saveDocument(false);
    await vi.waitFor(() => expect(order).toEqual(["choose_sound_file", "write_sound_file"]));
    editor.setBitDepth(32);
    release();
    await first;
    expect(doc.dirty).toBe(true);
    expect(decodeProject(shim.calls[1].args as Uint8Array).bitDepth).toBe(16); // what was captured at the start
    await second;
    expect(order).toEqual(["choose_sound_file", "write_sound_file", "write_sound_file"]);
    expect(doc.dirty).toBe(false);
  });
});

describe("save policy", () => {
  const handles: Record<string, DocumentHandle> = {
    none: null,
    wav: { nativePath: "/m/Take.wav", name: "Take.wav" },
    "WAV upper case": { nativePath: "/m/TAKE.WAV", name: "TAKE.WAV" },
    project: { nativePath: "/m/Take.ovrs", name: "Take.ovrs" },
    mp3: { nativePath: "/m/Take.mp3", name: "Take.mp3" },
  };
  const audio: Layer = { name: "Audio", enabled: true, sound: tone(10) };
  const shapes: Record<string, Layer[]> = {
    plain: [audio],
    layered: [audio, { name: "Kick", enabled: true, sound: tone(4) }],
    muted: [{ ...audio, enabled: false }],
    renamed: [{ ...audio, name: "Mix" }],
  };
  type Mode = "save" | "save as" | "export";
  // What reaches the native side first: a write in place (its path) or the save dialog (its proposal).
  const cases: [string, string, Mode, string][] = [
    ["wav", "plain", "save", "write /m/Take.wav as wav"],
    ["WAV upper case", "plain", "save", "write /m/TAKE.WAV as wav"],
    ["wav", "layered", "save", "ask Take.ovrs"],
    ["wav", "muted", "save", "ask Take.ovrs"],
    ["wav", "renamed", "save", "ask Take.ovrs"],
    ["wav", "plain", "save as", "ask Take.ovrs"],
    ["wav", "plain", "export", "ask Take.wav"],
    ["project", "plain", "save", "write /m/Take.ovrs as ovrs"],
    ["project", "layered", "save", "write /m/Take.ovrs as ovrs"],
    ["project", "layered", "save as", "ask Take.ovrs"],
    ["project", "layered", "export", "ask Take.wav"],
    ["mp3", "plain", "save", "ask Take.ovrs"],
    ["none", "plain", "save", "ask Take.ovrs"],
    ["none", "layered", "save as", "ask Take.ovrs"],
    ["none", "plain", "export", "ask Take.wav"],
  ];
  it.each(cases)("%s handle, %s document, %s: %s", async (handle, shape, mode, expected) => {
    const { editor, workflow } = setup();
    const doc = editor.createDocument(tone(10), {
      name: "Take",
      handle: handles[handle],
      layers: shapes[shape],
      bitDepth: 24,
    });
    editor.commitSound("Silence", tone(10, 0));
    shim.answer = (name) => (name === "write_sound_file" ? { nativePath: "/m/written", name: "written" } : null);
    await workflow.saveDocument(mode !== "save", doc, mode === "export" ? "wav" : undefined);
    const first = shim.calls[0];
    if (first.name === "choose_sound_file") {
      const { suggestedName, format } = first.args as { suggestedName: string; format: string };
      expect(format).toBe(suggestedName.split(".").pop());
      expect(`ask ${suggestedName}`).toBe(expected);
      expect(doc.dirty).toBe(true);
      return;
    }
    const body = first.args as Uint8Array;
    const written = (() => {
      try {
        return decodeWav(body).bitDepth === 24 ? "wav" : "wav at the wrong depth";
      } catch {
        return decodeProject(body).layers.length === shapes[shape].length ? "ovrs" : "ovrs without its layers";
      }
    })();
    expect(`write ${atob(first.headers?.["x-ovra-path"] ?? "")} as ${written}`).toBe(expected);
    expect(doc.dirty).toBe(false);
  });
});

describe("where the save dialog starts", () => {
  type Opened = "wav with its handle" | "mp3 with its handle" | "native drop" | "untitled";
  const open = async (workflow: Workflow, editor: Editor, how: Opened) => {
    if (how === "wav with its handle") await workflow.openFile(file("Take.wav"), wavHandle);
    if (how === "mp3 with its handle")
      await workflow.openFile(file("Take.mp3"), { nativePath: "/m/Take.mp3", name: "Take.mp3" });
    if (how === "native drop") await workflow.openDropped([{ ...file("Take.flac"), location: "/d/Take.flac" }]);
    // A tab of its own audio, made here rather than opened: there is something to export.
    if (how === "untitled") editor.commitSound("Generate tone", tone(10));
    return editor.doc;
  };
  // The proposal carries the folder of the file the sound came from, also when it cannot be written back.
  it.each([
    ["wav with its handle", "/music/Take.ovrs", "/music/Take.wav"],
    ["mp3 with its handle", "/m/Take.ovrs", "/m/Take.wav"],
    ["native drop", "/d/Take.ovrs", "/d/Take.wav"],
    ["untitled", "Untitled.ovrs", "Untitled.wav"],
  ] as const)("%s: Save As proposes %s, Export %s", async (how, project, wav) => {
    const { editor, workflow } = setup();
    const doc = await open(workflow, editor, how);
    await workflow.saveDocument(true, doc);
    await workflow.saveDocument(true, doc, "wav");
    expect(shim.calls.map((c) => (c.args as { suggestedName: string }).suggestedName)).toEqual([project, wav]);
  });

  it("after a save the proposal is beside the file saved; an export leaves it", async () => {
    const { editor, workflow } = setup();
    const doc = await open(workflow, editor, "mp3 with its handle");
    shim.answer = (name) =>
      name === "choose_sound_file"
        ? { nativePath: "/o/New.wav", name: "New.wav" }
        : { nativePath: "/x/New.wav", name: "New.wav" };
    await workflow.saveDocument(true, doc, "wav");
    shim.answer = (name) =>
      name === "choose_sound_file"
        ? { nativePath: "/s/New.ovrs", name: "New.ovrs" }
        : { nativePath: "/s/New.ovrs", name: "New.ovrs" };
    await workflow.saveDocument(true, doc);
    shim.answer = () => null;
    await workflow.saveDocument(true, doc, "wav");
    const asked = shim.calls.filter((c) => c.name === "choose_sound_file");
    expect(asked.map((c) => (c.args as { suggestedName: string }).suggestedName)).toEqual([
      "/m/Take.wav",
      "/m/Take.ovrs",
      "/s/New.wav",
    ]);
  });
});

describe("import, drop and recent", () => {
  const picked = (name: string): PickedFile => ({ file: file(name), handle: null });

  it.each([
    ["a fresh tab takes the file's format", true, 48_000, 1, [48_000, 1], undefined],
    [
      "a sound with frames converts the file",
      false,
      48_000,
      1,
      [44_100, 2],
      "Imported voice.wav, converted to 44,100 Hz stereo",
    ],
    ["the same format needs no word", false, 44_100, 2, [44_100, 2], undefined],
  ] as const)("%s", async (_name, fresh, rate, channels, format, message) => {
    const { editor, workflow, hooks, services, statuses } = setup();
    if (!fresh) editor.commitSound("Generate tone", new Sound(44_100, [new Float32Array(50), new Float32Array(50)]));
    services.pickSoundToImport = async () => picked("voice.wav");
    hooks.decodeAudio.mockResolvedValueOnce({
      sound: new Sound(
        rate,
        Array.from({ length: channels }, () => new Float32Array(30).fill(0.5)),
      ),
      bitDepth: 16,
      wav: true,
    });
    const steps = editor.doc.history.states.length;
    await workflow.importAudio();
    const doc = editor.doc;
    expect([doc.sound.sampleRate, doc.sound.channelCount]).toEqual(format);
    expect(doc.history.states.length).toBe(steps + 1);
    expect(doc.history.current?.label).toBe("Import voice.wav");
    expect([doc.name, doc.handle]).toEqual(["", null]);
    expect(hooks.addRecentFile).not.toHaveBeenCalled();
    if (message) expect(statuses.at(-1)).toBe(message);
    else expect(statuses.filter((s) => s.startsWith("Imported"))).toEqual([]);
    if (fresh) {
      // Undoing the import gives the empty sound in the file's format.
      editor.undo();
      expect([doc.sound.length, doc.sound.sampleRate, doc.sound.channelCount]).toEqual([0, 48_000, 1]);
    }
  });

  it("an import that shortens the undo history shows both the history notice and the conversion", async () => {
    const element = {
      textContent: "",
      dataset: {} as DOMStringMap,
      classList: { add() {}, remove() {}, toggle() {} },
      setAttribute() {},
    } as unknown as HTMLElement;
    const bar = new StatusBar(element, new Scope());
    const decoded: DecodedAudio = { sound: new Sound(48_000, [new Float32Array(30)]), bitDepth: 16, wav: true };
    const editor = new Editor(
      fakeView().view,
      { pickSoundToImport: async () => picked("voice.wav"), decodeAudio: async () => decoded },
      { setStatus: bar.show },
    );
    const workflow = new Workflow(editor, { decodeAudio: async () => decoded, askDiscard: async () => "cancel" });
    const doc = editor.createDocument(new Sound(44_100, [new Float32Array(50), new Float32Array(50)]));
    // The history drops older steps at this commit, as it does at its memory limit.
    const commit = doc.history.commit.bind(doc.history);
    doc.history.commit = (label: string) => (commit(label), 1);
    await workflow.importAudio();
    expect(element.textContent).toBe(`${historyShortened} Imported voice.wav, converted to 44,100 Hz stereo`);
  });

  it("an import that fails names its file and changes nothing", async () => {
    const { editor, workflow, services, hooks } = setup();
    services.pickSoundToImport = async () => picked("voice.wav");
    hooks.decodeAudio.mockRejectedValueOnce(new Error("This file is not a sound OvraSound can read"));
    await expect(workflow.importAudio()).rejects.toHaveProperty(
      "message",
      "voice.wav: This file is not a sound OvraSound can read",
    );
    expect(editor.doc.history.states.length).toBe(1);
  });

  it("an import whose tab was closed while decoding changes nothing", async () => {
    const { editor, workflow, services, hooks } = setup();
    const first = editor.doc;
    editor.createDocument(tone(10), { name: "Other" });
    editor.activateDocument(first);
    let decoded!: (audio: DecodedAudio) => void;
    services.pickSoundToImport = async () => picked("voice.wav");
    hooks.decodeAudio.mockImplementationOnce(() => new Promise((r) => (decoded = r)));
    const running = workflow.importAudio();
    await vi.waitFor(() => expect(decoded).toBeTypeOf("function"));
    await workflow.closeDocument(first);
    decoded({ sound: tone(30), bitDepth: 16, wav: true });
    await running;
    expect(editor.openDocuments.map((d) => [d.name, d.history.states.length])).toEqual([["Other", 1]]);
  });

  it.each([
    ["a WAV and a text file open only the WAV", ["take.wav", "notes.txt"], ["take"], undefined],
    ["an audio type counts whatever the name", ["voice.aiff:audio/aiff"], ["voice.aiff"], undefined],
    ["only a text file gives the hint", ["notes.txt"], [], "Drop an Ovra Sound project or an audio file to open it"],
    ["a drop without files does nothing", [], [], undefined],
    ["two sounds are shown together", ["a.WAV", "b.flac"], ["a", "b"], undefined],
  ])("%s", async (_name, dropped, opened, message) => {
    const { editor, workflow, hooks, statuses } = setup();
    const files = dropped.map((entry) => {
      const [name, type = ""] = entry.split(":");
      return { ...file(name), type };
    });
    await workflow.openDropped(files);
    expect(editor.openDocuments.slice(1).map((d) => d.name)).toEqual(opened);
    expect(editor.openDocuments.slice(1).every((d) => d.handle === null)).toBe(true);
    expect(hooks.compareOpened.mock.calls.map(([doc]) => doc.name)).toEqual(opened.length > 1 ? [opened[0]] : []);
    if (message) expect(statuses).toEqual([message]);
  });

  it("a drop while recording opens nothing; one failing file does not stop the next", async () => {
    const { editor, workflow, hooks, statuses } = setup();
    editor.beginRecording({ duration: 0, stop() {} });
    await workflow.openDropped([file("a.wav")]);
    expect(statuses).toEqual(["Stop recording before opening sounds."]);
    editor.endRecording();
    hooks.decodeAudio.mockRejectedValueOnce(new Error("The WAV file ends early"));
    await workflow.openDropped([file("bad.wav"), file("good.wav")]);
    expect(statuses).toContain("Could not open bad.wav: The WAV file ends early");
    expect(editor.doc.name).toBe("good");
  });

  const record = (patch: Partial<RecentFileRecord>): RecentFileRecord => ({
    time: 1,
    name: "Take.wav",
    handle: null,
    data: null,
    ...patch,
  });
  it.each([
    ["its file opens with its handle", record({ handle: wavHandle }), "file", "Opened Take.wav", true],
    [
      "a gone file without copy",
      record({ handle: wavHandle }),
      "gone",
      "Could not reopen the file: Take.wav: No such file or directory (os error 2)",
      false,
    ],
    [
      "a gone file opens its copy, without handle",
      record({ handle: wavHandle, data: new Uint8Array([7]) }),
      "gone",
      "Opened the copy of Take.wav kept when it was last used",
      false,
    ],
    [
      "no handle, a copy",
      record({ data: new Uint8Array([7]) }),
      "file",
      "Opened the copy of Take.wav kept when it was last used",
      false,
    ],
    ["neither handle nor copy", record({}), "file", "Take.wav is no longer available", false],
    [
      "a copy that no longer decodes",
      record({ data: new Uint8Array([7]) }),
      "undecodable",
      "Could not open the file: Take.wav: This file is not a sound",
      false,
    ],
  ] as const)("%s", async (_name, entry, disk, message, handled) => {
    const { editor, workflow, hooks, statuses } = setup();
    shim.answer = (name) => {
      if (name !== "read_sound_file") return null;
      if (disk === "gone") throw new ShellError("No such file or directory (os error 2)");
      return new Uint8Array([9]).buffer;
    };
    if (disk === "undecodable") hooks.decodeAudio.mockRejectedValueOnce(new Error("This file is not a sound"));
    await workflow.reopenRecent(entry);
    expect(statuses.at(-1)).toBe(message);
    const opened = message.startsWith("Opened");
    expect(editor.openDocuments.length).toBe(opened ? 2 : 1);
    if (opened) expect(editor.doc.handle).toEqual(handled ? wavHandle : null);
    // The copy's bytes are what was opened when the file is gone.
    if (opened && !handled)
      expect(new Uint8Array(await (hooks.decodeAudio.mock.calls.at(-1) as unknown as [Uint8Array])[0])).toEqual(
        new Uint8Array([7]),
      );
  });
});

describe("closing and exiting", () => {
  it("closing the only tab gives a new empty tab; Save then a cancelled dialog keeps the tab", async () => {
    const { editor, workflow, answers } = setup();
    const first = editor.doc;
    await workflow.closeDocument(first);
    expect(editor.openDocuments.length).toBe(1);
    expect(editor.doc).not.toBe(first);
    editor.commitSound("Generate tone", tone(10));
    answers.push("save");
    await workflow.closeDocument(editor.doc);
    expect(editor.openDocuments.length).toBe(1);
    expect(editor.doc.dirty).toBe(true);
    expect(workflow.closingDocument).toBe(false);
  });

  it("asks for each dirty tab in order; Cancel on any ends the check, Discard on all allows it", async () => {
    const { editor, workflow, answers, hooks } = setup();
    editor.commitSound("Generate tone", tone(10));
    editor.createDocument(tone(5), { name: "Second" });
    editor.commitSound("Generate tone", tone(20));
    answers.push("discard", "cancel");
    expect(await workflow.confirmExit()).toBe(false);
    expect(hooks.askDiscard.mock.calls.map((c) => c[0])).toEqual([
      "Save Untitled before exiting, or discard its changes.",
      "Save Second before exiting, or discard its changes.",
    ]);
    answers.push("discard", "discard");
    expect(await workflow.confirmExit()).toBe(true);
  });

  it("shows each tab it asks about", async () => {
    const { editor, workflow, hooks } = setup();
    editor.commitSound("Generate tone", tone(10));
    const first = editor.doc;
    const second = editor.createDocument(tone(5), { name: "Second" });
    editor.commitSound("Generate tone", tone(20));
    editor.createDocument(tone(5), { name: "Clean" });
    const shown: [string, string][] = [];
    hooks.askDiscard.mockImplementation(async (message: string) => {
      shown.push([message, editor.doc.displayName]);
      return "discard";
    });
    expect(await workflow.confirmExit()).toBe(true);
    expect(shown).toEqual([
      ["Save Untitled before exiting, or discard its changes.", "Untitled"],
      ["Save Second before exiting, or discard its changes.", "Second"],
    ]);
    expect([first.dirty, second.dirty]).toEqual([true, true]);
  });

  it("refuses while recording, and when something changed during the questions", async () => {
    const { editor, workflow, hooks, statuses } = setup();
    editor.beginRecording({ duration: 1, stop() {} });
    expect(await workflow.confirmExit()).toBe(false);
    expect(statuses.at(-1)).toBe("Stop recording before exiting.");
    editor.endRecording();
    editor.commitSound("Generate tone", tone(10));
    hooks.askDiscard.mockImplementationOnce(async () => {
      editor.commitSound("Generate tone", tone(20)); // an edit while the question was shown
      return "discard";
    });
    expect(await workflow.confirmExit()).toBe(false);
    expect(statuses.at(-1)).toBe("Review the current changes before exiting.");
  });

  const meanwhile: [string, (editor: Editor) => void, boolean][] = [
    ["nothing", () => {}, true],
    ["an edit to the tab asked about", (editor) => editor.commitSound("Generate tone", tone(20)), false],
    ["a new WAV format for it", (editor) => editor.setBitDepth(32), false],
    [
      "an edit to a tab already passed over as clean",
      (editor) => {
        editor.activateDocument(editor.openDocuments[0]);
        editor.commitSound("Generate tone", tone(20));
      },
      false,
    ],
    [
      "a tab opened dirty",
      (editor) => {
        editor.createDocument(tone(5), { name: "Late" });
        editor.commitSound("Generate tone", tone(20));
      },
      false,
    ],
    ["a clean tab opened", (editor) => void editor.createDocument(tone(5), { name: "Late" }), true],
    ["a recording started", (editor) => editor.beginRecording({ duration: 0, stop() {} }), false],
    ["the dirty tab closed", (editor) => editor.removeDocument(editor.openDocuments[1]), true],
  ];
  it.each(meanwhile)("a discarded tab, then %s while asking", async (_name, change, allowed) => {
    const { editor, workflow, hooks, statuses } = setup();
    editor.createDocument(tone(5), { name: "Asked" });
    editor.commitSound("Generate tone", tone(10));
    hooks.askDiscard.mockImplementationOnce(async () => {
      change(editor);
      return "discard";
    });
    expect(await workflow.confirmExit()).toBe(allowed);
    expect(hooks.askDiscard).toHaveBeenCalledOnce();
    expect(statuses.includes("Review the current changes before exiting.")).toBe(!allowed);
  });

  it("waits for the queued saves before asking", async () => {
    const { editor, workflow, hooks } = setup();
    editor.commitSound("Generate tone", tone(10));
    let release = () => {};
    shim.answer = (name) =>
      name === "choose_sound_file"
        ? { nativePath: "/o/a.ovrs", name: "a.ovrs" }
        : new Promise((r) => (release = () => r({ nativePath: "/o/a.ovrs", name: "a.ovrs" })));
    const saving = workflow.saveDocument(false);
    const exiting = workflow.confirmExit();
    await vi.waitFor(() => expect(shim.calls.map((c) => c.name)).toEqual(["choose_sound_file", "write_sound_file"]));
    expect(hooks.askDiscard).not.toHaveBeenCalled();
    release();
    await saving;
    expect(await exiting).toBe(true); // saved clean: nothing to ask
    expect(hooks.askDiscard).not.toHaveBeenCalled();
  });
});

describe("exit runner", () => {
  function deps(patch: Partial<ExitDeps> = {}) {
    const handlers: (() => void)[] = [];
    const exitItem = { hidden: true, disabled: true } as unknown as HTMLElement;
    const destroy = vi.fn(async () => {});
    const d: ExitDeps = {
      desktop: true,
      listen: async (_event, handler) => handlers.push(handler),
      destroy,
      dialogOpen: () => false,
      exitControls: () => [exitItem],
      ...patch,
    };
    return { d, handlers, destroy, exitItem };
  }

  it("in a browser does nothing and leaves Exit hidden", async () => {
    const { d, destroy, exitItem } = deps({ desktop: false });
    const hook = installExitHook(
      async () => true,
      () => {},
      d,
    );
    await hook.requestExit();
    expect(destroy).not.toHaveBeenCalled();
    expect(exitItem.hidden).toBe(true);
  });

  it("takes over the close request: the window goes only when the check allows it, one check at a time", async () => {
    let answer!: (ok: boolean) => void;
    const check = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const { d, handlers, destroy, exitItem } = deps();
    const hook = installExitHook(check, () => {}, d);
    await hook.subscribed;
    expect([exitItem.hidden, (exitItem as HTMLButtonElement).disabled]).toEqual([false, false]);
    handlers[0]();
    handlers[0](); // a second close request while the check runs is ignored
    expect(check).toHaveBeenCalledOnce();
    answer(false);
    await vi.waitFor(() => expect(check).toHaveBeenCalledOnce());
    await Promise.resolve();
    expect(destroy).not.toHaveBeenCalled();
    const done = hook.requestExit();
    answer(true);
    await done;
    expect(destroy).toHaveBeenCalledOnce();
  });

  it("ignores a close request while a dialog is open and reports failures", async () => {
    const reports: string[] = [];
    const check = vi.fn(async () => true);
    const open = deps({ dialogOpen: () => true });
    await installExitHook(check, (t) => reports.push(t), open.d).requestExit();
    expect(check).not.toHaveBeenCalled();
    const failing = deps({
      listen: async () => {
        throw new ShellError("Command shell.event.listen not allowed by ACL");
      },
      destroy: async () => {
        throw new Error("The window is gone");
      },
    });
    const hook = installExitHook(check, (t) => reports.push(t), failing.d);
    await hook.subscribed;
    await hook.requestExit();
    expect(reports).toEqual([
      "Could not exit: Command shell.event.listen not allowed by ACL",
      "Could not exit: The window is gone",
    ]);
  });
});

describe("WAV bytes", () => {
  it("an exported mix of a plain tab decodes to the same samples", async () => {
    const { editor, workflow } = setup();
    const samples = Float32Array.from({ length: 64 }, (_, i) => Math.sin(i / 5) * 0.9);
    editor.commitSound("Generate tone", new Sound(44_100, [samples, samples.map((v) => -v)]));
    editor.setBitDepth(32);
    shim.answer = () => ({ nativePath: "/o/Untitled.wav", name: "Untitled.wav" });
    await workflow.saveDocument(true, editor.doc, "wav");
    expect(shim.calls.map((c) => c.name)).toEqual(["choose_sound_file", "write_sound_file"]);
    const write = shim.calls.find((c) => c.name === "write_sound_file")!;
    const decoded = decodeWav(write.args as Uint8Array);
    expect([decoded.bitDepth, decoded.sound.sampleRate]).toEqual([32, 44_100]);
    expect(decoded.sound.channels.map((c) => Array.from(c))).toEqual(
      editor.doc.sound.channels.map((c) => Array.from(c)),
    );
  });
});
