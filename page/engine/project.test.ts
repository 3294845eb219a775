import { describe, expect, it } from "vitest";
import { decodeProject, encodeProject, projectDamaged, projectHeaderLimit, projectSizeLimit } from "./project";
import type { Layer } from "./mix";
import { Sound } from "./sound";
import { sound } from "./test-support/arrays";

const layer = (s: Sound, name = "Audio", enabled = true): Layer => ({ name, enabled, sound: s });
const newDocument = { layers: [layer(Sound.empty())], activeIndex: 0, bitDepth: 16 };

/** A file with the given header text and sample bytes, laid out as the format says. */
function file(header: string | Uint8Array, samples = 0, lengthField?: number): Uint8Array {
  const text = typeof header === "string" ? new TextEncoder().encode(header) : header;
  const start = 12 + Math.ceil(text.length / 4) * 4;
  const bytes = new Uint8Array(start + samples * 4);
  bytes.set(new TextEncoder().encode("OVRS0001"));
  new DataView(bytes.buffer).setUint32(8, lengthField ?? text.length, true);
  bytes.set(text, 12);
  return bytes;
}

const entry = (over: object = {}) => ({
  name: "A",
  enabled: true,
  sampleRate: 8000,
  channelCount: 1,
  frames: 1,
  ...over,
});
const header = (over: object = {}, entries: object[] = [entry()]) =>
  JSON.stringify({ layers: entries, activeIndex: 0, bitDepth: 16, ...over });

describe("encodeProject", () => {
  it("writes a new document as a 136-byte file with a 121-byte header", () => {
    const bytes = encodeProject(newDocument);
    const text =
      '{"layers":[{"name":"Audio","enabled":true,"sampleRate":44100,"channelCount":2,"frames":0}],"activeIndex":0,"bitDepth":16}';
    expect(text.length).toBe(121);
    expect(bytes.length).toBe(136);
    expect(Buffer.from(bytes.subarray(0, 8)).toString("latin1")).toBe("OVRS0001");
    expect(new DataView(bytes.buffer).getUint32(8, true)).toBe(121);
    expect(Buffer.from(bytes.subarray(12, 133)).toString("utf8")).toBe(text);
    expect(Array.from(bytes.subarray(133))).toEqual([0, 0, 0]);
  });

  it("writes samples planar, layer by layer and channel by channel", () => {
    const bytes = encodeProject({
      layers: [layer(sound(8000, [1, 2], [3, 4])), layer(sound(4000, [5]))],
      activeIndex: 1,
      bitDepth: 24,
    });
    const n = new DataView(bytes.buffer).getUint32(8, true);
    const start = 12 + Math.ceil(n / 4) * 4;
    expect(Array.from(new Float32Array(bytes.slice(start).buffer))).toEqual([1, 2, 3, 4, 5]);
  });

  it("escapes only what JSON requires and writes other text as UTF-8", () => {
    const name = 'Ч "q" \\ \n\u0001 ☃';
    const bytes = encodeProject({ layers: [layer(Sound.empty(), name)], activeIndex: 0, bitDepth: 32 });
    const n = new DataView(bytes.buffer).getUint32(8, true);
    const text = Buffer.from(bytes.subarray(12, 12 + n)).toString("utf8");
    expect(text).toContain('"name":"Ч \\"q\\" \\\\ \\n\\u0001 ☃"');
    expect(decodeProject(bytes).layers[0].name).toBe(name);
  });

  it("writes a header of exactly 1 MiB and refuses one byte more", () => {
    const base = new TextEncoder().encode(header({}, [entry({ name: "", frames: 0 })])).length;
    const named = (extra: number) => ({
      layers: [layer(new Sound(8000, [new Float32Array(0)]), "x".repeat(extra))],
      activeIndex: 0,
      bitDepth: 16,
    });
    const exact = encodeProject(named(projectHeaderLimit - base));
    expect(new DataView(exact.buffer).getUint32(8, true)).toBe(projectHeaderLimit);
    expect(decodeProject(exact).layers[0].name.length).toBe(projectHeaderLimit - base);
    expect(() => encodeProject(named(projectHeaderLimit - base + 1))).toThrow(
      new Error("The Ovra Sound project is too large."),
    );
  });

  it("writes and reads a file of exactly 512 MiB, and refuses one byte more", () => {
    // Eight channels sharing one array make the file without holding it eight times.
    const frames = (name: string) => {
      const n = new TextEncoder().encode(header({}, [entry({ name, channelCount: 8, frames: 16_000_000 })])).length;
      return (projectSizeLimit - 12 - Math.ceil(n / 4) * 4) / 32;
    };
    let name = "";
    while (!Number.isInteger(frames(name))) name += "x";
    const shared = new Float32Array(frames(name));
    shared[shared.length - 1] = 0.5;
    const bytes = encodeProject({
      layers: [layer(new Sound(8000, Array(8).fill(shared)), name)],
      activeIndex: 0,
      bitDepth: 16,
    });
    expect(bytes.length).toBe(projectSizeLimit);
    const back = decodeProject(bytes).layers[0].sound;
    expect([back.length, back.channelCount, back.channels[7][shared.length - 1]]).toEqual([shared.length, 8, 0.5]);
    const fakeLonger = { length: projectSizeLimit + 1 } as Uint8Array;
    expect(() => decodeProject(fakeLonger)).toThrow(new Error(projectDamaged));
    const layerOver = {
      name,
      enabled: true,
      sound: { sampleRate: 8000, channelCount: 8, length: shared.length + 1, channels: [] } as unknown as Sound,
    };
    expect(() => encodeProject({ layers: [layerOver], activeIndex: 0, bitDepth: 16 })).toThrow(
      new Error("The Ovra Sound project is too large."),
    );
  }, 180_000); // a gigabyte of memory traffic: slow on a small or busy machine
});

describe("decodeProject round trip", () => {
  it("returns the same layers, values beyond ±1 and infinities included", () => {
    const layers = [
      layer(sound(44100, [1.5, -Infinity, Infinity, -0.25], [0, 2, -3, 1e-40]), "Left", true),
      layer(
        new Sound(
          96000,
          Array.from({ length: 8 }, (_, i) => Float32Array.from([i, -i])),
        ),
        "",
        false,
      ),
      layer(Sound.empty(22050, 3), "Empty"),
    ];
    const back = decodeProject(encodeProject({ layers, activeIndex: 2, bitDepth: 32 }));
    expect([back.activeIndex, back.bitDepth]).toEqual([2, 32]);
    back.layers.forEach((l, i) => {
      expect([l.name, l.enabled, l.sound.sampleRate, l.sound.channelCount, l.sound.length]).toEqual([
        layers[i].name,
        layers[i].enabled,
        layers[i].sound.sampleRate,
        layers[i].sound.channelCount,
        layers[i].sound.length,
      ]);
      l.sound.channels.forEach((c, j) => expect(Array.from(c)).toEqual(Array.from(layers[i].sound.channels[j])));
    });
  });

  it("gives every channel its own array, not a view of the file", () => {
    const bytes = encodeProject({ layers: [layer(sound(8, [1], [2]))], activeIndex: 0, bitDepth: 16 });
    const back = decodeProject(bytes);
    bytes.fill(0);
    expect(Array.from(back.layers[0].sound.channels[1])).toEqual([2]);
    expect(back.layers[0].sound.channels[0].buffer).not.toBe(bytes.buffer);
  });

  it("reads from an unaligned view", () => {
    const bytes = encodeProject({ layers: [layer(sound(8, [0.5, -1]))], activeIndex: 0, bitDepth: 16 });
    const host = new Uint8Array(bytes.length + 1);
    host.set(bytes, 1);
    expect(Array.from(decodeProject(host.subarray(1)).layers[0].sound.channels[0])).toEqual([0.5, -1]);
  });

  it.each([
    [
      "non-zero pad bytes",
      () => {
        const b = file(header({}, [entry({ name: "ab", frames: 0 })]));
        b.fill(7, 12 + b[8]);
        return b;
      },
    ],
    [
      "other members and an empty name",
      () => file(header({ extra: [1, 2] }, [entry({ name: "", frames: 0, colour: "red" })])),
    ],
    [
      "whole numbers written as 1.0 and 8e3",
      () =>
        file(
          header({}, [entry({ frames: 0 })])
            .replace(":8000", ":8e3")
            .replace('"channelCount":1', '"channelCount":1.0'),
        ),
    ],
    [
      "white space around the JSON and a byte-order mark",
      () => file(`\uFEFF \n${header({}, [entry({ frames: 0 })])}\t `),
    ],
    [
      "a malformed UTF-8 name",
      () =>
        file(
          Uint8Array.from([
            ...new TextEncoder().encode('{"layers":[{"name":"'),
            0xff,
            ...new TextEncoder().encode(
              '","enabled":true,"sampleRate":8000,"channelCount":1,"frames":0}],"activeIndex":0,"bitDepth":16}',
            ),
          ]),
        ),
    ],
  ])("accepts %s", (_n, make) => {
    const back = decodeProject(make());
    expect(back.layers.length).toBe(1);
  });

  it("reads a malformed byte as the replacement character", () => {
    const text = [
      ...new TextEncoder().encode('{"layers":[{"name":"a'),
      0xc3,
      ...new TextEncoder().encode(
        '","enabled":false,"sampleRate":8000,"channelCount":1,"frames":0}],"activeIndex":0,"bitDepth":24}',
      ),
    ];
    expect(decodeProject(file(Uint8Array.from(text))).layers[0].name).toBe("a\uFFFD");
  });
});

describe("decodeProject refuses damage", () => {
  const good = () => file(header(), 1);
  const cases: [string, () => Uint8Array][] = [
    ["fewer than 12 bytes", () => good().slice(0, 11)],
    [
      "another magic",
      () => {
        const b = good();
        b[7] = 0x32;
        return b;
      },
    ],
    ["a header length of 0, even with a header after it", () => file(header(), 1, 0)],
    ["a header length over 1 MiB", () => file(header(), 1, projectHeaderLimit + 1)],
    ["a header running past the end", () => file(header(), 1, 4096)],
    [
      "one byte more at the end",
      () => {
        const b = good();
        const c = new Uint8Array(b.length + 1);
        c.set(b);
        return c;
      },
    ],
    ["one byte cut", () => good().slice(0, -1)],
    ["a JSON parse error", () => file(header().slice(0, -1), 1)],
    ["JSON null", () => file("null")],
    ["a JSON list", () => file("[1]")],
    ["a JSON number", () => file("5")],
    ["two JSON values", () => file(`${header()} {}`, 1)],
    ["no layers", () => file(header({}, []))],
    [
      "129 layers",
      () =>
        file(
          header(
            {},
            Array.from({ length: 129 }, () => entry({ frames: 0 })),
          ),
        ),
    ],
    ["layers not a list", () => file(header({ layers: { 0: entry() } }))],
    ["activeIndex equal to the number of layers", () => file(header({ activeIndex: 1 }), 1)],
    ["a negative activeIndex", () => file(header({ activeIndex: -1 }), 1)],
    ["a text activeIndex", () => file(header({ activeIndex: "0" }), 1)],
    ["bitDepth 8", () => file(header({ bitDepth: 8 }), 1)],
    ["bitDepth as text", () => file(header({ bitDepth: "16" }), 1)],
    ["a layer that is not an object", () => file(header({}, [[1]]))],
    ["a name that is not text", () => file(header({}, [entry({ name: 1 })]), 1)],
    ["enabled as a number", () => file(header({}, [entry({ enabled: 1 })]), 1)],
    ["sampleRate 0", () => file(header({}, [entry({ sampleRate: 0 })]), 1)],
    ["sampleRate above 32 bits", () => file(header({}, [entry({ sampleRate: 4294967296 })]), 1)],
    ["channelCount 9", () => file(header({}, [entry({ channelCount: 9 })]), 9)],
    ["channelCount 0", () => file(header({}, [entry({ channelCount: 0 })]))],
    ["frames 1.5", () => file(header({}, [entry({ frames: 1.5 })]), 2)],
    ["frames past 512 MiB ÷ 4", () => file(header({}, [entry({ frames: 134217729 })]))],
    ["frames as a boolean", () => file(header({}, [entry({ frames: true })]), 1)],
    ["a missing member", () => file(header({}, [{ name: "A", enabled: true, sampleRate: 8000, channelCount: 1 }]))],
    ["sizes that overflow 32 bits", () => file(header({}, [entry({ frames: 134217728, channelCount: 8 })]))],
    ["a header that is not UTF-8 JSON", () => file(Uint8Array.from([0xff, 0xfe, 0x7b, 0x00]))],
  ];

  it.each(cases)("%s", (_n, make) => {
    expect(() => decodeProject(make())).toThrow(new Error(projectDamaged));
  });

  it("the good file of those cases reads", () => {
    expect(decodeProject(good()).layers[0].sound.length).toBe(1);
  });

  it("a new document as one mono frame is 140 bytes", () => {
    const bytes = encodeProject({
      layers: [layer(new Sound(44100, [new Float32Array(1)]))],
      activeIndex: 0,
      bitDepth: 16,
    });
    expect(bytes.length).toBe(140);
  });
});
