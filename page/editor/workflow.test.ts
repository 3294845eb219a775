import { beforeEach, describe, expect, it, vi } from "vitest";

const shim = vi.hoisted(() => ({
  calls: [] as { name: string; args: unknown; headers?: Record<string, string> }[],
  answer: (() => null) as (name: string, args: unknown) => unknown,
}));

vi.mock("../shim", () => ({
  isDesktop: () => true,
  invoke: async (name: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    shim.calls.push({ name, args, headers: options?.headers });
    return shim.answer(name, args);
  },
  listen: async () => () => {},
  destroy: async () => {},
  CLOSE_REQUESTED: "ovra://close-requested",
}));

import { Sound } from "../engine/sound";
import { decodeWav, encodeWav } from "../engine/wav";
import { decodeProject, encodeProject } from "../engine/project";
import { Editor } from "./controller";
import { Workflow } from "./workflow";
import { installExitHook, type ExitDeps } from "./exit";
import { fakeView } from "./test-support/fake-view";
import type { DecodedAudio } from "./audio";
import type { FileLike, SoundHandle } from "./files";

const tone = (length: number, value = 0.5) => new Sound(44_100, [new Float32Array(length).fill(value)]);
const file = (name: string, bytes: Uint8Array = new Uint8Array([1])): FileLike => ({
  name,
  size: bytes.length,
  arrayBuffer: async () => bytes.slice().buffer as ArrayBuffer,
});

function setup() {
  const editor = new Editor(fakeView().view, { pickSoundToImport: async () => null, decodeAudio: async () => ({}) as DecodedAudio });
  const statuses: string[] = [];
  editor.setStatus = (text) => statuses.push(text);
  const answers: string[] = [];
  const decoded: DecodedAudio = { sound: tone(100), bitDepth: 24, wav: true };
  const hooks = {
    decodeAudio: vi.fn(async (): Promise<DecodedAudio> => decoded),
    askDiscard: vi.fn(async (_message: string) => answers.shift() ?? "cancel"),
    addRecentFile: vi.fn(),
  };
  const workflow = new Workflow(editor, hooks);
  editor.newDocument();
  return { editor, workflow, statuses, answers, decoded, hooks };
}

const wavHandle: SoundHandle = { nativePath: "/music/Take.wav", name: "Take.wav" };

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
    expect((await workflow.openFile(file("Take.mp3"), { nativePath: "/m/Take.mp3", name: "Take.mp3" }))?.handle).toBeNull();
    const project = encodeProject({ layers: [{ name: "A", enabled: true, sound: tone(3) }, { name: "B", enabled: false, sound: tone(4) }], activeIndex: 1, bitDepth: 32 });
    const song = await workflow.openFile(file("Song.ovrs", project), { nativePath: "/m/Song.ovrs", name: "Song.ovrs" });
    expect(song?.handle).toEqual({ nativePath: "/m/Song.ovrs", name: "Song.ovrs" });
    expect([song?.name, song?.layers.length, song?.activeIndex, song?.bitDepth]).toEqual(["Song", 2, 1, 32]);
  });

  it("a decoding failure adds no tab and no recent entry; a recording refuses", async () => {
    const { editor, workflow, hooks, statuses } = setup();
    hooks.decodeAudio.mockRejectedValueOnce(new Error("This file is not a sound OvraSound can read"));
    await expect(workflow.openFile(file("noise.mp3"))).rejects.toThrow("This file is not a sound OvraSound can read");
    expect(editor.openDocuments.length).toBe(1);
    expect(hooks.addRecentFile).not.toHaveBeenCalled();
    editor.activeRecorder = { duration: 0, stop() {} };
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
    expect(shim.calls).toEqual([{ name: "choose_sound_file", args: { suggestedName: "Take.ovrs", format: "ovrs" }, headers: undefined }]);
    expect(doc.dirty).toBe(true); // cancelled
  });

  it("export leaves the tab's name, handle and dirty state; a failed save changes nothing", async () => {
    const { editor, workflow, statuses } = setup();
    const doc = editor.doc;
    editor.commitSound("Generate tone", tone(10));
    shim.answer = (name) => (name === "choose_sound_file" ? { nativePath: "/o/Untitled.wav", name: "Untitled.wav" } : { nativePath: "/o/Untitled.wav", name: "Untitled.wav" });
    await workflow.saveDocument(true, doc, "wav");
    expect(statuses.at(-1)).toBe("Exported Untitled.wav");
    expect([doc.name, doc.handle, doc.dirty]).toEqual(["", null, true]);
    shim.answer = (name) => {
      if (name === "write_sound_file") throw "Permission denied (os error 13)";
      return { nativePath: "/o/a.ovrs", name: "a.ovrs" };
    };
    await workflow.saveDocument(false);
    expect(statuses.at(-1)).toBe("Could not save: Permission denied (os error 13)");
    expect([doc.name, doc.handle, doc.dirty]).toEqual(["", null, true]);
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
      if (order.filter((n) => n === "write_sound_file").length === 1) return new Promise((r) => (release = () => r({ nativePath: "/o/Song.ovrs", name: "Song.ovrs" })));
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
    expect(editor.closingDocument).toBe(false);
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

  it("refuses while recording, and when something changed during the questions", async () => {
    const { editor, workflow, hooks, statuses } = setup();
    editor.activeRecorder = { duration: 1, stop() {} };
    expect(await workflow.confirmExit()).toBe(false);
    expect(statuses.at(-1)).toBe("Stop recording before exiting.");
    editor.activeRecorder = null;
    editor.commitSound("Generate tone", tone(10));
    hooks.askDiscard.mockImplementationOnce(async () => {
      editor.commitSound("Generate tone", tone(20)); // an edit while the question was shown
      return "discard";
    });
    expect(await workflow.confirmExit()).toBe(false);
    expect(statuses.at(-1)).toBe("Review the current changes before exiting.");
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
    const hook = installExitHook(async () => true, () => {}, d);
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
        throw "Command shell.event.listen not allowed by ACL";
      },
      destroy: async () => {
        throw new Error("The window is gone");
      },
    });
    const hook = installExitHook(check, (t) => reports.push(t), failing.d);
    await hook.subscribed;
    await hook.requestExit();
    expect(reports).toEqual(["Could not exit: Command shell.event.listen not allowed by ACL", "Could not exit: The window is gone"]);
  });
});

describe("WAV bytes", () => {
  it("an exported mix of a plain tab decodes to the same samples", () => {
    const sound = tone(8, 0.25);
    expect(Array.from(decodeWav(encodeWav(sound, 32)).sound.channels[0])).toEqual(Array.from(sound.channels[0]));
  });
});
