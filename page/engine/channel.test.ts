import { describe, expect, it } from "vitest";
import { Channel, Sound } from "./sound";
import { effects } from "./effects";
import { mixSounds } from "./mix";
import { encodeWav } from "./wav";
import { decodeProject, encodeProject } from "./project";
import { prng } from "./test-support/arrays";

// Block sounds against a plain reference of flat arrays, built here in a few
// lines: every edit must give the same samples, whatever the blocks.

/** Samples a block holds in these tests: small, so that every edit meets many block edges. */
const size = 8;

type Flat = { rate: number; channels: Float32Array[] };

const f = Math.fround;
const join = (...parts: Float32Array[]) => {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const ref = {
  slice: (s: Flat, a: number, b: number): Flat => ({ rate: s.rate, channels: s.channels.map((c) => c.slice(a, b)) }),
  replace: (s: Flat, a: number, b: number, x: Flat | null): Flat => ({
    rate: s.rate,
    channels: s.channels.map((c, i) => join(c.subarray(0, a), x ? x.channels[i] : new Float32Array(0), c.subarray(b))),
  }),
  edit: (s: Flat, a: number, b: number, edit: (c: Float32Array[]) => void): Flat => {
    const parts = s.channels.map((c) => c.slice(a, b));
    edit(parts);
    return { rate: s.rate, channels: s.channels.map((c, i) => join(c.subarray(0, a), parts[i], c.subarray(b))) };
  },
  mono: (s: Flat): Flat => {
    const out = new Float32Array(s.channels[0].length);
    for (const c of s.channels) for (let i = 0; i < out.length; i++) out[i] = out[i] + c[i] / s.channels.length;
    return { rate: s.rate, channels: [out] };
  },
  widen: (s: Flat, count: number): Flat => ({
    rate: s.rate,
    channels: Array.from({ length: count }, (_, i) => s.channels[s.channels.length === 1 ? 0 : i % s.channels.length]),
  }),
  resample: (s: Flat, rate: number): Flat => ({
    rate,
    channels: s.channels.map((c) => {
      const out = new Float32Array(Math.round((c.length * rate) / s.rate));
      const step = s.rate / rate;
      for (let j = 0; j < out.length; j++) {
        const k = Math.floor(j * step);
        out[j] = k >= c.length - 1 ? c[c.length - 1] : c[k] + (c[k + 1] - c[k]) * (j * step - k);
      }
      return out;
    }),
  }),
  mix: (a: Flat, b: Flat): Flat => {
    const n = Math.max(a.channels[0].length, b.channels[0].length);
    return {
      rate: a.rate,
      channels: a.channels.map((_, c) => {
        const out = new Float32Array(n);
        for (const s of [a, b]) for (let i = 0; i < s.channels[c].length; i++) out[i] = out[i] + s.channels[c][i] / 2;
        return out;
      }),
    };
  },
};

const blockSound = (s: Flat) =>
  new Sound(
    s.rate,
    s.channels.map((c) => Channel.of(c.slice(), size)),
  );
const flatOf = (s: Sound): Flat => ({
  rate: s.sampleRate,
  channels: Array.from({ length: s.channelCount }, (_, c) => s.read(c, 0, s.length)),
});
const noise = (random: () => number, rate: number, channels: number, frames: number): Flat => ({
  rate,
  channels: Array.from({ length: channels }, () => Float32Array.from({ length: frames }, () => f(random() * 2 - 1))),
});

/** Same samples, bit for bit, and blocks that stay whole and never shrink into a row of small ones. */
function expectSame(got: Sound, want: Flat, what: string): void {
  expect(got.sampleRate, what).toBe(want.rate);
  expect(got.channelCount, what).toBe(want.channels.length);
  const flat = flatOf(got);
  flat.channels.forEach((c, i) => {
    const same = Buffer.from(c.buffer).equals(
      Buffer.from(want.channels[i].buffer, want.channels[i].byteOffset, c.byteLength),
    );
    expect(c.length === want.channels[i].length && same, `${what}, channel ${i}`).toBe(true);
  });
  for (let c = 0; c < got.channelCount; c++) {
    const blocks = got.channel(c).blocks;
    expect(
      blocks.every((b) => b.length > 0),
      what,
    ).toBe(true);
    for (let i = 1; i < blocks.length; i++) {
      expect(
        blocks[i - 1].length > size / 4 || blocks[i].length > size / 4,
        `${what}: two small blocks side by side`,
      ).toBe(true);
    }
  }
}

const halve = (channels: Float32Array[]) => channels.forEach((c) => c.forEach((v, i) => (c[i] = v / 2)));

describe("block sounds against flat arrays", () => {
  const random = prng(7);
  const base = noise(random, 8000, 2, 100);
  const clip = noise(random, 8000, 2, 13);
  const mono = noise(random, 8000, 1, 5);
  // Ends inside a block, at its edges and across them, one frame and none, the sound's own ends.
  const ranges: [number, number][] = [
    [0, 0],
    [3, 3],
    [8, 8],
    [0, 1],
    [7, 8],
    [8, 9],
    [3, 5],
    [7, 9],
    [8, 16],
    [3, 29],
    [16, 40],
    [0, 100],
    [99, 100],
    [100, 100],
  ];
  const edits: [string, (s: Sound, a: number, b: number) => Sound, (s: Flat, a: number, b: number) => Flat][] = [
    ["slice", (s, a, b) => s.slice(a, b), (s, a, b) => ref.slice(s, a, b)],
    ["remove", (s, a, b) => s.remove(a, b), (s, a, b) => ref.replace(s, a, b, null)],
    ["replace", (s, a, b) => s.replace(a, b, blockSound(clip)), (s, a, b) => ref.replace(s, a, b, clip)],
    ["insert at the start", (s, a) => s.insert(a, blockSound(clip)), (s, a) => ref.replace(s, a, a, clip)],
    [
      "a mono insert",
      (s, a, b) => s.replace(a, b, new Sound(8000, [mono.channels[0]])),
      (s, a, b) => ref.replace(s, a, b, ref.widen(mono, 2)),
    ],
    ["halving", (s, a, b) => s.process(a, b, halve), (s, a, b) => (a === b ? s : ref.edit(s, a, b, halve))],
    [
      "a fade in",
      (s, a, b) => s.process(a, b, (c) => effects.fadeIn(c)),
      (s, a, b) => (a === b ? s : ref.edit(s, a, b, (c) => effects.fadeIn(c))),
    ],
    [
      "silence",
      (s, a, b) => s.process(a, b, (c) => c.forEach((x) => x.fill(0))),
      (s, a, b) => (a === b ? s : ref.edit(s, a, b, (c) => c.forEach((x) => x.fill(0)))),
    ],
  ];
  for (const [name, edit, want] of edits) {
    it.each(ranges)(`${name} of %i … %i`, (a, b) => {
      const sound = blockSound(base);
      expectSame(edit(sound, a, b), want(base, a, b), name);
      // The edited sound is untouched.
      expectSame(sound, base, "the original");
    });
  }

  it.each([
    ["to mono", (s: Sound) => s.conform(8000, 1), (s: Flat) => ref.mono(s)],
    ["to three channels", (s: Sound) => s.conform(8000, 3), (s: Flat) => ref.widen(s, 3)],
    ["to 11,025 Hz", (s: Sound) => s.conform(11025, 2), (s: Flat) => ref.resample(s, 11025)],
    ["to 3,000 Hz", (s: Sound) => s.conform(3000, 2), (s: Flat) => ref.resample(s, 3000)],
    [
      "a mix with a shorter sound",
      (s: Sound) => mixSounds([s, blockSound(clip)], 8000, 2),
      (s: Flat) => ref.mix(s, { rate: 8000, channels: clip.channels.map((c) => join(c)) }),
    ],
  ])("conform and mix %s", (_name, edit, want) => {
    expectSame(edit(blockSound(base)), want(base), _name);
  });

  it.each([16, 24, 32])("writes the %i-bit WAV file and the project of one flat array, block by block", (bits) => {
    const edited = blockSound(base).remove(5, 17).insert(30, blockSound(clip));
    const flat = new Sound(8000, flatOf(edited).channels);
    expect(flat.channel(0).blocks.length).toBe(1);
    const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a).equals(Buffer.from(b));
    expect(same(encodeWav(edited, bits), encodeWav(flat, bits))).toBe(true);
    const project = (sound: Sound) =>
      encodeProject({ layers: [{ name: "A", enabled: true, sound }], activeIndex: 0, bitDepth: bits });
    expect(same(project(edited), project(flat))).toBe(true);
    expectSame(decodeProject(project(edited)).layers[0].sound, flatOf(edited), "read back");
  });

  it.each(ranges)("remove, replace and slice of %i … %i cost the samples of the blocks they build", (a, b) => {
    const sound = blockSound(base);
    const insert = blockSound(clip);
    const known = new Set([sound, insert].flatMap((s) => [0, 1].flatMap((c) => s.channel(c).blocks)));
    const built = (s: Sound) =>
      [0, 1].reduce(
        (sum, c) =>
          sum +
          s
            .channel(c)
            .blocks.filter((block) => !known.has(block))
            .reduce((n, block) => n + block.length, 0),
        0,
      );
    expect(sound.replaceCost(a, b, null), "remove").toBe(built(sound.remove(a, b)));
    expect(sound.replaceCost(a, b, insert), "replace").toBe(built(sound.replace(a, b, insert)));
    expect(sound.sliceCost(a, b), "slice").toBe(built(sound.slice(a, b)));
    expect(sound.processCost(a, b), "process").toBeGreaterThanOrEqual((b - a) * 2);
  });

  it("an edit of a long sound costs what it costs in a short one; an effect and a conversion cost their range", () => {
    const short = blockSound(noise(random, 8000, 2, 400));
    // A thousand times as long, of the same blocks.
    const long = new Sound(
      8000,
      [0, 1].map((c) => Channel.fromBlocks(Array.from({ length: 1000 }, () => short.channel(c).blocks).flat(), size)),
    );
    const at = 203;
    for (const sound of [short, long]) {
      expect(sound.replaceCost(at, at + 50, null)).toBe(short.replaceCost(at, at + 50, null));
      expect(sound.replaceCost(at, at, short.slice(5, 30))).toBe(short.replaceCost(at, at, short.slice(5, 30)));
    }
    expect(long.processCost(0, long.length)).toBeGreaterThanOrEqual(long.length * 2);
    expect(long.conformCost(8000, 1)).toBe(long.length * 2);
    expect(long.conformCost(8000, 2)).toBe(0);
    expect(long.conformCost(16000, 2)).toBe(long.length * 4);
  });

  it("shares every block an edit leaves whole, so an edit builds only the blocks around it", () => {
    const long = blockSound(noise(random, 8000, 1, 4000));
    const blocks = new Set(long.channel(0).blocks);
    const fresh = (s: Sound) => s.channel(0).blocks.filter((b) => !blocks.has(b)).length;
    expect(fresh(long.process(1001, 1003, halve))).toBe(1);
    expect(fresh(long.remove(1000, 3000))).toBe(0);
    expect(fresh(long.remove(1003, 2005))).toBeLessThanOrEqual(2);
    expect(fresh(long.insert(2000, long.slice(96, 200)))).toBe(0);
    expect(fresh(long.slice(496, 3000))).toBe(0);
    expect(fresh(long.conform(8000, 2))).toBe(0);
    // Channels that share their blocks, as a generated tone's do, share them after an edit too.
    const twin = long.conform(8000, 2).remove(3, 20).insert(7, long.slice(0, 9));
    expect(twin.channel(0)).toBe(twin.channel(1));
  });

  it("a seeded series of edits gives the reference's samples after every step, and undo's states stay as they were", () => {
    const random = prng(35);
    const pick = (n: number) => Math.floor(random() * (n + 1));
    let sound = blockSound(base);
    let want = base;
    let clipboard: { sound: Sound; flat: Flat } | null = null;
    const states: [Sound, Flat][] = [];
    const ops: [string, () => void][] = [
      [
        "cut",
        () => {
          const a = pick(want.channels[0].length);
          const b = Math.min(want.channels[0].length, a + pick(30));
          clipboard = { sound: sound.slice(a, b), flat: ref.slice(want, a, b) };
          sound = sound.remove(a, b);
          want = ref.replace(want, a, b, null);
        },
      ],
      [
        "paste",
        () => {
          if (!clipboard) return;
          const a = pick(want.channels[0].length);
          const b = random() < 0.5 ? a : Math.min(want.channels[0].length, a + pick(10));
          sound = sound.replace(a, b, clipboard.sound);
          want = ref.replace(want, a, b, clipboard.flat);
        },
      ],
      [
        "trim",
        () => {
          const a = pick(Math.min(20, want.channels[0].length));
          const b = Math.max(a, want.channels[0].length - pick(20));
          sound = sound.slice(a, b);
          want = ref.slice(want, a, b);
        },
      ],
      [
        "an effect on a range",
        () => {
          const a = pick(want.channels[0].length);
          const b = Math.min(want.channels[0].length, a + pick(40));
          const name = (["amplify", "fadeOut", "reverse", "normalize"] as const)[pick(3)];
          const effect = (c: Float32Array[]) => effects[name](c, { db: 2.5 });
          sound = sound.process(a, b, effect);
          if (a < b) want = ref.edit(want, a, b, effect);
        },
      ],
      [
        "generate and insert",
        () => {
          const a = pick(want.channels[0].length);
          const made = noise(random, 8000, 2, 1 + pick(20));
          sound = sound.insert(a, new Sound(8000, made.channels));
          want = ref.replace(want, a, a, made);
        },
      ],
      [
        "channels to mono and back",
        () => {
          sound = sound.conform(8000, 1).conform(8000, 2);
          want = ref.widen(ref.mono(want), 2);
        },
      ],
      [
        "a mix with a pasted copy",
        () => {
          const other = sound.slice(0, pick(want.channels[0].length));
          const flat = ref.slice(want, 0, other.length);
          sound = mixSounds([sound, other], 8000, 2);
          want = ref.mix(want, flat);
        },
      ],
    ];
    for (let k = 0; k < 300; k++) {
      // Grow back whenever the cuts have eaten most of it.
      const [name, run] = want.channels[0].length < 40 ? ops[4] : ops[pick(ops.length - 1)];
      run();
      expectSame(sound, want, `step ${k}, ${name}`);
      states.push([sound, want]);
    }
    for (const [s, w] of states) expectSame(s, w, "a kept state");
  });
});
