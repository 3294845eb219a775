import { describe, expect, it } from "vitest";
import { browserSampleBudget, countHeldSamples, setSampleBudgetBytes } from "../engine/budget";
import { Sound } from "../engine/sound";
import type { Layer } from "../engine/mix";
import { Editor, historyShortened } from "./controller";
import type { EditorServices } from "./editor-links";
import { fakeView } from "./test-support/fake-view";
import type { PickedFile } from "./files";
import type { DecodedAudio } from "./audio";

const tone = (length: number, value = 0.5, rate = 44_100, channels = 2) =>
  new Sound(
    rate,
    Array.from({ length: channels }, () => new Float32Array(length).fill(value)),
  );
const layer = (name: string, sound: Sound, enabled = true): Layer => ({ name, enabled, sound });

function setup(services: Partial<EditorServices> = {}) {
  const fake = fakeView(1040);
  const stops: boolean[] = [];
  const statuses: string[] = [];
  const editor = new Editor(
    fake.view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => {
        throw new Error("no decoder");
      },
      ...services,
    },
    {
      setStatus: (text) => statuses.push(text),
      links: () => ({ transport: { playing: false, stopPlayback: (keep = false) => stops.push(keep) } }),
    },
  );
  return { editor, view: fake.view, stops, statuses };
}

describe("documents", () => {
  it("a new tab is an empty, clean 44,100 Hz stereo sound with one step", () => {
    const { editor } = setup();
    const doc = editor.newDocument();
    expect(editor.currentDocument).toBe(doc);
    expect(doc.sound.sampleRate).toBe(44_100);
    expect(doc.sound.channelCount).toBe(2);
    expect(doc.sound.length).toBe(0);
    expect(doc.dirty).toBe(false);
    expect(doc.displayName).toBe("Untitled");
    expect(doc.history.states.map((s) => s.label)).toEqual(["New sound"]);
  });

  it("an edit makes the tab dirty and undoing to the first state cleans it", () => {
    const { editor, stops } = setup();
    const doc = editor.newDocument();
    editor.commitSound("Generate tone", tone(1000), { start: 0, end: 1000 });
    expect(doc.dirty).toBe(true);
    expect(doc.sel).toEqual({ start: 0, end: 1000 });
    stops.length = 0;
    editor.undo();
    expect(stops[0]).toBe(false); // playback stops first
    expect(doc.dirty).toBe(false);
    expect(doc.sound.length).toBe(0);
    editor.redo();
    expect(doc.sound.length).toBe(1000);
  });

  it("a first sound in an empty tab fits the view", () => {
    const { editor, view } = setup();
    editor.newDocument();
    view.zoom(1);
    editor.commitSound("Generate tone", tone(44_100 * 20));
    expect(view.fitted).toBe(true);
    expect(view.xOf(44_100 * 20)).toBeCloseTo(1000, 6);
  });

  it("a new WAV format makes the tab dirty; undo does not clean it", () => {
    const { editor, statuses } = setup();
    const doc = editor.newDocument();
    editor.setBitDepth(24);
    expect(doc.bitDepth).toBe(24);
    expect(doc.dirty).toBe(true);
    expect(statuses).toEqual(["WAV format set to 24-bit PCM"]);
    editor.commitSound("Generate tone", tone(10));
    editor.undo();
    expect(doc.dirty).toBe(true);
  });

  it("switching tabs stops playback and keeps each tab's zoom, position and selection", () => {
    const { editor, view, stops } = setup();
    const a = editor.createDocument(tone(441_000), { name: "a" });
    view.zoom(50);
    view.scrollTo(100_000);
    editor.setSelection({ start: 2000, end: 3000 });
    const kept = { spp: view.spp, viewStart: view.viewStart };
    const b = editor.createDocument(tone(44_100), { name: "b" });
    expect(view.fitted).toBe(true); // never shown before: fitted at frame 0
    expect(view.viewStart).toBe(0);
    expect(view.sel).toEqual({ start: 0, end: 0 });
    stops.length = 0;
    editor.activateDocument(a);
    expect(stops).toEqual([false]);
    expect({ spp: view.spp, viewStart: view.viewStart }).toEqual(kept);
    expect(view.sel).toEqual({ start: 2000, end: 3000 });
    expect(b.view?.fitted).toBe(true);
  });

  it("activating the comparison's reference makes the previous tab the reference", () => {
    const { editor } = setup();
    const a = editor.createDocument(tone(10));
    const b = editor.createDocument(tone(10));
    editor.comparison.reference = a;
    editor.activateDocument(a);
    expect(editor.comparison.reference).toBe(b);
  });
});

describe("selection", () => {
  it("is stored ordered, rounded and clamped, and only a final one reaches the undo state", () => {
    const { editor } = setup();
    const doc = editor.createDocument(tone(1000));
    editor.setSelection({ start: 800.6, end: -5 }, { final: false });
    expect(doc.sel).toEqual({ start: 0, end: 801 });
    expect(doc.history.current?.sel).toEqual({ start: 0, end: 0 });
    editor.setSelection({ start: 2000, end: 10 });
    expect(doc.sel).toEqual({ start: 10, end: 1000 });
    expect(doc.history.current?.sel).toEqual({ start: 10, end: 1000 });
    expect(doc.dirty).toBe(false);
  });

  it("undo brings back the last selection made before the edit, redo the last one after it", () => {
    const { editor } = setup();
    const doc = editor.createDocument(tone(1000));
    editor.setSelection({ start: 100, end: 200 });
    editor.setSelection({ start: 300, end: 400 });
    editor.commitSound("Delete", doc.sound.remove(300, 400), { start: 300, end: 300 });
    editor.setSelection({ start: 10, end: 20 });
    editor.undo();
    expect(doc.sel).toEqual({ start: 300, end: 400 });
    editor.redo();
    expect(doc.sel).toEqual({ start: 10, end: 20 });
  });
});

describe("layers", () => {
  it("choosing a layer adds no step, keeps a clean tab clean, and undo restores the layer active with that step", () => {
    const { editor, stops } = setup();
    const doc = editor.createDocument(tone(100), { layers: [layer("A", tone(100)), layer("B", tone(200))] });
    editor.setSelection({ start: 10, end: 20 });
    stops.length = 0;
    editor.chooseLayer(1);
    expect(stops).toEqual([false]);
    expect(doc.activeIndex).toBe(1);
    expect(doc.sel).toEqual({ start: 0, end: 0 });
    expect(doc.history.states.length).toBe(1);
    expect(doc.dirty).toBe(false);
    editor.setSelection({ start: 50, end: 150 });
    editor.commitSound("Delete", doc.sound.remove(50, 150), { start: 50, end: 50 });
    editor.undo();
    // The restored step is the one in which B was chosen, with B's selection.
    expect(doc.activeIndex).toBe(1);
    expect(doc.sound.length).toBe(200);
    expect(doc.sel).toEqual({ start: 50, end: 150 });
  });

  it("muting and enabling are steps of their own", () => {
    const { editor } = setup();
    const doc = editor.createDocument(tone(100));
    editor.setLayerEnabled(false);
    editor.setLayerEnabled(true);
    expect(doc.history.states.map((s) => s.label)).toEqual(["Open", "Mute audio layer", "Enable audio layer"]);
    editor.undo();
    expect(doc.layers[0].enabled).toBe(false);
  });

  it.each([
    [0, ["B", "C"], 0],
    [2, ["A", "B"], 1],
  ])("removing layer %i leaves %j with layer %i active", (active, names, expected) => {
    const { editor } = setup();
    const doc = editor.createDocument(tone(10), {
      layers: ["A", "B", "C"].map((n) => layer(n, tone(10))),
      activeIndex: active,
    });
    editor.removeAudioLayer();
    expect(doc.layers.map((l) => l.name)).toEqual(names);
    expect(doc.activeIndex).toBe(expected);
    expect(doc.history.current?.label).toBe("Remove audio layer");
  });

  it("merging averages the enabled layers into one named Mix; muted ones are dropped", () => {
    const { editor } = setup();
    const doc = editor.createDocument(tone(10), {
      layers: [layer("A", tone(4, 0.5)), layer("B", tone(4, 0.25)), layer("C", tone(4, 1), false)],
    });
    editor.mergeAudioLayers();
    expect(doc.layers.map((l) => [l.name, l.enabled])).toEqual([["Mix", true]]);
    expect(Array.from(doc.sound.channels[0])).toEqual([0.375, 0.375, 0.375, 0.375]);
    expect(doc.history.current?.label).toBe("Merge audio layers");
  });

  describe("adding audio", () => {
    const picked = (name: string): PickedFile => ({
      file: { name, size: 1, arrayBuffer: async () => new ArrayBuffer(1) },
      handle: null,
    });
    const decoded = (sound: Sound): DecodedAudio => ({ sound, bitDepth: 16, wav: true });

    it("replaces the layer of a fresh empty tab and is appended elsewhere", async () => {
      const file = tone(300, 0.5, 48_000, 1);
      const { editor } = setup({
        pickSoundToImport: async () => picked("Kick.wav"),
        decodeAudio: async () => decoded(file),
      });
      const fresh = editor.newDocument();
      await editor.addAudioLayer();
      expect(fresh.layers.map((l) => l.name)).toEqual(["Kick"]);
      expect(fresh.sound).toBe(file); // at its own rate and channel count
      await editor.addAudioLayer();
      expect(fresh.layers.map((l) => l.name)).toEqual(["Kick", "Kick"]);
      expect(fresh.activeIndex).toBe(1);
      expect(fresh.history.states.map((s) => s.label)).toEqual(["New sound", "Add audio layer", "Add audio layer"]);
    });

    it("is dropped silently when the tab closed or reached 128 layers meanwhile", async () => {
      let release = () => {};
      const { editor } = setup({
        pickSoundToImport: async () => picked("x.wav"),
        decodeAudio: () => new Promise((done) => (release = () => done(decoded(tone(5))))),
      });
      const doc = editor.createDocument(tone(5), {
        layers: Array.from({ length: 127 }, (_, i) => layer(String(i), tone(5))),
      });
      const adding = editor.addAudioLayer();
      await Promise.resolve();
      await Promise.resolve();
      editor.commitLayers("Add audio layer", [...doc.layers, layer("late", tone(5))], 127);
      release();
      await adding;
      expect(doc.layers.length).toBe(128);
      expect(doc.layers.at(-1)?.name).toBe("late");
    });

    it("does nothing when the picker is cancelled", async () => {
      const { editor } = setup();
      const doc = editor.newDocument();
      await editor.addAudioLayer();
      expect(doc.history.states.length).toBe(1);
    });
  });
});

describe("undo history at its memory limit", () => {
  // Arrays that are never written take no memory, so a big sound costs little;
  // eight channels of 100 MiB are over the limit on their own.
  const big = () =>
    new Sound(
      8000,
      Array.from({ length: 8 }, () => new Float32Array(25 * 1024 * 1024)),
    );
  /** One channel of `mib` MiB. */
  const sized = (mib: number) => new Sound(8000, [new Float32Array((mib * 1024 * 1024) / 4)]);

  it.each([
    ["a step that pushes the opened sound out", big(), big(), [historyShortened], ["Edit"]],
    ["a step that fits", tone(1000), tone(2000), [], ["Open", "Edit"]],
  ])("%s: the user is told only when steps were dropped", (_name, opened, edited, statuses, labels) => {
    const { editor, statuses: shown } = setup();
    const doc = editor.createDocument(opened);
    editor.commitSound("Edit", edited);
    expect(shown).toEqual(statuses);
    expect(doc.history.states.map((s) => s.label)).toEqual(labels);
  });

  /** A tab whose history holds a 400 MiB step below its current one. */
  function tabHolding400MiB(editor: Editor, name: string) {
    const doc = editor.createDocument(sized(0), { name });
    editor.commitSound("Amplify", sized(400));
    editor.commitSound("Cut", sized(1));
    return doc;
  }
  const labels = (doc: { history: { states: readonly { label: string }[] } }) => doc.history.states.map((s) => s.label);

  it("is one budget for every tab: passing it drops the oldest steps, from the older tab", () => {
    const { editor, statuses } = setup();
    const events: string[] = [];
    const older = tabHolding400MiB(editor, "older");
    editor.events.on("tabs", () => events.push("tabs"));
    const newer = tabHolding400MiB(editor, "newer");
    // 800 MiB together: the older tab's two oldest steps go, the newer tab keeps all of its own.
    expect(labels(older)).toEqual(["Cut"]);
    expect(labels(newer)).toEqual(["Open", "Amplify", "Cut"]);
    expect(statuses).toEqual([historyShortened]);
    expect(editor.undoBudget.bytes()).toBe(400 * 1024 * 1024);
    // The tab that lost steps is shown again, though it is not the one edited.
    expect(events).toContain("tabs");
  });

  it("no longer counts a closed tab's steps", () => {
    const { editor, statuses } = setup();
    const closed = tabHolding400MiB(editor, "closed");
    editor.removeDocument(closed);
    const kept = tabHolding400MiB(editor, "kept");
    expect(labels(kept)).toEqual(["Open", "Amplify", "Cut"]);
    expect(statuses).toEqual([]);
  });
});

describe("sounds added within the editor's sample budget", () => {
  it("a paste or a generated sound past the room is refused with the sizes, and adds no step", () => {
    const { editor, statuses } = setup();
    countHeldSamples(() => heldSamples(editor));
    setSampleBudgetBytes(1000 * 2 * 4 * 3);
    try {
      const doc = editor.newDocument();
      editor.insertSound("Generate tone", tone(1000));
      editor.setSelection({ start: 0, end: 1000 }, { final: true });
      editor.copySelection();
      editor.setSelection({ start: 1000, end: 1000 }, { final: true });
      editor.insertSound("Paste", editor.clipboardSound!);
      expect(doc.sound.length).toBe(2000);
      // Two more would not fit beside them; one more replacing a selection would.
      editor.setSelection({ start: 2000, end: 2000 }, { final: true });
      editor.insertSound("Generate tone", tone(2000));
      expect(statuses.at(-1)).toBe(
        "Generate tone is too large to add: it would hold 16 KB of samples, and this editor can hold 8 KB more beside the open sounds.",
      );
      expect(doc.sound.length).toBe(2000);
      expect(doc.history.states.map((s) => s.label)).toEqual(["New sound", "Generate tone", "Paste"]);
      editor.setSelection({ start: 0, end: 1000 }, { final: true });
      editor.insertSound("Paste", tone(2000));
      expect(doc.sound.length).toBe(3000);
    } finally {
      setSampleBudgetBytes(browserSampleBudget);
      countHeldSamples(() => 0);
    }
  });
});

function heldSamples(editor: Editor): number {
  let held = 0;
  for (const doc of editor.openDocuments)
    for (const { sound } of doc.layers) held += sound.length * sound.channelCount * 4;
  return held;
}
