import { describe, expect, it } from "vitest";
import { decodeWav, encodeWav } from "./wav";
import { decodeProject, encodeProject, projectDamaged } from "./project";
import { Sound } from "./sound";
import { prng } from "./test-support/arrays";
import { decodeInPieces, outcome } from "./test-support/pieces";
import { fmt, riff } from "./test-support/riff";

// Mutated files must decode cleanly or fail with the format's own message:
// no other exception, no hang, no allocation beyond what the bytes can hold.
// A fixed count of inputs from a fixed seed, so every run checks the same ones.
const inputs = 2000;

type Mutation = (bytes: Uint8Array, random: () => number) => Uint8Array;

const pick = <T>(list: readonly T[], random: () => number) => list[Math.floor(random() * list.length)];
const at = (bytes: Uint8Array, random: () => number) => Math.floor(random() * bytes.length);

const mutations: Mutation[] = [
  (b, r) => b.slice(0, at(b, r)),
  (b, r) => {
    const c = b.slice();
    for (let i = 1 + Math.floor(r() * 8); i > 0; i--) c[at(c, r)] ^= 1 << Math.floor(r() * 8);
    return c;
  },
  (b, r) => {
    // a size-like field anywhere: declared sizes far beyond, just beyond, or zero
    const c = b.slice();
    const p = Math.min(at(c, r) & ~3, c.length - 4);
    if (p >= 0)
      new DataView(c.buffer).setUint32(
        p,
        pick([0xffffffff, 0x7fffffff, 0x80000000, 0, 1, c.length, c.length + 1], r),
        true,
      );
    return c;
  },
  (b, r) => {
    const c = new Uint8Array(b.length + 1 + Math.floor(r() * 16));
    const p = at(b, r);
    c.set(b.subarray(0, p));
    for (let i = p; i < c.length - (b.length - p); i++) c[i] = Math.floor(r() * 256);
    c.set(b.subarray(p), c.length - (b.length - p));
    return c;
  },
];

/** Checks `inputs` mutated seeds; returns how many it checked. */
function fuzz(seeds: Uint8Array[], check: (bytes: Uint8Array) => void): number {
  const random = prng(20240611);
  for (let run = 0; run < inputs; run++) {
    let bytes = pick(seeds, random);
    for (let n = 1 + Math.floor(random() * 3); n > 0; n--) bytes = pick(mutations, random)(bytes, random);
    check(bytes);
  }
  return inputs;
}

function expectFailure(run: () => void, messages: string[]): boolean {
  try {
    run();
    return true;
  } catch (e) {
    expect(e).toBeInstanceOf(Error);
    expect(messages).toContain((e as Error).message);
    expect((e as Error).constructor).toBe(Error);
    return false;
  }
}

const tone = (channels: number, frames: number) =>
  new Sound(
    44100,
    Array.from({ length: channels }, (_, c) =>
      Float32Array.from({ length: frames }, (_, i) => Math.sin(i * (c + 1) * 0.01) * 1.1),
    ),
  );

describe("fuzzed WAV files", () => {
  const seeds = [
    encodeWav(tone(1, 300), 16),
    encodeWav(tone(2, 200), 24),
    encodeWav(tone(3, 100), 32),
    riff([
      { id: "LIST", body: [1, 2, 3] },
      { id: "data", body: [0, 128, 255, 7, 9] },
      { id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 8 }) },
    ]),
    riff([
      { id: "fmt ", body: fmt({ code: 0, channels: 2, rate: 96000, bits: 64, subCode: 3 }) },
      { id: "data", body: Array.from(new Uint8Array(new Float64Array([0.5, -0.5, Infinity, NaN]).buffer)) },
    ]),
    riff([
      { id: "fmt ", body: fmt({ code: 0, channels: 8, rate: 48000, bits: 32, subCode: 1 }) },
      { id: "data", body: Array.from({ length: 96 }, (_, i) => i) },
    ]),
  ];
  const messages = [
    "Not a WAV file",
    "The WAV file is missing its format or sound data",
    "This WAV encoding is not supported",
  ];

  it("decode or fail with a WAV message", () => {
    let decoded = 0;
    const runs = fuzz(seeds, (bytes) => {
      let sound: Sound | null = null;
      if (expectFailure(() => (sound = decodeWav(bytes).sound), messages)) {
        decoded++;
        const s = sound as unknown as Sound;
        expect(s.channelCount).toBeGreaterThanOrEqual(1);
        expect(s.channelCount).toBeLessThanOrEqual(8);
        expect(s.length * s.channelCount).toBeLessThanOrEqual(bytes.length);
      }
    });
    expect(decoded).toBeGreaterThan(runs / 10);
  });

  it("decode in pieces as they do whole, or leave the file to the whole-file reader", () => {
    const random = prng(99);
    let agreed = 0;
    let left = 0;
    const runs = fuzz(seeds, (bytes) => {
      const sizes = Array.from({ length: 3 }, () => 1 + Math.floor(random() * 64));
      const pieces = outcome(() => decodeInPieces(bytes, sizes));
      if (pieces === null) left++;
      else {
        expect(pieces).toEqual(outcome(() => decodeWav(bytes)));
        agreed++;
      }
    });
    // Only layouts with a format after the data are left whole, as one seed is.
    expect(left).toBeLessThan(runs / 3);
    expect(agreed).toBeGreaterThan(runs / 2);
  });
});

describe("fuzzed project files", () => {
  const layer = (name: string, s: Sound, enabled = true) => ({ name, enabled, sound: s });
  const seeds = [
    encodeProject({ layers: [layer("Audio", Sound.empty())], activeIndex: 0, bitDepth: 16 }),
    encodeProject({
      layers: [layer("Voice ☃", tone(2, 40)), layer("", tone(1, 7), false)],
      activeIndex: 1,
      bitDepth: 24,
    }),
    encodeProject({
      layers: Array.from({ length: 5 }, (_, i) => layer(`L${i}`, tone(1 + i, 3))),
      activeIndex: 4,
      bitDepth: 32,
    }),
  ];

  it("decode or fail as damaged", () => {
    let decoded = 0;
    fuzz(seeds, (bytes) => {
      if (expectFailure(() => decodeProject(bytes), [projectDamaged])) decoded++;
    });
    expect(decoded).toBeGreaterThan(0);
  });
});
