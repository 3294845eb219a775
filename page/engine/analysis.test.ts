import { describe, expect, it } from "vitest";
import { analyzeSound, dbOrNull } from "./analysis";
import { Sound } from "./sound";
import { prng, sound } from "./test-support/arrays";

describe("analyzeSound", () => {
  it("reports an empty range with nulls and zeros", () => {
    const s = sound(10, [0.5, 0.5], [0.1, 0.1]);
    const r = analyzeSound(s, { start: 0.1, end: 0.1, bins: 8 });
    expect(r).toEqual({
      sample_rate: 10,
      channels: 2,
      samples: 0,
      start_sample: 1,
      end_sample: 1,
      seconds: 0,
      peak: 0,
      peak_db: null,
      rms_db: null,
      threshold: 0.9999,
      near_full_scale_samples: 0,
      near_full_scale_frames: 0,
      longest_run: 0,
      per_channel: [0, 1].map(() => ({
        peak: 0,
        peak_db: null,
        rms: 0,
        rms_db: null,
        dc: 0,
        near_full_scale_samples: 0,
        longest_run: 0,
      })),
      waveform: [],
    });
    expect("waveform" in analyzeSound(s, { start: 0.1, end: 0.1 })).toBe(false);
    expect(analyzeSound(Sound.empty()).samples).toBe(0);
  });

  it("keeps its members in order", () => {
    const r = analyzeSound(sound(10, [0.5]), { bins: 1 });
    expect(Object.keys(r)).toEqual([
      "sample_rate",
      "channels",
      "samples",
      "start_sample",
      "end_sample",
      "seconds",
      "peak",
      "peak_db",
      "rms_db",
      "threshold",
      "near_full_scale_samples",
      "near_full_scale_frames",
      "longest_run",
      "per_channel",
      "waveform",
    ]);
    expect(Object.keys(r.per_channel[0])).toEqual([
      "peak",
      "peak_db",
      "rms",
      "rms_db",
      "dc",
      "near_full_scale_samples",
      "longest_run",
    ]);
    expect(Object.keys(r.waveform![0])).toEqual(["start", "end", "channels"]);
    expect(Object.keys(r.waveform![0].channels[0])).toEqual(["min", "max", "rms"]);
  });

  it("measures a constant signal", () => {
    const r = analyzeSound(sound(4, [0.25, 0.25, 0.25, 0.25]));
    expect(r.per_channel[0]).toMatchObject({ dc: 0.25, rms: 0.25, peak: 0.25 });
    expect(r.peak_db).toBeCloseTo(-12.0412, 4);
    expect(r.rms_db).toBeCloseTo(-12.0412, 4);
  });

  it("takes RMS over all channels together and DC per channel", () => {
    const r = analyzeSound(sound(2, [1, -1], [0, 0]));
    expect(r.rms_db).toBeCloseTo(20 * Math.log10(Math.sqrt(0.5)), 12);
    expect(r.per_channel.map((c) => [c.rms, c.dc])).toEqual([
      [1, 0],
      [0, 0],
    ]);
    expect(r.per_channel[1].rms_db).toBeNull();
  });

  it("counts near-full-scale samples, frames and runs", () => {
    const left = [0, ...new Array(10).fill(1), 0];
    const r = analyzeSound(sound(12, left, new Array(12).fill(0)));
    expect([r.near_full_scale_samples, r.near_full_scale_frames, r.longest_run]).toEqual([10, 10, 10]);
    expect(r.per_channel.map((c) => [c.near_full_scale_samples, c.longest_run])).toEqual([
      [10, 10],
      [0, 0],
    ]);

    const gap = analyzeSound(sound(3, [1, 0, -1]));
    expect([gap.near_full_scale_frames, gap.longest_run]).toEqual([2, 1]);

    const interleaved = analyzeSound(sound(4, [1, 0, 1, 0], [0, 1, 0, 0]));
    expect([interleaved.near_full_scale_samples, interleaved.near_full_scale_frames, interleaved.longest_run]).toEqual([
      3, 3, 3,
    ]);
    expect(interleaved.per_channel.map((c) => c.longest_run)).toEqual([1, 1]);
  });

  it("counts frames over several near channels, runs across long stretches included", () => {
    const n = 200_000;
    const make = (near: [number, number][]) => {
      const c = new Float32Array(n).fill(0.5);
      for (const [from, to] of near) c.fill(-1, from, to);
      return c;
    };
    // runs cross frame 65,536 and 131,072; channel 2 bridges channel 0's two runs
    const s = new Sound(48000, [
      make([
        [65_530, 65_540],
        [65_545, 65_550],
      ]),
      make([]),
      make([
        [65_538, 65_547],
        [131_000, 131_010],
      ]),
    ]);
    const r = analyzeSound(s, { bins: 3 });
    expect([r.near_full_scale_samples, r.near_full_scale_frames, r.longest_run]).toEqual([15 + 19, 20 + 10, 20]);
    expect(r.per_channel.map((c) => [c.near_full_scale_samples, c.longest_run])).toEqual([
      [15, 10],
      [0, 0],
      [19, 10],
    ]);
    expect(r.per_channel[1]).toMatchObject({ dc: 0.5, rms: 0.5, peak: 0.5 });
    expect(r.waveform!.map((b) => b.channels[2].min)).toEqual([-1, -1, 0.5]);
    expect(r.per_channel[0].dc).toBeCloseTo((0.5 * (n - 15) - 15) / n, 12);

    // a quiet stretch of 65,536 frames between two runs ends the first one
    const apart = new Sound(48000, [
      make([
        [65_530, 65_536],
        [131_072, 131_080],
      ]),
      make([[10, 11]]),
    ]);
    expect(analyzeSound(apart).longest_run).toBe(8);
  });

  // The figures as the plain definition gives them: a pass per channel, a pass
  // over frames, a pass per bin.
  const plainly = (channels: Float32Array[], a: number, b: number, k: number, threshold: number) => {
    const near = (x: number) => Math.abs(x) >= threshold;
    const runs = (flags: boolean[]) => {
      let run = 0;
      let longest = 0;
      for (const f of flags) longest = Math.max(longest, (run = f ? run + 1 : 0));
      return longest;
    };
    const frames = Array.from({ length: b - a }, (_, i) => channels.some((c) => near(c[a + i])));
    const perChannel = channels.map((c) => {
      const part = Array.from(c.subarray(a, b));
      let sum = 0;
      let squares = 0;
      for (const x of part) {
        sum += x;
        squares += x * x;
      }
      return {
        peak: part.reduce((p, x) => Math.max(p, Math.abs(x)), 0),
        sum,
        squares,
        near: part.filter(near).length,
        longest: runs(part.map(near)),
      };
    });
    const n = b - a;
    const bins = Array.from({ length: k }, (_, x) => {
      const from = a + Math.floor((x * n) / k);
      const to = a + Math.floor(((x + 1) * n) / k);
      return channels.map((c) => {
        let squares = 0;
        for (const v of c.subarray(from, to)) squares += v * v;
        return {
          min: c.subarray(from, to).reduce((m, v) => Math.min(m, v), Infinity),
          max: c.subarray(from, to).reduce((m, v) => Math.max(m, v), -Infinity),
          rms: Math.sqrt(squares / (to - from)),
        };
      });
    });
    return { frames: frames.filter(Boolean).length, longest: runs(frames), perChannel, bins };
  };

  it.each([
    ["mono, no bins", 1, 0],
    ["stereo, 7 bins", 2, 7],
    ["three channels, 4096 bins", 3, 4096],
    ["five channels, 1 bin", 5, 1],
  ])("gives the figures of their plain definitions: %s", (_n, channelCount, bins) => {
    const n = 150_000;
    const random = prng(channelCount * 31 + bins);
    const channels = Array.from({ length: channelCount }, () => {
      const c = Float32Array.from({ length: n }, () => random() * 1.6 - 0.8);
      // stretches at full scale, some across the 65,536-frame pieces and bin ends
      for (const at of [65_530, 65_536 * 2 - 3, Math.floor(n / 7) - 2, Math.floor(random() * n)]) {
        c.fill(random() < 0.5 ? 1 : -1, at + Math.floor(random() * 4), at + 4 + Math.floor(random() * 6));
      }
      return c;
    });
    const rate = 1000;
    const r = analyzeSound(new Sound(rate, channels), { start: 0.003, end: 149.5, bins });
    const want = plainly(channels, 3, 149_500, bins, 0.9999);
    expect([r.near_full_scale_frames, r.longest_run]).toEqual([want.frames, want.longest]);
    expect(r.per_channel).toEqual(
      want.perChannel.map((c) =>
        expect.objectContaining({
          peak: c.peak,
          dc: c.sum / 149_497,
          rms: Math.sqrt(c.squares / 149_497),
          near_full_scale_samples: c.near,
          longest_run: c.longest,
        }),
      ),
    );
    expect(r.waveform?.map((w) => w.channels)).toEqual(bins > 0 ? want.bins : undefined);
  });

  it("compares the threshold in 64 bits", () => {
    const f = Math.fround(0.9999);
    const above = new Float32Array(new Uint32Array([new Uint32Array(new Float32Array([f]).buffer)[0] + 1]).buffer)[0];
    const r = analyzeSound(new Sound(1, [Float32Array.from([32765 / 32768, 32764 / 32768, f, above])]));
    expect(f).toBeLessThan(0.9999);
    expect(r.near_full_scale_samples).toBe(2);
    expect(r.per_channel[0].longest_run).toBe(1);
    expect(analyzeSound(sound(1, [0.5, 0.6]), { threshold: 0.5 }).near_full_scale_samples).toBe(2);
  });

  it("uses start and end in seconds, rounded to frames", () => {
    const r = analyzeSound(sound(10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]), { start: 0.25, end: 0.64, threshold: 1 });
    expect([r.start_sample, r.end_sample, r.samples, r.seconds]).toEqual([3, 6, 3, 0.3]);
    expect(r.per_channel[0].dc).toBe(4);
    expect(r.peak).toBe(5);
  });

  it("bins a range into near-equal parts", () => {
    const data = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((x) => x / 10);
    const r = analyzeSound(
      sound(
        10,
        data,
        data.map((x) => -x),
      ),
      { bins: 4 },
    );
    const w = r.waveform!;
    expect(w.map((b) => [b.start * 10, b.end * 10])).toEqual([
      [0, 2],
      [2, 5],
      [5, 7],
      [7, 10],
    ]);
    expect(w[1].channels[0].min).toBe(Math.fround(0.2));
    expect(w[1].channels[0].max).toBe(Math.fround(0.4));
    expect(w[1].channels[1].min).toBe(Math.fround(-0.4));
    const f = (x: number) => Math.fround(x);
    expect(w[1].channels[0].rms).toBe(Math.sqrt((f(0.2) ** 2 + f(0.3) ** 2 + f(0.4) ** 2) / 3));
    expect(analyzeSound(sound(10, data), { bins: 20 }).waveform!.length).toBe(10);
    const part = analyzeSound(sound(10, data), { start: 0.5, bins: 2 }).waveform!;
    expect(part.map((b) => [b.start, b.end])).toEqual([
      [0.5, 0.7],
      [0.7, 1],
    ]);
  });

  it.each([
    ["threshold 0", { threshold: 0 }],
    ["threshold 1.5", { threshold: 1.5 }],
    ["bins 4097", { bins: 4097 }],
    ["bins 2.5", { bins: 2.5 }],
    ["bins -1", { bins: -1 }],
    ["a negative start", { start: -0.1 }],
    ["an end past the duration", { end: 1.01 }],
    ["start past end", { start: 0.5, end: 0.4 }],
    ["an infinite end", { end: Infinity }],
    ["a NaN start", { start: NaN }],
    ["a text start", { start: "0" }],
    ["a null threshold", { threshold: null }],
    ["boolean bins", { bins: true }],
  ])("refuses %s", (_n, options) => {
    expect(() => analyzeSound(sound(10, new Array(10).fill(0)), options)).toThrow(
      new Error("Invalid analysis range, threshold or bins"),
    );
  });

  it("accepts the bounds themselves and ignores other members", () => {
    const r = analyzeSound(sound(10, new Array(10).fill(0)), {
      start: 0,
      end: 1,
      threshold: 1,
      bins: 4096,
      other: "x",
    } as object);
    expect(r.waveform!.length).toBe(10);
  });

  it.each([Infinity, -Infinity, NaN])("fails on a %d sample in the range only", (bad) => {
    const s = sound(10, [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0, 0, bad]);
    expect(() => analyzeSound(s)).toThrow(new Error("Audio contains non-finite samples"));
    expect(analyzeSound(s, { end: 0.9 }).samples).toBe(9);
  });

  it("measures the largest finite floats, however many", () => {
    const largest = new Float32Array(200_000).fill(3.4028234663852886e38);
    const r = analyzeSound(new Sound(1000, [largest, largest.map((x) => -x)]));
    expect(r.per_channel.map((c) => [c.peak, c.dc])).toEqual([
      [3.4028234663852886e38, 3.4028234663852886e38],
      [3.4028234663852886e38, -3.4028234663852886e38],
    ]);
  });
});

describe("dbOrNull", () => {
  it.each([
    [1, 0],
    [0.1, -20],
    [0, null],
    [-1, null],
    [NaN, null],
  ])("dbOrNull(%d) is %s", (x, want) => {
    expect(dbOrNull(x)).toBe(want);
  });
});
