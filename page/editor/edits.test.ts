import { describe, expect, it } from "vitest";
import { Channel, Sound, blockSamples } from "../engine/sound";
import { Editor, type EditorOptions } from "./controller";
import { createLongWork } from "./busy";
import { editorActions } from "./editor-actions";
import { ActionRegistry, type ActionName } from "./actions";
import { editorHost } from "./automation/host";
import { createAutomation } from "./automation/install";
import { dialogActions } from "./dialogs";
import { effectTable } from "../engine/effect-table";
import { fakeView } from "./test-support/fake-view";

/** Frame i of every channel holds i + 1, so any rearrangement shows in the values. */
const ramp = (length: number, channels = 1, rate = 8000) =>
  new Sound(
    rate,
    Array.from({ length: channels }, () => Float32Array.from({ length }, (_, i) => i + 1)),
  );
const values = (sound: Sound, channel = 0) => Array.from(sound.channels[channel]);

function setup(sound: Sound = ramp(8), longWork?: EditorOptions["longWork"]) {
  const { view } = fakeView(1040);
  const stops: boolean[] = [];
  const statuses: string[] = [];
  const editor = new Editor(
    view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => Promise.reject(new Error("none")),
    },
    {
      setStatus: (text) => statuses.push(text),
      links: () => ({ transport: { playing: false, stopPlayback: (keep = false) => stops.push(keep) } }),
      longWork,
    },
  );
  let recording = false;
  const registry = new ActionRegistry(
    () => recording,
    (text) => statuses.push(text),
  );
  registry.add(editorActions(editor));
  const doc = editor.createDocument(sound, { label: "Open" });
  const labels = () => doc.history.states.map((state) => state.label);
  const run = (name: ActionName) => registry.run(name);
  return { editor, doc, registry, run, labels, statuses, stops, setRecording: (on: boolean) => (recording = on) };
}

describe("the edit table", () => {
  // Sound 1..8, mono; sel is the selection before the edit.
  const rows: {
    action: ActionName;
    sel: [number, number];
    clip?: number[];
    sound: number[];
    after: [number, number];
    label: string | null;
  }[] = [
    { action: "cut", sel: [2, 5], sound: [1, 2, 6, 7, 8], after: [2, 2], label: "Cut" },
    { action: "cut", sel: [3, 3], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [3, 3], label: null },
    { action: "copy", sel: [2, 5], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [2, 5], label: null },
    {
      action: "paste",
      sel: [1, 1],
      clip: [9, 9],
      sound: [1, 9, 9, 2, 3, 4, 5, 6, 7, 8],
      after: [1, 3],
      label: "Paste",
    },
    { action: "paste", sel: [1, 4], clip: [9], sound: [1, 9, 5, 6, 7, 8], after: [1, 2], label: "Paste" },
    { action: "paste", sel: [1, 4], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [1, 4], label: null },
    { action: "delete", sel: [0, 3], sound: [4, 5, 6, 7, 8], after: [0, 0], label: "Delete" },
    { action: "delete", sel: [4, 4], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [4, 4], label: null },
    { action: "trim", sel: [2, 5], sound: [3, 4, 5], after: [0, 3], label: "Trim to selection" },
    { action: "trim", sel: [2, 2], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [2, 2], label: null },
    { action: "silence-selection", sel: [2, 4], sound: [1, 2, 0, 0, 5, 6, 7, 8], after: [2, 4], label: "Silence" },
    { action: "silence-selection", sel: [2, 2], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [2, 2], label: null },
    { action: "reverse", sel: [1, 4], sound: [1, 4, 3, 2, 5, 6, 7, 8], after: [1, 4], label: "Reverse" },
    { action: "reverse", sel: [3, 3], sound: [8, 7, 6, 5, 4, 3, 2, 1], after: [3, 3], label: "Reverse" },
    {
      action: "normalize",
      sel: [0, 0],
      sound: [1, 2, 3, 4, 5, 6, 7, 8].map((v) => Math.fround((v / 8) * 10 ** (-1 / 20))),
      after: [0, 0],
      label: "Normalize",
    },
    { action: "select-all", sel: [3, 5], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [0, 8], label: null },
    { action: "select-none", sel: [3, 5], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [3, 3], label: null },
    { action: "make-mono", sel: [1, 2], sound: [1, 2, 3, 4, 5, 6, 7, 8], after: [1, 2], label: null },
  ];

  it.each(rows)("$action over $sel", async ({ action, sel, clip, sound, after, label }) => {
    const { editor, doc, run, labels } = setup();
    if (clip) editor.replaceClipboard(new Sound(8000, [Float32Array.from(clip)]));
    editor.setSelection({ start: sel[0], end: sel[1] });
    await run(action);
    expect(values(doc.sound)).toEqual(sound);
    expect(doc.sel).toEqual({ start: after[0], end: after[1] });
    expect(labels()).toEqual(label ? ["Open", label] : ["Open"]);
  });

  it("fades over the selection and leave the rest", async () => {
    const { editor, doc, run } = setup(new Sound(8000, [new Float32Array(8).fill(1)]));
    editor.setSelection({ start: 4, end: 8 });
    await run("fade-out");
    expect(values(doc.sound).slice(0, 4)).toEqual([1, 1, 1, 1]);
    expect(doc.sound.channels[0][4]).toBeGreaterThan(doc.sound.channels[0][7]);
    await run("select-none");
    await run("fade-in");
    expect(doc.sound.channels[0][0]).toBeLessThan(doc.sound.channels[0][3]);
    expect(doc.history.states.map((s) => s.label)).toEqual(["Open", "Fade out", "Fade in"]);
  });

  it("copy reports the clipboard's duration and cut fills the clipboard with the active layer's frames", async () => {
    const { editor, run, statuses } = setup(ramp(16_000, 2, 8000));
    editor.setSelection({ start: 4000, end: 12_000 });
    await run("copy");
    expect(statuses).toEqual(["Copied 0:01.000"]);
    editor.setSelection({ start: 0, end: 2 });
    await run("cut");
    expect(values(editor.clipboardSound!, 1)).toEqual([1, 2]);
  });

  it("channel changes add a step only when the count changes, and keep the selection clamped", async () => {
    const { doc, run, labels, editor } = setup(ramp(8, 2));
    editor.setSelection({ start: 2, end: 6 });
    await run("make-stereo");
    await run("make-mono");
    expect(doc.sound.channelCount).toBe(1);
    await run("make-mono");
    await run("make-stereo");
    expect(doc.sound.channelCount).toBe(2);
    expect(labels()).toEqual(["Open", "Make mono", "Make stereo"]);
    expect(doc.sel).toEqual({ start: 2, end: 6 });
  });

  it("effects over an empty sound do nothing", async () => {
    const { run, labels } = setup(Sound.empty(44_100, 2));
    for (const action of ["normalize", "fade-in", "fade-out", "reverse", "silence-selection"] as const)
      await run(action);
    expect(labels()).toEqual(["Open"]);
  });
});

describe("clipboard across tabs", () => {
  it("cut, then paste at another cursor puts the material back there, selected; in another tab it is conformed", async () => {
    const { editor, doc, run } = setup(ramp(8, 1, 44_100));
    editor.setSelection({ start: 0, end: 2 });
    await run("cut");
    editor.setSelection({ start: 4, end: 4 });
    await run("paste");
    expect(values(doc.sound)).toEqual([3, 4, 5, 6, 1, 2, 7, 8]);
    expect(doc.sel).toEqual({ start: 4, end: 6 });

    // A mono 44.1 kHz clip into a stereo 48 kHz tab: channel duplicated, length resampled.
    const clip = new Sound(44_100, [new Float32Array(44_100).fill(0.25)]);
    editor.replaceClipboard(clip);
    const other = editor.createDocument(new Sound(48_000, [new Float32Array(100), new Float32Array(100)]), {
      label: "Open",
    });
    editor.setSelection({ start: 50, end: 50 });
    await run("paste");
    expect(other.sound.channelCount).toBe(2);
    expect(other.sound.sampleRate).toBe(48_000);
    expect(other.sound.length).toBe(100 + 48_000);
    expect(other.sel).toEqual({ start: 50, end: 50 + 48_000 });
    expect(other.sound.channels[0][1000]).toBeCloseTo(0.25, 6);
    expect(other.sound.channels[1][1000]).toBeCloseTo(0.25, 6);
    expect(other.sound.channels[0][49]).toBe(0);
    // Closing the tab the clip came from keeps it.
    editor.removeDocument(doc);
    expect(editor.clipboardSound).toBe(clip);
  });
});

describe("undo and redo", () => {
  it("stop playback first, then bring back each state with the selection made last while it was current", async () => {
    const { editor, doc, run, stops } = setup();
    editor.setSelection({ start: 1, end: 3 });
    editor.setSelection({ start: 2, end: 6 });
    await run("delete");
    editor.setSelection({ start: 0, end: 1 });
    stops.length = 0;
    await run("undo");
    expect(stops[0]).toBe(false); // stopped without keeping the position
    expect(values(doc.sound)).toHaveLength(8);
    expect(doc.sel).toEqual({ start: 2, end: 6 });
    await run("redo");
    expect(doc.sel).toEqual({ start: 0, end: 1 });
  });
});

describe("work by its cost", () => {
  const rate = 48_000;
  // An hour of stereo of one shared block per channel: long in frames, small in memory.
  const hour = () => {
    const count = Math.ceil((3600 * rate) / blockSamples);
    const channel = (v: number) => {
      const block = new Float32Array(blockSamples).fill(v);
      return Channel.fromBlocks(Array.from({ length: count }, () => block));
    };
    return new Sound(rate, [channel(0.25), channel(-0.5)]);
  };
  /** An editor whose long work shows its text and busy cursor, and starts only once `paint` is called. */
  function busySetup() {
    const shown: string[] = [];
    const busy = new Set<string>();
    let paint = () => {};
    const painted = () => new Promise<void>((resolve) => (paint = resolve));
    const root = { classList: { add: (c: string) => busy.add(c), remove: (c: string) => busy.delete(c) } };
    const made = setup(hour(), () =>
      createLongWork({
        progress: (text) => (shown.push(text), () => {}),
        root: root as unknown as HTMLElement,
        painted,
      }),
    );
    return { ...made, shown, busy, paint: () => paint() };
  }
  const second = (s: number): [number, number] => [s * rate, (s + 1) * rate];
  const minute: [number, number] = [600 * rate, 660 * rate];

  it.each<{ action: ActionName; sel: [number, number]; before?: ActionName[]; label: string }>([
    { action: "cut", sel: second(1800), label: "Cut" },
    { action: "paste", sel: second(60), before: ["copy"], label: "Paste" },
    { action: "delete", sel: second(1800), label: "Delete" },
    { action: "trim", sel: minute, label: "Trim to selection" },
    { action: "undo", sel: second(1800), before: ["delete"], label: "Open" },
    { action: "redo", sel: second(1800), before: ["delete", "undo"], label: "Delete" },
    { action: "silence-selection", sel: minute, label: "Silence" },
    { action: "normalize", sel: minute, label: "Normalize" },
  ])("$action of the hour runs at once, without a busy status", async ({ action, sel, before = [], label }) => {
    const { editor, doc, run, shown, busy } = busySetup();
    editor.setSelection({ start: sel[0], end: sel[1] });
    for (const step of before) {
      await run(step);
      if (step === "copy") editor.setSelection({ start: sel[1] + rate, end: sel[1] + rate });
    }
    void run(action);
    expect(doc.history.current?.label).toBe(label);
    expect([shown, [...busy]]).toEqual([[], []]);
  });

  it.each<[ActionName, string]>([
    ["normalize", "Normalizing\u2026"],
    ["reverse", "Reversing\u2026"],
    ["fade-in", "Fading in\u2026"],
    ["make-mono", "Making mono\u2026"],
  ])("%s of the whole hour says so with a busy cursor, and starts only once that is painted", (action, text) => {
    const { run, labels, shown, busy } = busySetup();
    void run(action);
    expect([shown, [...busy], labels()]).toEqual([[text], ["busy"], ["Open"]]);
  });

  it.each<[string, (made: ReturnType<typeof busySetup>) => Promise<unknown>, string]>([
    ["the window's", ({ run }) => run("fade-in"), "Fade in"],
    [
      "an agent's",
      ({ editor, registry }) =>
        createAutomation({ ...editorHost(editor, registry), dialogOpen: () => false }).call("effect", {
          action: "fadeIn",
        }),
      "Agent fadeIn",
    ],
  ])("%s fade-in of the whole hour says so first, and is one step once that is painted", async (_who, start, label) => {
    const made = busySetup();
    const done = start(made);
    await new Promise((queued) => setTimeout(queued, 0));
    expect([made.shown, [...made.busy], made.labels()]).toEqual([["Fading in\u2026"], ["busy"], ["Open"]]);
    made.paint();
    await done;
    expect([[...made.busy], made.labels()]).toEqual([[], ["Open", label]]);
  });

  it.each<[string, (made: ReturnType<typeof busySetup>) => void, string[], boolean]>([
    ["another tab came forward: it runs on its own tab, shown again", () => {}, ["Open", "Fade in"], true],
    ["its tab was closed: nothing runs", ({ editor, doc }) => editor.removeDocument(doc), ["Open"], false],
  ])("a long effect waiting for its status to show, when %s", async (_case, meanwhile, labels, shown) => {
    const made = busySetup();
    const done = made.run("fade-in");
    const other = made.editor.createDocument(ramp(8), { label: "Open" });
    meanwhile(made);
    made.paint();
    await done;
    expect([made.labels(), other.history.states.length, made.editor.currentDocument === made.doc]).toEqual([
      labels,
      1,
      shown,
    ]);
  });
});

describe("the registry", () => {
  it("refuses everything but the recording actions while recording, with a status message and no failure", async () => {
    const { editor, doc, run, statuses, setRecording, registry } = setup();
    editor.setSelection({ start: 0, end: 4 });
    setRecording(true);
    await expect(run("delete")).resolves.toBeUndefined();
    expect(values(doc.sound)).toHaveLength(8);
    expect(statuses).toEqual(["Stop recording before editing sounds."]);
    expect(registry.enabled("delete")).toBe(false);
    expect(registry.enabled("zoom-in")).toBe(false);
    expect(registry.enabled("select-none")).toBeNull();
    await expect(registry.run("no-such-thing")).rejects.toThrow("Unknown action: no-such-thing");
    await expect(registry.run("record")).rejects.toThrow("Unknown action: record");
  });

  it("a failing handler reaches the status bar through trigger, and a name is owned once", async () => {
    const { registry, statuses } = setup();
    expect(() => registry.add({ cut: { run: () => {} } })).toThrow("Action cut is registered twice");
    registry.add({ about: { run: () => Promise.reject(new Error("the audio output did not start")) } });
    await registry.trigger("about");
    expect(statuses).toEqual(["the audio output did not start"]);
    // Several files that failed together are each told.
    const failures = [new Error("a.wav: No such file or directory (os error 2)"), new Error("b.wav: Is a directory")];
    registry.add({ open: { run: () => Promise.reject(new AggregateError(failures, "both")) } });
    await registry.trigger("open");
    expect(statuses.slice(1)).toEqual(failures.map((failure) => failure.message));
  });

  it("runs every effect of the effect table", () => {
    const { editor, registry } = setup();
    registry.add(dialogActions(editor));
    expect(effectTable.map((entry) => entry.action).filter((name) => !registry.has(name))).toEqual([]);
  });

  it("loop flips and says so", async () => {
    const { editor, run, statuses } = setup();
    await run("loop");
    await run("loop");
    expect(editor.loopEnabled).toBe(false);
    expect(statuses).toEqual(["Loop on: a selection repeats while it plays", "Loop off"]);
  });
});
