import { describe, expect, it } from "vitest";
import { Sound } from "../engine/sound";
import { createEditor } from "./controller";
import { Comparison, comparisonHost } from "./comparison";
import { fakeView } from "./test-support/fake-view";

const flat = (rate: number, frames: number, value: number, channels = 1) =>
  new Sound(
    rate,
    Array.from({ length: channels }, () => new Float32Array(frames).fill(value)),
  );

function setup(...sounds: [string, Sound][]) {
  const main = fakeView(800);
  const other = fakeView(800);
  const stops: number[] = [];
  const {
    editor,
    links: { comparison },
  } = createEditor(
    main.view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => Promise.reject(new Error("none")),
    },
    () => {},
    (editor) => ({
      comparison: new Comparison(comparisonHost(editor), main.view, other.view),
      transport: { playing: false, stopPlayback: () => void stops.push(1) },
    }),
  );
  // As the page's renderers do: refresh when the tabs are rebuilt, mirror the main view's zoom.
  editor.events.on("document", () => comparison.refresh());
  editor.events.on("tabs", () => comparison.refresh());
  main.view.events.on("view", () => comparison.sync(main.view, other.view));
  const docs = sounds.map(([name, sound]) => editor.createDocument(sound, { name }));
  const close = (index: number) => editor.removeDocument(editor.openDocuments[index]);
  return { editor, comparison, docs, main: main.view, other: other.view, stops, close };
}

const names = (c: Comparison) => c.reference?.displayName ?? null;

describe("the time scale", () => {
  it.each([
    [44_100, 48_000],
    [48_000, 44_100],
    [8_000, 96_000],
  ])("a %i Hz sound over a %i Hz reference: same seconds per pixel and start", (mainRate, otherRate) => {
    const { comparison, main, other } = setup(
      ["Ref", flat(otherRate, otherRate * 8, 0.1)],
      ["Main", flat(mainRate, mainRate * 5, 0.2)],
    );
    comparison.configure({ enabled: true });
    main.zoomBy(4);
    main.scrollTo(2 * mainRate);
    expect(other.spp / main.spp).toBeCloseTo(otherRate / mainRate, 9);
    for (const x of [0, 123, 799])
      expect(other.viewStart / otherRate + (x * other.spp) / otherRate).toBeCloseTo(
        main.viewStart / mainRate + (x * main.spp) / mainRate,
        9,
      );
    // Both span the longer of the two.
    expect(main.timelineLength / mainRate).toBeCloseTo(8, 9);
    expect(other.timelineLength / otherRate).toBeCloseTo(8, 9);
    // Scrolling the reference's view moves the main one.
    other.scrollTo(3 * otherRate);
    expect(main.viewStart / mainRate).toBeCloseTo(3, 9);
    expect(comparison.state().start).toBeCloseTo(3, 9);
    expect(comparison.state().seconds_per_pixel).toBeCloseTo(main.spp / mainRate, 12);
  });

  it("while off the reference is not shown and the main timeline spans the current sound alone", () => {
    const { comparison, main, other } = setup(["Ref", flat(48_000, 96_000, 0.1)], ["Main", flat(44_100, 44_100, 0.2)]);
    comparison.configure({ enabled: true });
    comparison.configure({ enabled: false });
    main.zoomBy(4);
    expect([other.sound, comparison.enabled, main.timelineLength]).toEqual([null, false, 44_100]);
  });
});

describe("the reference when tabs change", () => {
  it.each([
    ["closing the reference picks the last other tab with sound", [1], "B", true],
    ["closing the last other tab switches the comparison off", [1, 0, 0], null, false],
    ["without a reference an empty last tab is passed over for one with sound", [], "A", true],
  ] as const)("%s", (_name, closes, reference, enabled) => {
    const { comparison, editor } = setup(
      ["B", flat(44_100, 100, 0.1)],
      ["A", flat(44_100, 100, 0.1)],
      ["Empty", Sound.empty(44_100, 1)],
      ["Main", flat(44_100, 100, 0.2)],
    );
    comparison.configure({ enabled: true, index: 1 });
    expect(names(comparison)).toBe("A");
    if (closes.length === 0) {
      comparison.reference = null;
      comparison.refresh();
    }
    for (const index of closes) editor.removeDocument(editor.openDocuments[index]);
    comparison.refresh();
    expect(names(comparison)).toBe(reference);
    expect(comparison.enabled).toBe(enabled);
    expect(comparison.state().reference_sound).toBe(
      enabled ? editor.openDocuments.indexOf(comparison.reference!) : null,
    );
  });

  it("making the reference current swaps the two; one tab alone cannot compare", () => {
    const { comparison, editor, docs } = setup(["Ref", flat(44_100, 100, 0.1)], ["Main", flat(44_100, 100, 0.2)]);
    comparison.configure({ enabled: true });
    editor.activateDocument(docs[0]);
    expect([editor.doc.displayName, names(comparison)]).toEqual(["Ref", "Main"]);

    const alone = setup(["Only", flat(44_100, 100, 0.1)]);
    alone.comparison.configure({ enabled: true });
    expect([alone.comparison.enabled, alone.comparison.state().reference_sound]).toEqual([false, null]);
  });

  it("mirroring the playhead without a reference, or after it closed, does nothing", () => {
    const { comparison, other, close } = setup(["Ref", flat(48_000, 4800, 0.1)], ["Main", flat(44_100, 4410, 0.2)]);
    expect(() => comparison.playhead(100)).not.toThrow();
    comparison.configure({ enabled: true });
    comparison.playhead(441);
    expect(other.playhead).toBe(480);
    close(0);
    expect(() => comparison.playhead(441)).not.toThrow();
    expect(comparison.playhead(null)).toBeUndefined();
    expect(other.playhead).toBeNull();
  });
});

describe("what Play plays", () => {
  it.each([
    ["off: the current mix alone", false, [true, true], [0.2, 0.2, 0.2, 0.2], 1],
    ["on: the average, the shorter padded with silence", true, [true, true], [0.3, 0.3, 0.1, 0.1], 2],
    ["on, the reference excluded", true, [true, false], [0.2, 0.2, 0.2, 0.2], 1],
    ["on, the current one excluded: the reference at the current rate", true, [false, true], [0.4, 0.4], 2],
    ["on, both excluded: nothing", true, [false, false], [], 1],
  ] as const)("%s", (_name, enabled, [withMain, withRef], samples, channels) => {
    // 1 frame of 0.4 at 22,050 Hz (2 at 44,100) under 4 frames of 0.2 at 44,100 Hz.
    const { comparison, docs } = setup(["Ref", flat(22_050, 1, 0.4, 2)], ["Main", flat(44_100, 4, 0.2)]);
    comparison.configure({ enabled });
    comparison.setPlayback(docs[1], withMain);
    comparison.setPlayback(docs[0], withRef);
    const sound = comparison.playbackSound();
    expect(sound.sampleRate).toBe(44_100);
    expect(sound.channelCount).toBe(channels);
    expect(Array.from(sound.channels[0], (v) => Math.round(v * 1000) / 1000)).toEqual(samples);
    const playing = comparison.state().playback_sounds;
    expect(playing).toEqual(enabled ? [withMain && 1, withRef && 0].filter((i) => i !== false) : [1]);
  });

  it("a sound that needs no mixing plays as it is, however long; one that needs copies is still guarded", () => {
    // Longer than the mixer's guard allows: its copy and the result would pass 1 GiB.
    const long = new Sound(44_100, [new Float32Array((1 << 27) + 1000)]);
    const { comparison, editor } = setup(["Ref", flat(48_000, 10, 0.1)], ["Long", long]);
    expect(comparison.playbackSound()).toBe(long);
    editor.doc.layers = [...editor.doc.layers, { name: "Muted", enabled: false, sound: flat(44_100, 10, 0.3) }];
    expect(comparison.playbackSound()).toBe(long);
    comparison.configure({ enabled: true });
    expect(() => comparison.playbackSound()).toThrow("The combined sound is too large to mix.");
  });

  it("every change of inclusion or configuration stops playback first", () => {
    const { comparison, docs, stops } = setup(["Ref", flat(44_100, 10, 0.1)], ["Main", flat(44_100, 10, 0.2)]);
    stops.length = 0;
    comparison.configure({ enabled: true });
    comparison.setPlayback(docs[0], false);
    expect(stops.length).toBe(2);
    expect(comparison.isIncluded(docs[0])).toBe(false);
    expect(comparison.isIncluded(docs[1])).toBe(true);
  });
});
