import { describe, expect, it } from "vitest";
import { mixLayers, mixLayersCost, mixSounds, type Layer } from "./mix";
import { Sound } from "./sound";
import { convertChannels, f32, plain, resampleLinear, sound } from "./test-support/arrays";

describe("resampleLinear", () => {
  it.each([
    ["[0, 1] from 1 to 2 Hz holds the last sample", [0, 1], 1, 2, [0, 0.5, 1, 1]],
    ["three samples from 3 to 2 Hz", [0.25, 0.5, 1], 3, 2, [0.25, 0.75]],
    ["48 kHz to 8 kHz takes every sixth sample", Array.from({ length: 12 }, (_, i) => i), 48000, 8000, [0, 6]],
    ["empty input", [], 1, 2, []],
    ["one sample is held", [0.5], 1, 3, [0.5, 0.5, 0.5]],
  ])("%s", (_n, input, from, to, want) => {
    expect(Array.from(resampleLinear(Float32Array.from(input), from, to))).toEqual(want);
  });

  it("44,100 to 48,000 Hz of 441 frames gives 480 frames", () => {
    expect(resampleLinear(new Float32Array(441), 44100, 48000).length).toBe(480);
  });

  it("interpolates in 64 bits and rounds once when storing", () => {
    const a = Math.fround(0.1);
    const b = Math.fround(0.7);
    const out = resampleLinear(f32(a, b), 3, 9);
    expect(out[1]).toBe(Math.fround(a + (b - a) * (1 / 3)));
  });
});

describe("convertChannels", () => {
  it("averages to one channel, rounding after each addition", () => {
    expect(convertChannels([f32(1, 1), f32(0, 0)], 1).map((c) => Array.from(c))).toEqual([[0.5, 0.5]]);
    const x = [f32(0.1), f32(0.2), f32(0.3)];
    let acc = 0;
    for (const c of x) acc = Math.fround(acc + c[0] / 3);
    expect(convertChannels(x, 1)[0][0]).toBe(acc);
  });

  it.each([
    ["3 to 2 keeps the first two", 3, 2, [0, 1]],
    ["2 to 4 repeats", 2, 4, [0, 1, 0, 1]],
    ["2 to 6 repeats", 2, 6, [0, 1, 0, 1, 0, 1]],
    ["5 to 3 keeps the first three", 5, 3, [0, 1, 2]],
    ["1 to 4 shares the one array", 1, 4, [0, 0, 0, 0]],
  ])("%s, by reference", (_n, from, to, picks) => {
    const src = Array.from({ length: from }, (_, i) => f32(i));
    const out = convertChannels(src, to);
    expect(out.length).toBe(to);
    out.forEach((c, i) => expect(c).toBe(src[picks[i]]));
  });
});

describe("mixSounds", () => {
  it("averages over the whole length; a shorter sound adds nothing after its end", () => {
    const long = sound(2, [1, 1, 1, 1]);
    const short = sound(2, [1, 1]);
    const mix = mixSounds([long, short], 2, 1);
    expect(mix.duration).toBe(2);
    expect(plain(mix)).toEqual([[1, 1, 0.5, 0.5]]);
  });

  it("conforms rate and channels first", () => {
    const mix = mixSounds([sound(1, [0, 1]), sound(2, [1, 1, 1, 1], [0, 0, 0, 0])], 2, 2);
    expect(plain(mix)).toEqual([
      [0.5, 0.75, 1, 1],
      [0, 0.25, 0.5, 0.5],
    ]);
  });

  it("returns the one sound itself, or an empty sound for none", () => {
    const s = sound(8, [1, 2]);
    expect(mixSounds([s], 8, 1)).toBe(s);
    const e = mixSounds([], 8000, 3);
    expect([e.sampleRate, e.channelCount, e.length]).toEqual([8000, 3, 0]);
  });

  it("guards 1 GiB before converting anything", () => {
    // A fake length keeps the test from allocating: the guard reads lengths only.
    const fake = (frames: number, rate: number) =>
      ({
        length: frames,
        sampleRate: rate,
        conform: () => {
          throw new Error("converted");
        },
      }) as unknown as Sound;
    expect(() => mixSounds([fake(134_217_728, 8000)], 8000, 1)).toThrow("converted");
    expect(() => mixSounds([fake(134_217_729, 8000)], 8000, 1)).toThrow(
      new Error("The combined sound is too large to mix."),
    );
    expect(() => mixSounds([fake(67_108_864, 4000)], 8000, 1)).toThrow("converted");
    expect(() => mixSounds([fake(50_000_000, 8000), fake(50_000_000, 8000)], 8000, 2)).toThrow(
      new Error("The combined sound is too large to mix."),
    );
  });
});

describe("mixLayers", () => {
  const layer = (sound: Sound, enabled = true, name = "Audio"): Layer => ({ name, enabled, sound });

  it("takes the channel count from the included layers only", () => {
    const mix = mixLayers([layer(sound(8, [1, 1], [1, 1]), false), layer(sound(8, [0.5, 0.25]))]);
    expect(plain(mix)).toEqual([[0.5, 0.25]]);
  });

  it("gives an empty sound of the first layer's channels when nothing is included", () => {
    for (const layers of [
      [layer(sound(8, [1], [1], [1]), false), layer(sound(8, [1]), false)],
      [layer(Sound.empty(8, 3)), layer(Sound.empty(8, 1))],
    ]) {
      const mix = mixLayers(layers, 44100);
      expect([mix.sampleRate, mix.channelCount, mix.length]).toEqual([44100, 3, 0]);
    }
  });

  it("one included layer at its own rate is the layer's sound itself", () => {
    const s = sound(8, [1, 2]);
    expect(mixLayers([layer(Sound.empty(8, 2)), layer(s)])).toBe(s);
    expect(mixLayers([layer(s)], 16).length).toBe(4);
    // However long: the size guard is for copies, and an hour-long sound is saved as it is.
    const hour = { length: 172_800_000, sampleRate: 48_000, channelCount: 2 } as unknown as Sound;
    expect(mixLayers([layer(hour), layer(s, false)])).toBe(hour);
    expect(() => mixLayers([layer(hour)], 44_100)).toThrow("The combined sound is too large to mix.");
  });

  it("mixes stereo and mono layers to stereo", () => {
    const mix = mixLayers([layer(sound(8, [1, 1], [0, 0])), layer(sound(8, [0.5, 0.25]))]);
    expect(plain(mix)).toEqual([
      [0.75, 0.625],
      [0.25, 0.125],
    ]);
  });

  it.each<[string, () => Layer[], number | undefined]>([
    ["one layer", () => [layer(sound(8, [1, 2, 3]))], undefined],
    ["one layer and a disabled one", () => [layer(sound(8, [1, 2]), false), layer(sound(8, [1, 2, 3]))], undefined],
    ["one layer at another rate", () => [layer(sound(8, [1, 2, 3, 4]))], 16],
    ["stereo and mono", () => [layer(sound(8, [1, 1], [0, 0])), layer(sound(8, [0.5, 0.25, 1]))], undefined],
    ["none included", () => [layer(sound(8, [1]), false)], 8],
  ])(
    "%s: the cost counts the mix's shape and samples before it is made, none for a sound played as it is",
    (_n, make, rate) => {
      const layers = make();
      const mix = mixLayers(layers, rate);
      const { shape, cost } = mixLayersCost(layers, rate);
      expect([shape.length, shape.sampleRate, shape.channelCount]).toEqual([
        mix.length,
        mix.sampleRate,
        mix.channelCount,
      ]);
      const kept = layers.some((l) => l.sound === mix);
      expect(cost === 0).toBe(kept || mix.length === 0);
      if (!kept) expect(cost).toBeGreaterThanOrEqual(mix.length * mix.channelCount);
    },
  );
});
