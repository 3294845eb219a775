import { describe, expect, it } from "vitest";
import { formatTime } from "./time";
import { emptySoundText, paint, rulerTicks, waveColorKeys, type PaintState, type WaveColors } from "./paint";
import { Channel, Sound } from "../engine/sound";
import { PeakSummary, channelExtents, peakBlocks, peakSummary, rangeExtents } from "./peaks";
import { prng } from "../engine/test-support/arrays";

describe("formatTime", () => {
  it.each([
    [0, 3, "0:00.000"],
    [75.5, 3, "1:15.500"],
    [3725.25, 3, "1:02:05.250"],
    [59.9996, 3, "1:00.000"],
    [3599.9996, 3, "1:00:00.000"],
    [90, 0, "1:30"],
    [-1.5, 3, "\u22120:01.500"],
    [0.25, 1, "0:00.3"],
    [36_000, 2, "10:00:00.00"],
  ])("%s s with %s decimals is %s", (seconds, decimals, text) => {
    expect(formatTime(seconds, decimals)).toBe(text);
  });
});

describe("ruler", () => {
  it("labels every 0.2 s with one decimal at 44,100 Hz and 64 frames per pixel", () => {
    const ruler = rulerTicks(0, 64, 44_100, 1000);
    expect(ruler.step).toBe(0.2);
    const labels = ruler.ticks.filter((t) => t.major).map((t) => t.label);
    expect(labels.slice(0, 4)).toEqual(["0:00.0", "0:00.2", "0:00.4", "0:00.6"]);
    // Minor ticks every 0.04 s: four between two labels.
    expect(ruler.ticks.slice(0, 6).map((t) => t.major)).toEqual([true, false, false, false, false, true]);
  });

  it("puts labels at least 90 px apart and uses 3 decimals only below 0.01 s", () => {
    for (const spp of [0.02, 0.5, 4, 64, 1000, 100_000, 1e6]) {
      const ruler = rulerTicks(12_345, spp, 48_000, 1400);
      const majors = ruler.ticks.filter((t) => t.major);
      for (let i = 1; i < majors.length; i++) expect(majors[i].x - majors[i - 1].x).toBeGreaterThanOrEqual(89);
      expect(ruler.decimals === 3).toBe(ruler.step < 0.01);
    }
  });

  it("ticks cover the width from the view's start", () => {
    const ruler = rulerTicks(44_100 * 7.3, 441, 44_100, 800);
    expect(ruler.ticks[0].x).toBeLessThanOrEqual(0);
    expect(ruler.ticks.at(-1)!.x).toBeLessThanOrEqual(800);
  });
});

interface Call {
  op: string;
  args: number[];
  style: string;
  text?: string;
}

/** A 2D context that records what is drawn. */
function recorder(): { ctx: CanvasRenderingContext2D; calls: Call[]; rects: Call[] } {
  const calls: Call[] = [];
  const rects: Call[] = [];
  let style = "";
  const ctx = {
    set fillStyle(v: string) {
      style = v;
    },
    get fillStyle() {
      return style;
    },
    strokeStyle: "",
    globalAlpha: 1,
    lineWidth: 1,
    lineJoin: "miter",
    font: "",
    textBaseline: "",
    textAlign: "",
    setTransform: () => {},
    clearRect: () => {},
    fillRect: (...args: number[]) => calls.push({ op: "fillRect", args, style }),
    fillText: (text: string, ...args: number[]) => calls.push({ op: "fillText", args, style, text }),
    measureText: (text: string) => ({ width: text.length * 6 }),
    beginPath: () => rects.splice(0),
    rect: (...args: number[]) => rects.push({ op: "rect", args, style }),
    fill: () => calls.push(...rects.map((r) => ({ ...r, style }))),
    moveTo: () => {},
    lineTo: () => {},
    closePath: () => {},
    stroke: () => {},
    save: () => {},
    restore: () => {},
    clip: () => {},
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls, rects };
}

const colors = Object.fromEntries(waveColorKeys.map((k) => [k, k])) as WaveColors;

function state(ctx: CanvasRenderingContext2D, patch: Partial<PaintState>): PaintState {
  return {
    ctx,
    colors,
    width: 400,
    height: 226,
    ratio: 1,
    spp: 64,
    viewStart: 0,
    sound: null,
    recording: null,
    sel: { start: 0, end: 0 },
    playhead: null,
    ...patch,
  };
}

describe("paint", () => {
  it("without a sound paints only the ruler band and its bottom line", () => {
    const { ctx, calls } = recorder();
    paint(state(ctx, {}));
    expect(calls).toEqual([
      { op: "fillRect", args: [0, 0, 400, 26], style: "ruler" },
      { op: "fillRect", args: [0, 25, 400, 1], style: "lane-line" },
    ]);
  });

  it("a zero-length sound gets lane names, separators and the centred empty text", () => {
    const { ctx, calls } = recorder();
    paint(state(ctx, { sound: Sound.empty(44_100, 2) }));
    const texts = calls.filter((c) => c.op === "fillText");
    expect(texts.map((t) => t.text)).toContain("Left");
    expect(texts.map((t) => t.text)).toContain("Right");
    const empty = texts.find((t) => t.text === emptySoundText)!;
    expect(empty.args).toEqual([200, 26 + 100]);
    const separators = calls.filter((c) => c.style === "lane-line" && c.args[2] === 400 && c.args[3] === 1);
    expect(separators.map((c) => c.args[1])).toEqual([25, 125, 225]);
    const lanes = calls.filter((c) => c.style === "lane");
    expect(lanes.every((c) => c.args[2] === 0)).toBe(true);
  });

  it("draws one column per device pixel, each spanning its frames' min and max", () => {
    const random = prng(7);
    const samples = Float32Array.from({ length: 300_000 }, () => random() * 2 - 1);
    const sound = new Sound(48_000, [samples]);
    for (const [spp, ratio] of [
      [300, 1],
      [40, 2],
      [4, 1],
    ]) {
      const { ctx, calls } = recorder();
      const sel = { start: 1234 + 100 * spp, end: 1234 + 200 * spp };
      paint(state(ctx, { sound, spp, ratio, viewStart: 1234, sel }));
      const columns = calls.filter((c) => c.op === "fillRect" && (c.style === "wave" || c.style === "wave-sel"));
      expect(columns.length).toBe(400 * ratio);
      const xs = new Set(columns.map((c) => c.args[0]));
      expect(xs.size).toBe(columns.length);
      // Column 10: its frames and the one before it.
      const perDevice = spp / ratio;
      const begin = Math.floor(1234 + 10 * perDevice);
      const end = Math.floor(1234 + 11 * perDevice);
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = begin - 1; i < end; i++) {
        lo = Math.min(lo, samples[i]);
        hi = Math.max(hi, samples[i]);
      }
      const column = columns.find((c) => c.args[0] === 10 / ratio)!;
      const centre = 26 + 4 + 192 / 2;
      expect(column.args[1]).toBeCloseTo(centre - hi * 96, 4);
      expect(column.args[1] + column.args[3]).toBeCloseTo(centre - lo * 96, 4);
      // Columns inside the selection take its colour.
      const selected = columns.filter((c) => c.style === "wave-sel");
      expect(selected.every((c) => c.args[0] >= 100 && c.args[0] < 200)).toBe(true);
      expect(selected.length).toBe(100 * ratio);
    }
  });

  it("draws the cursor without a selection and the playhead with its marker", () => {
    const { ctx, calls } = recorder();
    paint(
      state(ctx, {
        sound: new Sound(8000, [new Float32Array(64_000)]),
        sel: { start: 6400, end: 6400 },
        playhead: 12_800,
      }),
    );
    expect(calls).toContainEqual({ op: "fillRect", args: [100, 26, 1, 200], style: "cursor" });
    expect(calls).toContainEqual({ op: "fillRect", args: [200, 18, 1, 208], style: "playhead" });
  });
});

describe("peak blocks", () => {
  const random = prng(11);
  const samples = Float32Array.from({ length: (1 << 21) + 4321 }, () => random() * 2 - 1);

  it("hold the min and max of every 256 frames, the last block partial", () => {
    const { min, max } = peakBlocks(samples);
    expect(min.length).toBe(Math.ceil(samples.length / 256));
    for (const b of [0, 17, min.length - 1]) {
      const part = samples.subarray(b * 256, Math.min(samples.length, (b + 1) * 256));
      expect(min[b]).toBe(Math.min(...part));
      expect(max[b]).toBe(Math.max(...part));
    }
    expect(peakBlocks(samples)).toBe(peakBlocks(samples));
  });

  it("give exact range extents once built, and bounded estimates before", () => {
    const long = new Float32Array(5_000_000);
    for (let i = 0; i < long.length; i++) long[i] = Math.sin(i / 3000);
    long[4_000_000] = 2;
    const summary = peakSummary(long);
    expect(summary.complete).toBe(false); // long arrays are built in the background
    const estimate = { lo: Infinity, hi: -Infinity };
    rangeExtents(long, summary, 1000, 4_900_000, estimate);
    expect(estimate.hi).toBeLessThanOrEqual(2);
    expect(estimate.lo).toBeGreaterThanOrEqual(-2);
    peakBlocks(long);
    const exact = { lo: Infinity, hi: -Infinity };
    rangeExtents(long, summary, 1000, 4_900_000, exact);
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 1000; i < 4_900_000; i++) {
      if (long[i] < lo) lo = long[i];
      if (long[i] > hi) hi = long[i];
    }
    expect(exact).toEqual({ lo, hi });
  });

  it("are exact over any range whose blocks are summarised, groups of blocks included", () => {
    const random = prng(5);
    const data = Float32Array.from({ length: 700_000 }, () => random() * 2 - 1);
    const partial = new PeakSummary(data.length);
    partial.advance(data, 1500); // 384,000 frames summarised, 23 whole groups
    for (let k = 0; k < 200; k++) {
      const from = Math.floor(random() * 380_000);
      const to = Math.min(384_000, from + Math.floor(random() * 300_000));
      const got = { lo: Infinity, hi: -Infinity };
      rangeExtents(data, partial, from, to, got);
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = from; i < to; i++) {
        if (data[i] < lo) lo = data[i];
        if (data[i] > hi) hi = data[i];
      }
      expect(got).toEqual({ lo, hi });
    }
  });

  describe("of an edited sound, on its blocks", () => {
    const frames = samples.length;
    const halve = (channels: Float32Array[]) => channels.forEach((c) => c.forEach((v, i) => (c[i] = v / 2)));
    const clip = (n: number) => new Sound(8000, [Float32Array.from({ length: n }, (_, i) => Math.sin(i) * 3)]);
    const size = 1 << 16;
    it.each([
      ["an effect in the middle", (s: Sound) => s.process(1_000_003, 1_500_007, halve)],
      ["an effect on the first frames", (s: Sound) => s.process(0, 300, halve)],
      ["an effect on the last frames", (s: Sound) => s.process(frames - 1000, frames, halve)],
      ["a cut of whole blocks", (s: Sound) => s.remove(size * 3, size * 7)],
      ["a cut of a part of a block", (s: Sound) => s.remove(777, 1777)],
      ["an insert of two summary units", (s: Sound) => s.insert(100_000, clip(512))],
      ["a shorter replacement", (s: Sound) => s.replace(5000, 8000, clip(10))],
    ])("%s keeps the shared blocks' summaries, and its extents equal a scan", (_, edit) => {
      const old = new Sound(8000, [Channel.of(samples.slice(), size)]);
      const before = new Map(old.channel(0).blocks.map((block) => [block, peakBlocks(block)]));
      const fresh = edit(old);
      const blocks = fresh.channel(0).blocks;
      const kept = blocks.filter((block) => before.has(block));
      // Only the blocks around the edit are new.
      expect(blocks.length - kept.length).toBeLessThanOrEqual(10);
      for (const block of kept) expect(peakSummary(block)).toBe(before.get(block));
      const flat = fresh.channels[0];
      const random = prng(3);
      for (let k = 0; k < 50; k++) {
        const from = Math.floor(random() * flat.length);
        const to = Math.min(flat.length, from + 1 + Math.floor(random() * 600_000));
        const got = { lo: Infinity, hi: -Infinity };
        channelExtents(fresh.channel(0), from, to, got);
        let lo = Infinity;
        let hi = -Infinity;
        for (let i = from; i < to; i++) {
          if (flat[i] < lo) lo = flat[i];
          if (flat[i] > hi) hi = flat[i];
        }
        expect(got).toEqual({ lo, hi });
      }
    });
  });

  it("of blocks a paint reaches after its time are estimated, then built in the background", async () => {
    const long = new Float32Array(1 << 20);
    for (let i = 0; i < long.length; i++) long[i] = Math.sin(i / 3000);
    long[700_000] = 2;
    const channel = Channel.of(long, 1 << 16);
    const estimate = { lo: Infinity, hi: -Infinity };
    channelExtents(channel, 1000, long.length, estimate, 0);
    expect(estimate.hi).toBeLessThanOrEqual(2);
    expect(channel.blocks.every((block) => !peakSummary(block).complete)).toBe(true);
    await Promise.all(channel.blocks.map((block) => peakSummary(block).whenComplete()));
    const exact = { lo: Infinity, hi: -Infinity };
    channelExtents(channel, 1000, long.length, exact, 0);
    expect(exact).toEqual({ lo: long.subarray(1000).reduce((a, b) => Math.min(a, b)), hi: 2 });
  });

  it("build in the background and report when complete", async () => {
    const long = new Float32Array(3_000_000).fill(0.5);
    const summary = peakSummary(long);
    expect(summary.ready).toBe(0);
    await summary.whenComplete();
    expect(summary.max[summary.count - 1]).toBe(0.5);
  });
});
