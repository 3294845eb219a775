import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Sound } from "../engine/sound";
import { RecordingPeaks } from "./recording-peaks";
import { fakeView } from "./test-support/fake-view";
import type { Selection } from "../engine/history";

const f32 = (...v: number[]) => Float32Array.from(v);

describe("pointer gestures", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    const fake = fakeView(1040);
    const reports: [Selection, boolean][] = [];
    fake.view.events.on("select", ({ sel, final }) => reports.push([{ ...sel }, final]));
    fake.view.setSound(new Sound(1000, [new Float32Array(100_000)]));
    fake.view.zoom(10);
    fake.view.scrollTo(0); // 10 frames per pixel from frame 0
    return { ...fake, reports };
  }

  it("a drag reports live selections and a final one on release", () => {
    const { view, canvas, reports } = setup();
    const down = canvas.fire("pointerdown", { button: 0, clientX: 100, pointerId: 1, shiftKey: false });
    expect(down.prevented).toBe(true);
    expect(canvas.focused).toBe(true);
    canvas.fire("pointermove", { clientX: 40 });
    canvas.fire("pointerup", {});
    expect(reports).toEqual([
      [{ start: 1000, end: 1000 }, false],
      [{ start: 400, end: 1000 }, false],
      [{ start: 400, end: 1000 }, true],
    ]);
    // The gesture's listeners are gone.
    canvas.fire("pointermove", { clientX: 900 });
    expect(view.sel).toEqual({ start: 400, end: 1000 });
  });

  it("Shift moves the nearer end; on a tie the end moves", () => {
    const { view, canvas } = setup();
    for (const [x, expected] of [
      [30, { start: 300, end: 600 }], // nearer the start
      [80, { start: 300, end: 800 }], // nearer the end
      [55, { start: 300, end: 550 }], // equidistant from 300 and 800: the end moves
    ] as const) {
      if (x === 30) view.setSelection({ start: 400, end: 600 });
      canvas.fire("pointerdown", { button: 0, clientX: x, pointerId: 1, shiftKey: true });
      canvas.fire("pointerup", {});
      expect(view.sel).toEqual(expected);
    }
  });

  it("only the primary button starts a gesture", () => {
    const { canvas, reports } = setup();
    expect(canvas.fire("pointerdown", { button: 2, clientX: 100, pointerId: 1 }).prevented).toBe(false);
    expect(reports).toEqual([]);
  });

  it("past the edge it keeps scrolling and extending, faster the farther out", () => {
    const { view, canvas } = setup();
    canvas.fire("pointerdown", { button: 0, clientX: 500, pointerId: 1, shiftKey: false });
    canvas.fire("pointermove", { clientX: 1050 }); // 10 px beyond the right edge
    vi.advanceTimersByTime(16);
    const first = view.viewStart;
    expect(first).toBe(100); // 10 px × 10 frames
    vi.advanceTimersByTime(16);
    expect(view.viewStart).toBe(200);
    expect(view.sel.end).toBe(Math.round(view.viewStart + 1050 * 10));
    canvas.fire("pointermove", { clientX: 1090 }); // 50 px out
    vi.advanceTimersByTime(16);
    expect(view.viewStart - 200).toBeGreaterThanOrEqual(500);
    canvas.fire("pointermove", { clientX: 600 }); // back inside: the loop stops
    const at = view.viewStart;
    vi.advanceTimersByTime(100);
    expect(view.viewStart).toBe(at);
    canvas.fire("pointerup", {});
  });

  it("a double-click selects everything, final", () => {
    const { canvas, reports } = setup();
    canvas.fire("dblclick");
    expect(reports.at(-1)).toEqual([{ start: 0, end: 100_000 }, true]);
  });
});

describe("following a recording", () => {
  it("shows 10 s across the width less 40 px and comes back to the previous view", () => {
    const { view, stage } = fakeView(1040);
    view.setSound(new Sound(8000, [new Float32Array(80_000)]));
    view.zoom(20);
    view.scrollTo(5000);
    const before = { spp: view.spp, fitted: view.fitted, viewStart: view.viewStart };
    const peaks = new RecordingPeaks(8000);
    peaks.append([new Float32Array(4096)]);
    view.beginRecording(peaks);
    expect(view.spp).toBe(80);
    for (let i = 0; i < 30; i++) {
      peaks.append([new Float32Array(4096)]);
      view.updateRecording();
    }
    // Past 10 s the record head stays 40 px from the right edge.
    expect(peaks.length / 8000).toBeGreaterThan(10);
    expect(view.xOf(peaks.length)).toBeCloseTo(1000, 6);
    // Selection, zoom and wheel are refused meanwhile.
    view.zoom(1);
    view.select(0, 10, true);
    expect(view.spp).toBe(80);
    expect(stage.fire("wheel", { deltaY: 10, deltaX: 0, clientX: 1 }).prevented).toBe(true);
    view.endRecording();
    expect({ spp: view.spp, fitted: view.fitted, viewStart: view.viewStart }).toEqual(before);
  });
});

describe("RecordingPeaks", () => {
  it("folds chunks into 256-frame blocks", () => {
    const peaks = new RecordingPeaks(48_000);
    const a = new Float32Array(300);
    a[10] = 0.5;
    a[299] = -0.25;
    peaks.append([a]);
    peaks.append([f32(0.75, -1)]);
    expect(peaks.length).toBe(302);
    expect(peaks.channels[0].max).toEqual([0.5, 0.75]);
    expect(peaks.channels[0].min).toEqual([0, -1]);
  });

  it("feeds channel 0 to channels a chunk lacks, and starts new channels as copies of channel 0", () => {
    const peaks = new RecordingPeaks(48_000);
    peaks.append([f32(0.5), f32(-0.5)]);
    peaks.append([f32(0.875)]);
    expect(peaks.channels[1].max).toEqual([0.875]);
    expect(peaks.channels[1].min).toEqual([-0.5]);
    peaks.append([f32(0), f32(0), f32(-0.125)]);
    expect(peaks.channelCount).toBe(3);
    expect(peaks.channels[2].max).toEqual([0.875]);
    expect(peaks.channels[2].min).toEqual([-0.125]);
  });
});

describe("colours", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("are read again at each paint until the page's style sheet has applied", () => {
    let styled = false;
    vi.stubGlobal("document", { documentElement: {} });
    vi.stubGlobal("getComputedStyle", () => ({
      getPropertyValue: (name: string) => (styled ? `${name} value` : ""),
    }));
    const { view } = fakeView(400);
    expect(view.colors.wave).toBe("#888");
    styled = true;
    expect(view.colors.wave).toBe("--wf-wave value");
    expect(view.colors["wave-sel"]).toBe("--wf-wave-sel value");
  });
});

describe("the first layout", () => {
  afterEach(() => vi.unstubAllGlobals());

  /** A stage whose size reads are counted, watched by a stand-in ResizeObserver. */
  function observed() {
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly callback: () => void) {
          observers.push(() => this.callback());
        }
        observe(): void {}
        disconnect(): void {}
      },
    );
    const fake = fakeView(1040);
    let reads = 0;
    const width = fake.stage.clientWidth;
    Object.defineProperty(fake.stage, "clientWidth", {
      get: () => {
        reads++;
        return width;
      },
    });
    const views: number[] = [];
    fake.view.events.on("view", () => views.push(fake.view.spp));
    return { ...fake, observers, reads: () => reads, views };
  }

  const hour = () => new Sound(1000, [new Float32Array(3_600_000)]);

  it("waits for the stage's: showing a sound reads no size until the observer reports", () => {
    const { view, canvas, observers, reads, views } = observed();
    view.show(hour(), { start: 0, end: 0 }, null);
    view.setSelection({ start: 10, end: 20 });
    expect([reads(), views.length, view.laidOut, canvas.width]).toEqual([0, 0, false, 0]);
    observers[0]();
    expect(view.laidOut).toBe(true);
    expect(reads()).toBeGreaterThan(0);
    // Fitted: the hour across the width less its margin, reported once laid out.
    expect(views.at(-1)).toBeCloseTo(3_600_000 / 1000, 0);
    expect(canvas.width).toBe(1040);
  });

  it("is done at once for whoever reads the zoom or position first, with the values a laid-out view has", () => {
    const laidOut = fakeView(1040).view;
    laidOut.show(hour(), { start: 0, end: 0 }, { spp: 1e9, fitted: false, viewStart: 5e6 });
    const { view, reads } = observed();
    view.show(hour(), { start: 0, end: 0 }, { spp: 1e9, fitted: false, viewStart: 5e6 });
    expect(reads()).toBe(0);
    // The saved zoom is kept within the sound's range, as it is at once in a laid-out view.
    expect(view.viewState()).toEqual(laidOut.viewState());
    expect(view.laidOut).toBe(true);
  });
});
