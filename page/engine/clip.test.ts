import { describe, expect, it } from "vitest";
import { prepareClip, type ClipOptions, type Resampler } from "./clip";
import { Sound } from "./sound";
import { ShellError } from "../shell-error";
import { resampleLinear } from "./test-support/arrays";

const f = Math.fround;

function constant(rate: number, frames: number, ...values: number[]): Sound {
  return new Sound(
    rate,
    values.map((v) => new Float32Array(frames).fill(v)),
  );
}

/** A stand-in for the band-limited resampler: linear, and it counts its calls. */
function linear(): Resampler & { calls: [Sound, number][] } {
  const calls: [Sound, number][] = [];
  const run = async (s: Sound, rate: number) => {
    calls.push([s, rate]);
    return new Sound(
      rate,
      s.channels.map((c) => resampleLinear(c, s.sampleRate, rate)),
    );
  };
  return Object.assign(run, { calls });
}

describe("prepareClip validation", () => {
  const twoSeconds = constant(48000, 96000, 0.5, 0.5);
  const times = "Invalid preparation times or format";
  const level = "Level must be positive and leave at least 0.175 dB headroom (maximum 0.98)";
  const cases: [string, Record<string, unknown>, string][] = [
    ["an unknown key first, whatever else is wrong", { at: -1, gain: 2, peak: 5 }, "Unknown preparation option: gain"],
    ["a negative start", { at: -0.1 }, times],
    ["a null start", { at: null }, times],
    ["a zero length", { secs: 0 }, times],
    ["a cut beyond the end", { at: 1, secs: 1.001 }, times],
    ["a rate below 8000", { sample_rate: 7999 }, times],
    ["a fractional rate", { sample_rate: 44100.5 }, times],
    ["a text for mono", { mono: "yes" }, times],
    ["a null loop", { loop: null }, times],
    ["an infinite tail", { tail: Infinity }, times],
    ["a negative fade", { fade: -1 }, times],
    ["two level targets", { peak: 0.5, rms: 0.1 }, "Choose one of peak, peak_db or rms"],
    ["a null beside a level target", { peak: null, peak_db: -3 }, "Choose one of peak, peak_db or rms"],
    ["peak_db -0.175, just above 0.98", { peak_db: -0.175 }, level],
    ["a peak above the ceiling", { peak: 0.99 }, level],
    ["a zero peak", { peak: 0 }, level],
    ["a peak_db that is text", { peak_db: "-2" }, level],
    ["a null rms", { rms: null }, level],
    ["rms above the ceiling", { rms: 0.981 }, level],
    ["peakOver with rms", { peakOver: "recording", rms: 0.1 }, "peakOver must be recording and requires peak leveling"],
    ["peakOver null", { peakOver: null }, "peakOver must be recording and requires peak leveling"],
    ["peakOver of another kind", { peakOver: "clip" }, "peakOver must be recording and requires peak leveling"],
    ["another rate with no resampler", { sample_rate: 44100 }, "A band-limited resampler is required"],
    ["a loop crossfade of half the cut", { loop: true, fade: 1 }, "Loop crossfade must be shorter than half the cut"],
  ];
  it.each(cases)("refuses %s", async (_, options, message) => {
    await expect(prepareClip(twoSeconds, options as ClipOptions)).rejects.toThrow(new Error(message));
  });

  it.each([
    ["peak_db -0.1755", { peak_db: -0.1755 }],
    ["peak 0.98", { peak: 0.98 }],
    ["a null peak, which takes the default target", { peak: null }],
    ["a cut half a sample past the end", { at: 1, secs: 1 + 0.5 / 48000 }],
    ["the source's own rate with no resampler", { sample_rate: 48000 }],
    ["peakOver with peak_db", { peakOver: "recording", peak_db: -6 }],
  ])("accepts %s", async (_, options) => {
    await expect(prepareClip(twoSeconds, options as ClipOptions)).resolves.toBeDefined();
  });

  it("tests the 128 MiB cap from the request, before cutting or resampling", async () => {
    const long = constant(8000, 8000 * 700, 0.1);
    const reached = async () => {
      throw new Error("resampler reached");
    };
    await expect(prepareClip(long, { secs: 700 }, reached)).rejects.toThrow(
      "Prepared clip exceeds the 128 MiB sample limit",
    );
    await expect(prepareClip(long, { secs: 699 }, reached)).rejects.toThrow("resampler reached");
    const stereo = constant(8000, 8000 * 400, 0.1, 0.1);
    await expect(prepareClip(stereo, { secs: 350, mono: false, sample_rate: 48000 }, reached)).rejects.toThrow(
      "128 MiB",
    );
    await expect(prepareClip(constant(8000, 8000 * 600, 0.1), { secs: 700 })).rejects.toThrow(times);
  });

  it("refuses a cut that rounds to no frames, and non-finite samples", async () => {
    await expect(
      prepareClip(constant(10, 10, 0.5), { at: 0.5, secs: 0.04, sample_rate: 10 } as ClipOptions),
    ).rejects.toThrow(times);
    const tiny = constant(48000, 10, 0.5);
    await expect(prepareClip(tiny, { at: 0, secs: 0.000001 })).rejects.toThrow("The cut has no samples");
    const bad = new Sound(48000, [Float32Array.from([0.1, NaN, 0.1])]);
    await expect(prepareClip(bad)).rejects.toThrow("Audio contains non-finite samples");
  });

  it("checks the resampler's answer", async () => {
    const wrong: Resampler = async (s) => s;
    await expect(prepareClip(twoSeconds, { sample_rate: 44100 }, wrong)).rejects.toThrow(
      "Resampler returned the wrong sample rate",
    );
    const failing: Resampler = async () => {
      throw new ShellError("Input exceeds 128 MiB");
    };
    await expect(prepareClip(twoSeconds, { sample_rate: 44100 }, failing)).rejects.toThrow(
      new ShellError("Input exceeds 128 MiB"),
    );
  });
});

describe("prepareClip processing", () => {
  it("with no options makes a mono clip at -2 dBFS with edge and tail fades, and a full recipe", async () => {
    const source = constant(48000, 96000, 0.25, 0.75);
    const before = source.channels.map((c) => c.slice());
    const { sound, recipe, source_analysis } = await prepareClip(source);
    const g = Math.min(10 ** (-2 / 20) / f(0.5), 0.98 / f(0.5));
    expect([sound.sampleRate, sound.channelCount, sound.length]).toEqual([48000, 1, 96000]);
    const x = sound.channels[0];
    expect(x[50000]).toBe(f(0.5 * g));
    expect(x[50000]).toBeCloseTo(0.7943, 4);
    expect([x[0], x[1], x[47], x[48]]).toEqual([0, f(0.5 * (g * (1 / 47))), f(0.5 * g), f(0.5 * g)]);
    expect(x[96000 - 12000]).toBe(f(0.5 * g));
    expect(x[96000 - 12000 + 1]).toBe(f(0.5 * (g * (11998 / 11999))));
    expect(x[95999 - 10]).toBe(f(0.5 * (g * (10 / 47) * (10 / 11999))));
    expect(x[95999]).toBe(0);
    expect(recipe).toEqual({
      at: 0,
      secs: 2,
      mono: true,
      sample_rate: 48000,
      edge: 0.001,
      tail: 0.25,
      loop: false,
      fade: 0,
    });
    expect(Object.keys(recipe)).toEqual(["at", "secs", "mono", "sample_rate", "edge", "tail", "loop", "fade"]);
    expect(source_analysis).toMatchObject({ samples: 96000, channels: 2, peak: 0.75 });
    expect(source.channels.every((c, i) => c.every((v, j) => v === before[i][j]))).toBe(true);
  });

  it("orders the recipe by the passed keys, then the unpassed resolved ones", async () => {
    const source = constant(48000, 48000, 0.5);
    const dialog = await prepareClip(source, {
      at: 0,
      secs: 1,
      mono: true,
      sample_rate: 48000,
      peak_db: -3,
      edge: 0,
      tail: 0,
    });
    expect(Object.keys(dialog.recipe)).toEqual([
      "at",
      "secs",
      "mono",
      "sample_rate",
      "peak_db",
      "edge",
      "tail",
      "loop",
      "fade",
    ]);
    const odd = await prepareClip(source, { tail: 0.1, peak: null, at: 0.5, peakOver: "recording" });
    expect(odd.recipe).toEqual({
      tail: 0.1,
      peak: null,
      at: 0.5,
      peakOver: "recording",
      secs: 0.5,
      mono: true,
      sample_rate: 48000,
      edge: 0.001,
      loop: false,
      fade: 0,
    });
    expect(Object.keys(odd.recipe)).toEqual([
      "tail",
      "peak",
      "at",
      "peakOver",
      "secs",
      "mono",
      "sample_rate",
      "edge",
      "loop",
      "fade",
    ]);
  });

  it("lets the 0.98 ceiling win over an RMS target", async () => {
    const n = 10000;
    const x = new Float32Array(n).fill(Math.sqrt((0.0025 * n - 0.81) / (n - 1)));
    x[5000] = 0.9;
    const source = new Sound(48000, [x]);
    const loud = await prepareClip(source, { rms: 0.1, loop: true });
    expect(loud.sound.channels[0][5000]).toBe(f(f(0.9) * (0.98 / f(0.9))));
    expect(loud.sound.channels[0][0] / x[0]).toBeCloseTo(0.98 / 0.9, 6);
    const quiet = await prepareClip(source, { rms: 0.01, loop: true });
    expect(quiet.sound.channels[0][0] / x[0]).toBeCloseTo(0.2, 4);
  });

  it("levels every clip of one source alike with peakOver", async () => {
    const x = new Float32Array(48000).fill(0.2);
    x.fill(0.8, 24000);
    const source = new Sound(48000, [x, x]);
    const target = 10 ** (-6 / 20);
    const quiet = await prepareClip(source, { secs: 0.5, peak_db: -6, peakOver: "recording", loop: true });
    expect(quiet.sound.channels[0][100]).toBe(f(f(0.2) * (target / f(0.8))));
    const alone = await prepareClip(source, { secs: 0.5, peak_db: -6, loop: true });
    expect(alone.sound.channels[0][100]).toBe(f(f(0.2) * (target / f(0.2))));
  });

  it("shapes short and silent clips", async () => {
    const one = await prepareClip(constant(48000, 10, 0.5), { secs: 1 / 48000 });
    expect(Array.from(one.sound.channels[0])).toEqual([0]);
    const silent = await prepareClip(constant(48000, 100, 0), { tail: 0 });
    expect(silent.sound.channels[0].every((v) => v === 0)).toBe(true);
    // An edge longer than the clip makes a triangle.
    const tri = await prepareClip(constant(8000, 8000, 0.5), { sample_rate: 8000, edge: 10, tail: 0, peak: 0.5 });
    const y = tri.sound.channels[0];
    expect([y[0], y[1999], y[3999], y[4000], y[6000], y[7999]]).toEqual([
      0,
      f(0.5 * (1999 / 3999)),
      0.5,
      0.5,
      f(0.5 * (1999 / 3999)),
      0,
    ]);
  });

  it("makes loops: no fades, and an equal-power crossfade of the removed end", async () => {
    // Twelve frames: a head of 0.6, a rise to 0.5, and an end of -0.8 that a
    // crossfade of four frames blends into the head.
    const x = [0.6, 0.6, 0.6, 0.6, 0.2, 0.3, 0.4, 0.5, -0.8, -0.8, -0.8, -0.8];
    const source = new Sound(8000, [Float32Array.from(x)]);
    const loop = { sample_rate: 8000, loop: true, peak: 0.4 };
    const expectSamples = (actual: Float32Array, expected: number[]) => {
      expect(actual.length).toBe(expected.length);
      expected.forEach((v, i) => expect(actual[i], `frame ${i}`).toBeCloseTo(v, 6));
    };
    // The loudest sample is 0.8, so every sample is halved; no edge fade, no tail.
    const plain = await prepareClip(source, loop);
    expectSamples(plain.sound.channels[0], [0.3, 0.3, 0.3, 0.3, 0.1, 0.15, 0.2, 0.25, -0.4, -0.4, -0.4, -0.4]);

    // Frame t of the four is head·sin(t·π/8) + end·cos(t·π/8), sin(π/8) = 0.3826834,
    // cos(π/8) = 0.9238795, sin(π/4) = 0.7071068; then halved, as the peak is still 0.8:
    //   t = 0: -0.8                                   -> -0.4
    //   t = 1: 0.6·0.3826834 - 0.8·0.9238795 = -0.5094936 -> -0.2547468
    //   t = 2: (0.6 - 0.8)·0.7071068 = -0.1414214        -> -0.0707107
    //   t = 3: 0.6·0.9238795 - 0.8·0.3826834 = 0.2481810  -> 0.1240905
    // The loop so runs on from its last frame (0.5) into the end's first (-0.8).
    const looped = await prepareClip(source, { ...loop, fade: 4 / 8000 });
    expectSamples(looped.sound.channels[0], [-0.4, -0.2547468, -0.0707107, 0.1240905, 0.1, 0.15, 0.2, 0.25]);
    expect(Array.from(source.channels[0])).toEqual(x.map(f));

    // A crossfade must leave more than it blends.
    expect((await prepareClip(source, { ...loop, fade: 5 / 8000 })).sound.length).toBe(7);
    await expect(prepareClip(source, { ...loop, fade: 6 / 8000 })).rejects.toThrow(
      "Loop crossfade must be shorter than half the cut",
    );
  });

  it("hands the mono cut to the resampler and keeps channels when asked", async () => {
    const source = constant(48000, 96000, 0.2, 0.6);
    const resample = linear();
    const mono = await prepareClip(source, { at: 0.5, secs: 1, sample_rate: 44100 }, resample);
    expect(resample.calls.map(([s, r]) => [s.channelCount, s.length, s.sampleRate, r])).toEqual([
      [1, 48000, 48000, 44100],
    ]);
    expect([mono.sound.sampleRate, mono.sound.length]).toEqual([44100, 44100]);
    expect(mono.source_analysis).toMatchObject({ start_sample: 24000, end_sample: 72000 });
    const stereo = await prepareClip(source, { mono: false, sample_rate: 22050 }, resample);
    expect([stereo.sound.channelCount, stereo.sound.length]).toEqual([2, 44100]);
    expect(stereo.sound.channels[1][20000] / stereo.sound.channels[0][20000]).toBeCloseTo(3, 5);
  });
});
