import { describe, expect, it } from "vitest";
import { Sound, maxChannels } from "./sound";
import { round } from "./numbers";
import { f32, plain, sound } from "./test-support/arrays";

describe("round", () => {
  it.each([
    [2.5, 3],
    [-2.5, -2],
    [-0.5, 0],
    [1.4999, 1],
    [0.49999999999999994, 0],
    [-1.5, -1],
  ])("round(%d) is %d", (x, want) => {
    expect(Object.is(round(x), want)).toBe(true);
  });
});

describe("Sound construction", () => {
  it.each([
    ["9 channels", 44100, Array.from({ length: 9 }, () => f32(0))],
    ["0 channels", 44100, []],
    ["rate 0", 0, [f32(0)]],
    ["negative rate", -1, [f32(0)]],
    ["NaN rate", NaN, [f32(0)]],
    ["unequal lengths", 44100, [new Float32Array(10), new Float32Array(11)]],
    ["not a float array", 44100, [[0, 1] as unknown as Float32Array]],
  ])("refuses %s", (_name, rate, channels) => {
    expect(() => new Sound(rate, channels)).toThrow(new Error("Invalid sound"));
  });

  it("accepts 8 channels, zero frames and shared arrays, and is frozen", () => {
    const a = new Float32Array(3);
    const s = new Sound(
      22050.5,
      Array.from({ length: maxChannels }, () => a),
    );
    expect([s.channelCount, s.length, s.duration]).toEqual([8, 3, 3 / 22050.5]);
    expect(Object.isFrozen(s)).toBe(true);
    expect(() => ((s as { sampleRate: number }).sampleRate = 1)).toThrow(TypeError);
    expect(() => (s.channels as Float32Array[]).push(a)).toThrow(TypeError);
  });

  it("keeps its own list of channels", () => {
    const list = [f32(1), f32(2)];
    const s = new Sound(8000, list);
    list[0] = f32(9);
    expect(plain(s)).toEqual([[1], [2]]);
  });

  it("empty() is 44,100 Hz stereo with no frames", () => {
    const e = Sound.empty();
    expect([e.sampleRate, e.channelCount, e.length, e.duration]).toEqual([44100, 2, 0, 0]);
    expect(Sound.empty(8000, 1).channelCount).toBe(1);
  });
});

describe("positions", () => {
  const s = sound(10, new Array(20).fill(0));
  it.each([
    [2.5, 3],
    [1.4999, 1],
    [-0.5, 0],
    [-7, 0],
    [30, 20],
    [NaN, 0],
  ])("clamp(%d) is %d", (p, want) => expect(s.clamp(p)).toBe(want));

  it("range orders its ends", () => {
    expect(s.range(10, 3)).toEqual([3, 10]);
    expect(s.range(-4, 100)).toEqual([0, 20]);
  });
});

describe("slice, replace, insert, remove", () => {
  const s = sound(4, [0, 1, 2, 3, 4, 5, 6, 7], [10, 11, 12, 13, 14, 15, 16, 17]);

  it("slice copies the clamped range", () => {
    const part = s.slice(6, 2);
    expect(plain(part)).toEqual([
      [2, 3, 4, 5],
      [12, 13, 14, 15],
    ]);
    expect(part.channels[0].buffer).not.toBe(s.channels[0].buffer);
    expect(s.slice(9, 12).length).toBe(0);
  });

  it("returns the same Sound when nothing changes", () => {
    expect(s.replace(5, 5)).toBe(s);
    expect(s.replace(5, 5, Sound.empty(4, 2))).toBe(s);
    expect(s.insert(3, Sound.empty(99, 1))).toBe(s);
    expect(s.remove(30, 40)).toBe(s);
  });

  it.each([
    [
      "removes frames 2..5 with an empty sound",
      () => s.replace(2, 6, Sound.empty(4, 2)),
      [
        [0, 1, 6, 7],
        [10, 11, 16, 17],
      ],
    ],
    [
      "removes",
      () => s.remove(8, 6),
      [
        [0, 1, 2, 3, 4, 5],
        [10, 11, 12, 13, 14, 15],
      ],
    ],
    [
      "removes the first frames",
      () => s.remove(0, 2),
      [
        [2, 3, 4, 5, 6, 7],
        [12, 13, 14, 15, 16, 17],
      ],
    ],
    [
      "replaces the first frames by as many",
      () => s.replace(0, 2, sound(4, [9, 8], [7, 6])),
      [
        [9, 8, 2, 3, 4, 5, 6, 7],
        [7, 6, 12, 13, 14, 15, 16, 17],
      ],
    ],
    [
      "replaces the last frames by fewer",
      () => s.replace(5, 8, sound(4, [9], [8])),
      [
        [0, 1, 2, 3, 4, 9],
        [10, 11, 12, 13, 14, 8],
      ],
    ],
    [
      "inserts at the start",
      () => s.insert(-3, sound(4, [9], [8])),
      [
        [9, 0, 1, 2, 3, 4, 5, 6, 7],
        [8, 10, 11, 12, 13, 14, 15, 16, 17],
      ],
    ],
    [
      "replaces a range",
      () => s.replace(1, 7, sound(4, [9], [8])),
      [
        [0, 9, 7],
        [10, 8, 17],
      ],
    ],
    [
      "spreads a mono insert over both channels",
      () => s.insert(8, sound(4, [0.5])),
      [
        [0, 1, 2, 3, 4, 5, 6, 7, 0.5],
        [10, 11, 12, 13, 14, 15, 16, 17, 0.5],
      ],
    ],
  ])("%s", (_n, run, want) => {
    const out = run();
    expect(out).not.toBe(s);
    expect(plain(out)).toEqual(want);
    expect(out.channels.some((c) => s.channels.some((o) => o.buffer === c.buffer))).toBe(false);
    expect(plain(s)[0]).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
  });

  it("averages a stereo insert into a mono sound", () => {
    const mono = sound(4, [0, 0]);
    expect(plain(mono.insert(1, sound(4, [1, 0.25], [0, 0.75])))).toEqual([[0, 0.5, 0.5, 0]]);
  });

  it("doubles a 22,050 Hz insert into a 44,100 Hz sound by linear interpolation", () => {
    const target = sound(44100, [0]);
    expect(plain(target.insert(1, sound(22050, [0, 1])))).toEqual([[0, 0, 0.5, 1, 1]]);
  });
});

describe("process", () => {
  const s = sound(8, [1, 2, 3, 4], [5, 6, 7, 8]);

  it("hands copies of the range to the edit and builds a new Sound", () => {
    let seen: number[][] = [];
    const out = s.process(3, 1, (channels, rate) => {
      seen = channels.map((c) => Array.from(c));
      expect(rate).toBe(8);
      for (const c of channels) c.reverse();
    });
    expect(seen).toEqual([
      [2, 3],
      [6, 7],
    ]);
    expect(plain(out)).toEqual([
      [1, 3, 2, 4],
      [5, 7, 6, 8],
    ]);
    expect(plain(s)).toEqual([
      [1, 2, 3, 4],
      [5, 6, 7, 8],
    ]);
  });

  it("gives every channel its own copy, even channels that share an array", () => {
    const shared = f32(1, 1);
    const twin = new Sound(8, [shared, shared]);
    const out = twin.process(0, 2, (channels) => channels[0].fill(0));
    expect(plain(out)).toEqual([
      [0, 0],
      [1, 1],
    ]);
    expect(Array.from(shared)).toEqual([1, 1]);
  });

  it("stores edited values as 32-bit floats", () => {
    const out = sound(8, [0]).process(0, 1, (channels) => (channels[0][0] = 0.1));
    expect(out.channels[0][0]).toBe(Math.fround(0.1));
  });

  it("does not call the edit on an empty range", () => {
    let called = false;
    expect(s.process(10, 20, () => (called = true))).toBe(s);
    expect(s.process(2, 2, () => (called = true))).toBe(s);
    expect(called).toBe(false);
  });
});

describe("conform and peak", () => {
  it("returns the same Sound at its own rate and channels", () => {
    const s = sound(100, [1, 2]);
    expect(s.conform(100, 1)).toBe(s);
  });

  it("shares arrays when it only repeats channels", () => {
    const s = sound(100, [1, 2]);
    const wide = s.conform(100, 3);
    expect(wide.channels.every((c) => c === s.channels[0])).toBe(true);
  });

  it("fails for 0 or 9 channels", () => {
    const s = sound(100, [1, 2]);
    expect(() => s.conform(100, 0)).toThrow("Invalid sound");
    expect(() => s.conform(100, 9)).toThrow("Invalid sound");
  });

  it("peak is the largest absolute value in the range; NaN never wins, infinity does", () => {
    const s = sound(10, [0.2, -1.5, 0.1], [NaN, 0.3, 0.4]);
    expect(s.peak()).toBe(1.5);
    expect(s.peak(2, 3)).toBe(Math.fround(0.4));
    expect(s.peak(0, 1)).toBe(Math.fround(0.2));
    expect(s.peak(1, 1)).toBe(0);
    expect(Sound.empty().peak()).toBe(0);
    expect(sound(10, [0, -Infinity]).peak()).toBe(Infinity);
  });
});
