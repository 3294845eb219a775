import { describe, expect, it } from "vitest";
import { dbToGain, effects, gainToDb, makeSilence, makeTone, waveShapes } from "./effects";
import { sound } from "./test-support/arrays";

const run = (name: keyof typeof effects, channels: number[][], db?: number) => {
  const arrays = channels.map((c) => Float32Array.from(c));
  effects[name](arrays, db === undefined ? {} : { db });
  return arrays.map((a) => Array.from(a));
};

describe("levels", () => {
  it("converts between dB and gain", () => {
    expect(dbToGain(-6)).toBeCloseTo(0.501187, 6);
    expect(dbToGain(0)).toBe(1);
    expect(gainToDb(0.5)).toBeCloseTo(-6.0206, 4);
    expect(gainToDb(0)).toBe(-Infinity);
  });
});

describe("effects", () => {
  it("amplify does not clip", () => {
    expect(run("amplify", [[0.8]], 6)[0][0]).toBeCloseTo(1.59621, 5);
    expect(run("amplify", [[0.8]], 6)[0][0]).toBe(Math.fround(0.8 * 10 ** (6 / 20)));
  });

  it("normalize takes the peak over all channels together", () => {
    const [loud, quiet] = run("normalize", [
      [0.5, -0.25],
      [0.1, 0],
    ]);
    const gain = 10 ** ((-1 - 20 * Math.log10(0.5)) / 20);
    expect(gain).toBeCloseTo(1.7825, 4);
    expect(loud).toEqual([Math.fround(0.5 * gain), Math.fround(-0.25 * gain)]);
    expect(loud[0]).toBeCloseTo(0.89125, 5);
    expect(quiet[0]).toBe(Math.fround(Math.fround(0.1) * gain));
    expect(run("normalize", [[0.5]], -6)[0][0]).toBeCloseTo(0.501187, 6);
  });

  it("normalize leaves silence alone", () => {
    expect(
      run("normalize", [
        [0, 0],
        [0, -0],
      ]),
    ).toEqual([
      [0, 0],
      [0, -0],
    ]);
  });

  // One broken sample from a float WAV must not silence the range or stop the
  // effect: the peak is taken over finite samples and broken ones keep their value.
  it.each([
    ["an infinity", Infinity],
    ["a minus infinity", -Infinity],
    ["a not-a-number", NaN],
  ])("normalize with %s scales the finite samples", (_n, bad) => {
    const gain = 10 ** ((-1 - 20 * Math.log10(0.5)) / 20);
    const [a, b] = run("normalize", [
      [0.25, bad, -0.5],
      [bad, 0.125, 0],
    ]);
    expect(a).toEqual([Math.fround(0.25 * gain), bad, Math.fround(-0.5 * gain)]);
    expect(b).toEqual([bad, Math.fround(0.125 * gain), 0]);
  });

  it("normalize of nothing but broken samples leaves them", () => {
    expect(run("normalize", [[NaN, Infinity, 0]])).toEqual([[NaN, Infinity, 0]]);
  });

  it.each([
    ["fadeIn", [1, 1, 1, 1], [0, 0.25, 0.5, 0.75]],
    ["fadeOut", [1, 1, 1, 1], [1, 0.75, 0.5, 0.25]],
    ["fadeIn", [0.7], [0]],
    ["fadeOut", [0.7], [Math.fround(0.7)]],
    ["reverse", [1, 2, 3], [3, 2, 1]],
    ["silence", [1, -2, NaN], [0, 0, 0]],
  ] as const)("%s of %j gives %j", (name, input, want) => {
    expect(run(name, [[...input]])).toEqual([want]);
  });

  it("fades multiply by the factor n/N formed first", () => {
    const x = Math.fround(0.3);
    expect(run("fadeIn", [[x, x, x]])[0][1]).toBe(Math.fround(x * (1 / 3)));
  });

  it("reverse keeps channels apart", () => {
    expect(
      run("reverse", [
        [1, 2],
        [3, 4],
      ]),
    ).toEqual([
      [2, 1],
      [4, 3],
    ]);
  });

  it("works on a Sound's range through process", () => {
    const s = sound(8, [0.5, 0.5, 0.5, 0.5]);
    const out = s.process(1, 3, (c) => effects.silence(c));
    expect(Array.from(out.channels[0])).toEqual([0.5, 0, 0, 0.5]);
  });
});

describe("wave shapes", () => {
  it.each([
    ["square", [0, 0.25, 0.5, 0.75, 1, -0.25], [1, 1, -1, -1, 1, 1]],
    ["sawtooth", [0, 0.25, 0.5, 0.75, 1.25], [-1, -0.5, 0, 0.5, -0.5]],
    ["triangle", [0, 0.25, 0.5, 0.75, 2], [-1, 0, 1, 0, -1]],
    ["sine", [0, 0.25], [0, 1]],
  ] as const)("%s", (name, phases, want) => {
    expect(phases.map((t) => waveShapes[name](t))).toEqual(want);
  });

  it("keeps the sign of a negative phase", () => {
    expect(waveShapes.sawtooth(-0.25)).toBe(-1.5);
  });
});

describe("generators", () => {
  it("a 440 Hz sine at 44,100 Hz for 1 s", () => {
    const tone = makeTone({ sampleRate: 44100, channelCount: 2 });
    expect(tone.length).toBe(44100);
    expect(tone.channels[0]).toBe(tone.channels[1]);
    expect(tone.channels[0][0]).toBe(0);
    expect(tone.peak()).toBeLessThanOrEqual(Math.fround(0.8));
    expect(tone.channels[0][25]).toBe(Math.fround(0.8 * Math.sin(2 * Math.PI * ((25 * 440) / 44100))));
  });

  it("a 1 Hz square at 8,000 Hz has 4,000 samples up then 4,000 down", () => {
    const c = makeTone({ sampleRate: 8000, channelCount: 1, waveform: "square", frequency: 1 }).channels[0];
    expect(c.length).toBe(8000);
    expect(c.subarray(0, 4000).every((x) => x === Math.fround(0.8))).toBe(true);
    expect(c.subarray(4000).every((x) => x === Math.fround(-0.8))).toBe(true);
  });

  it.each(["noise", "toString", "constructor", "__proto__", ""])(
    "an unknown waveform %j gives the sine",
    (waveform) => {
      const a = makeTone({ sampleRate: 8000, channelCount: 1, waveform, seconds: 0.01 });
      const b = makeTone({ sampleRate: 8000, channelCount: 1, seconds: 0.01 });
      expect(Array.from(a.channels[0])).toEqual(Array.from(b.channels[0]));
    },
  );

  it("rounds the length: 0.00001 s at 44,100 Hz has no frames", () => {
    expect(makeTone({ sampleRate: 44100, channelCount: 1, seconds: 0.00001 }).length).toBe(0);
    expect(makeSilence({ sampleRate: 10, channelCount: 1, seconds: 0.25 }).length).toBe(3);
  });

  it("silence shares one array of zeros", () => {
    const s = makeSilence({ sampleRate: 8000, channelCount: 3 });
    expect(s.length).toBe(8000);
    expect(new Set(s.channels).size).toBe(1);
    expect(s.peak()).toBe(0);
  });

  it("uses the given amplitude", () => {
    const s = makeTone({ sampleRate: 4, channelCount: 1, waveform: "sawtooth", frequency: 1, amplitude: 0.5 });
    expect(Array.from(s.channels[0])).toEqual([-0.5, -0.25, 0, 0.25]);
  });
});
