import { describe, expect, it } from "vitest";
import {
  clampSpp,
  fitSpp,
  maxScrollWidth,
  maxSppOf,
  minSpp,
  offsetForStart,
  revealStart,
  scrollLimit,
  sliderSpp,
  sliderValue,
  spacerWidth,
  startForOffset,
} from "./geometry";
import { Sound } from "../engine/sound";
import { fakeView } from "./test-support/fake-view";

describe("zoom limits", () => {
  it("fits a zero-length timeline at 64 frames per pixel and never goes below 1/32 at the top", () => {
    expect(fitSpp(0, 1000)).toBe(64);
    expect(maxSppOf(0, 1000)).toBe(64);
    // Shorter than the width: the fit value would be below 1/32.
    expect(maxSppOf(10, 1000)).toBe(1 / 32);
    expect(maxSppOf(96_000, 1000)).toBe(100);
    expect(fitSpp(100, 20)).toBe(100); // width below the margin divides by 1
  });

  it("keeps spp within minSpp and maxSpp", () => {
    for (const [asked, expected] of [
      [1e-9, minSpp],
      [NaN, minSpp],
      [5, 5],
      [1e12, 100],
    ]) {
      expect(clampSpp(asked, 96_000, 1000)).toBe(expected);
    }
  });

  it("the zoom slider maps both ways, 0 fitted and 1000 deepest", () => {
    const top = 2000;
    expect(sliderValue(top, top)).toBe(0);
    expect(sliderValue(minSpp, top)).toBe(1000);
    for (const v of [0, 1, 250, 500, 999, 1000]) expect(sliderValue(sliderSpp(v, top), top)).toBe(v);
    expect(sliderValue(top * 4, top)).toBe(0); // beyond the ends is clamped
  });
});

describe("scroll mapping", () => {
  // A 32-bit WAV data size holds at most 2^31 frames (16-bit mono); 2^32 bounds every source.
  const lengths = [1_000_000, 134_217_728, 2 ** 31, 2 ** 32];
  const width = 1200;

  it.each(lengths)("the scroll bar's end shows the end of %d frames at every zoom", (length) => {
    for (const spp of [minSpp, 1, 64, maxSppOf(length, width)]) {
      const range = spacerWidth(length, spp, width) - width;
      expect(spacerWidth(length, spp, width)).toBeLessThanOrEqual(Math.max(width, maxScrollWidth));
      const end = startForOffset(range, length, spp, width);
      expect(end).toBe(scrollLimit(length, spp, width));
      // The end then sits 40 px before the right edge.
      if (end > 0) expect((length - end) / spp).toBeCloseTo(width - 40, 6);
      expect(startForOffset(0, length, spp, width)).toBe(0);
      expect(offsetForStart(end, length, spp, width)).toBe(range);
    }
  });

  it("without scaling one scroll pixel is one content pixel", () => {
    const length = 100_000;
    const spp = 10;
    expect(offsetForStart(5_000, length, spp, width)).toBe(500);
    expect(startForOffset(500, length, spp, width)).toBeCloseTo(5_000, 6);
  });

  it("a timeline that fits leaves nothing to scroll", () => {
    expect(offsetForStart(50, 1000, 1, width)).toBe(0);
    expect(startForOffset(300, 1000, 1, width)).toBe(0);
  });
});

describe("reveal", () => {
  it("leaves a frame 20 px or more inside both edges alone, else scrolls it in", () => {
    // 1000 px at 10 frames per pixel from frame 1000: margins of 200 frames.
    expect(revealStart(1200, 1000, 10, 1000, false)).toBeNull();
    expect(revealStart(10_800, 1000, 10, 1000, false)).toBeNull();
    expect(revealStart(1199, 1000, 10, 1000, true)).toBe(999);
    expect(revealStart(20_000, 1000, 10, 1000, false)).toBe(15_000);
  });
});

describe("WaveformView geometry", () => {
  const second = (rate: number) => new Sound(rate, [new Float32Array(rate), new Float32Array(rate)]);

  it("a wheel zoom keeps the frame under the pointer unless the scroll limit moves it", () => {
    const { view, stage } = fakeView(1040);
    view.setSound(new Sound(48_000, [new Float32Array(48_000 * 60)]));
    view.zoom(100);
    view.scrollTo(1_000_000);
    const under = view.viewStart + 300 * view.spp;
    const result = stage.fire("wheel", { deltaY: -100, deltaX: 0, ctrlKey: true, clientX: 300 });
    expect(result.prevented).toBe(true);
    expect(view.spp).toBeCloseTo(100 / Math.exp(0.25), 9);
    expect(view.viewStart + 300 * view.spp).toBeCloseTo(under, 6);
    // Near the start the limit wins: frame 0 stays at the left edge.
    view.scrollTo(0);
    stage.fire("wheel", { deltaY: 200, deltaX: 0, ctrlKey: true, clientX: 900 });
    expect(view.viewStart).toBe(0);
    expect(view.fitted).toBe(false);
  });

  it("a view without a sound leaves the wheel alone", () => {
    const { stage } = fakeView();
    expect(stage.fire("wheel", { deltaY: 100, deltaX: 0, clientX: 10 }).prevented).toBe(false);
  });

  it("zoomTo puts frame a 20 px from the left and frame b 40 px from the right", () => {
    const { view } = fakeView(1060);
    view.setSound(new Sound(44_100, [new Float32Array(44_100 * 30)]));
    view.zoomTo(100_000, 200_000);
    expect(view.xOf(100_000)).toBeCloseTo(20, 9);
    expect(view.xOf(200_000)).toBeCloseTo(1060 - 40, 9);
  });

  it("dragging the scroll bar to its end at the width cap shows the end of the sound", () => {
    const { view, stage, spacer } = fakeView(1200);
    view.setSound(second(44_100));
    view.setTimelineDuration(2 ** 31 / 44_100); // the longest timeline any source can make
    view.zoom(minSpp);
    expect(parseFloat(spacer.style.width)).toBe(maxScrollWidth);
    stage.scrollLeft = maxScrollWidth - 1200;
    stage.fire("scroll");
    expect(view.xOf(view.timelineLength)).toBeCloseTo(1200 - 40, 6);
    // The view's own scroll echo is ignored.
    const start = view.viewStart;
    stage.scrollLeft = view.expectedScroll + 1;
    stage.fire("scroll");
    expect(view.viewStart).toBe(start);
  });

  it("a fitted view follows layout; a restored spp is kept below maxSpp", () => {
    const { view, stage } = fakeView(1040);
    view.setSound(second(48_000));
    expect(view.spp).toBe(48_000 / 1000);
    stage.clientWidth = 540;
    view.layout();
    expect(view.spp).toBe(48_000 / 500);
    view.show(second(48_000), { start: 0, end: 0 }, { spp: 1e6, fitted: false, viewStart: 0 });
    expect(view.spp).toBe(view.maxSpp);
  });
});
