import { describe, expect, it } from "vitest";
import { WavEncoder, WavPieceDecoder, decodeWav, encodeWav, isWav, isWavContainer, wavFormatLabels } from "./wav";
import { Sound, blockSamples } from "./sound";
import { plain, prng, sound } from "./test-support/arrays";
import { fmt, le16, riff } from "./test-support/riff";
import { decodeInPieces, outcome } from "./test-support/pieces";
import { summariseBlocks, summaryBlockFrames } from "./blocks";

const pcm = (channels: number, bits: number, rate = 8000) => ({
  id: "fmt ",
  body: fmt({ code: 1, channels, rate, bits }),
});
const pcm16 = (channels: number, rate = 8000) => pcm(channels, 16, rate);
const data = (body: number[], size?: number) => ({ id: "data", body, size });
const s16 = (v: number) => v / 32768;

describe("isWav and isWavContainer", () => {
  const ascii = (text: string) => Uint8Array.from([...Buffer.from(text, "latin1")]);
  it.each([
    ["a RIFF/WAVE file, whatever its size field", riff([], 12345), true, true],
    ["fewer than 12 bytes", Uint8Array.from([0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x41, 0x56]), false, false],
    ["lower-case riff", ascii("riff\0\0\0\0WAVE"), false, false],
    ["RIFF/AVI", ascii("RIFF\0\0\0\0AVI "), false, false],
    ["RF64", ascii("RF64\xff\xff\xff\xffWAVEds64"), false, true],
    ["BW64", ascii("BW64\xff\xff\xff\xffWAVEds64"), false, true],
  ])("%s", (_n, bytes, wav, container) => {
    expect(isWav(bytes)).toBe(wav);
    expect(isWavContainer(bytes)).toBe(container);
  });
});

describe("decodeWav on odd and hostile files", () => {
  type Want = string | { rate?: number; bitDepth?: number; channels: number[][] };
  const cases: [string, Uint8Array, Want][] = [
    ["a wrong RIFF size field", riff([pcm16(1), data(le16(1, -2))], 3), { channels: [[s16(1), s16(-2)]] }],
    ["data before fmt", riff([data(le16(5)), pcm16(1)]), { channels: [[s16(5)]] }],
    [
      "data of size 0 runs to the end, later chunks included",
      riff([pcm16(1), data(le16(7), 0), { id: "LIST", body: [1, 2] }]),
      { channels: [[s16(7), s16(0x494c), s16(0x5453), s16(2), 0, s16(0x0201)]] },
    ],
    [
      "data of size 0xFFFFFFFF runs to the end",
      riff([pcm16(1), data(le16(3, 4), 0xffffffff)]),
      { channels: [[s16(3), s16(4)]] },
    ],
    [
      "a data size past the end is cut, partial frame dropped",
      riff([pcm16(2), { id: "data", body: [...le16(1, 2, 3), 0x44], size: 1000, pad: false }]),
      { channels: [[s16(1)], [s16(2)]] },
    ],
    [
      "an odd chunk is followed by its pad byte",
      riff([{ id: "junk", body: [1, 2, 3] }, pcm16(1), data(le16(9))]),
      { channels: [[s16(9)]] },
    ],
    [
      "an odd chunk without its pad byte throws the walk off",
      riff([{ id: "junk", body: [1, 2, 3], pad: false }, pcm16(1), data(le16(9))]),
      "The WAV file is missing its format or sound data",
    ],
    [
      "the last format and the last data win",
      riff([pcm16(2), data(le16(1, 2)), pcm16(1, 16000), data(le16(3))]),
      { rate: 16000, channels: [[s16(3)]] },
    ],
    [
      "a fmt chunk shorter than 16 is skipped",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 16 }).slice(0, 14) }, data(le16(1))]),
      "The WAV file is missing its format or sound data",
    ],
    ["no data", riff([pcm16(1)]), "The WAV file is missing its format or sound data"],
    ["no chunks at all", riff([]), "The WAV file is missing its format or sound data"],
    ["a chunk header cut short", riff([pcm16(1)]).slice(0, 12 + 6), "The WAV file is missing its format or sound data"],
    [
      "a fmt size past the end is cut to the end",
      riff([
        data(le16(4)),
        { id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 16 }), size: 0xfffffff0 },
      ]),
      { channels: [[s16(4)]] },
    ],
    [
      "zero channels",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 0, rate: 8000, bits: 16, blockAlign: 2 }) }, data(le16(1))]),
      "This WAV encoding is not supported",
    ],
    [
      "nine channels",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 9, rate: 8000, bits: 16 }) }, data(le16(1))]),
      "This WAV encoding is not supported",
    ],
    [
      "rate 0",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 0, bits: 16 }) }, data(le16(1))]),
      "This WAV encoding is not supported",
    ],
    [
      "A-law",
      riff([{ id: "fmt ", body: fmt({ code: 6, channels: 1, rate: 8000, bits: 8 }) }, data([1, 2])]),
      "This WAV encoding is not supported",
    ],
    [
      "12-bit PCM",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 12, blockAlign: 2 }) }, data([1, 2])]),
      "This WAV encoding is not supported",
    ],
    [
      "16-bit float",
      riff([{ id: "fmt ", body: fmt({ code: 3, channels: 1, rate: 8000, bits: 16 }) }, data([1, 2])]),
      "This WAV encoding is not supported",
    ],
    [
      "an extensible chunk shorter than 26 bytes",
      riff([
        { id: "fmt ", body: [...fmt({ code: 0, channels: 1, rate: 8000, bits: 16, subCode: 1 }).slice(0, 24)] },
        data(le16(1)),
      ]),
      "This WAV encoding is not supported",
    ],
    [
      "extensible float 32",
      riff([
        { id: "fmt ", body: fmt({ code: 0, channels: 1, rate: 8000, bits: 32, subCode: 3 }) },
        data([0, 0, 0xc0, 0x3f]),
      ]),
      { bitDepth: 32, channels: [[1.5]] },
    ],
    [
      "extensible PCM 24",
      riff([
        { id: "fmt ", body: fmt({ code: 0, channels: 1, rate: 8000, bits: 24, subCode: 1 }) },
        data([0, 0, 0x80, 0xff, 0xff, 0x7f]),
      ]),
      { bitDepth: 24, channels: [[-1, 8388607 / 8388608]] },
    ],
    [
      "8-bit samples 0, 128 and 255",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 8 }) }, data([0, 128, 255])]),
      { bitDepth: 16, channels: [[-1, 0, 0.9921875]] },
    ],
    [
      "32-bit integer PCM saves again as 24-bit",
      riff([
        { id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 32 }) },
        data([0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0x7f]),
      ]),
      { bitDepth: 24, channels: [[-1, Math.fround(2147483647 / 2147483648)]] },
    ],
    [
      "64-bit float rounds to the nearest 32-bit float",
      riff([
        { id: "fmt ", body: fmt({ code: 3, channels: 1, rate: 8000, bits: 64 }) },
        data([...new Uint8Array(new Float64Array([0.1, -Infinity]).buffer)]),
      ]),
      { bitDepth: 32, channels: [[Math.fround(0.1), -Infinity]] },
    ],
    [
      "a block align larger than a frame skips the extra bytes",
      riff([
        { id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 16, blockAlign: 4 }) },
        data(le16(1, 99, 2, 99)),
      ]),
      { channels: [[s16(1), s16(2)]] },
    ],
    // A frame that cannot hold its samples: which of the three fields is wrong is anyone's guess.
    ...[0, 1, 3].map((blockAlign): [string, Uint8Array, Want] => [
      `a block align of ${blockAlign} for 16-bit stereo`,
      riff([
        { id: "fmt ", body: fmt({ code: 1, channels: 2, rate: 8000, bits: 16, blockAlign }) },
        data(le16(1, 2, 3, 4)),
      ]),
      "This WAV encoding is not supported",
    ]),
    // What the web view can play, at the edges and past them.
    ...[
      [1, false],
      [2999, false],
      [3000, true],
      [384000, true],
      [384001, false],
      [4000000000, false],
    ].map(([rate, readable]): [string, Uint8Array, Want] => [
      `a sample rate of ${rate} Hz`,
      riff([pcm16(1, rate as number), data(le16(1))]),
      readable ? { rate: rate as number, channels: [[s16(1)]] } : "This WAV encoding is not supported",
    ]),
    [
      "7-bit PCM",
      riff([{ id: "fmt ", body: fmt({ code: 1, channels: 1, rate: 8000, bits: 7, blockAlign: 1 }) }, data([1, 2])]),
      "This WAV encoding is not supported",
    ],
    ["an empty data chunk at the very end", riff([pcm16(1), data([])]), { channels: [[]] }],
  ];

  it.each(cases)("%s", (_n, bytes, want) => {
    if (typeof want === "string") {
      expect(() => decodeWav(bytes)).toThrow(new Error(want));
      return;
    }
    const out = decodeWav(bytes);
    expect(plain(out.sound)).toEqual(want.channels);
    expect(out.sound.sampleRate).toBe(want.rate ?? 8000);
    expect(out.bitDepth).toBe(want.bitDepth ?? 16);
  });

  it("refuses what is not RIFF/WAVE", () => {
    expect(() => decodeWav(new Uint8Array(100))).toThrow(new Error("Not a WAV file"));
  });

  it("reads from a view that does not start its buffer, aligned or not", () => {
    const file = encodeWav(sound(8000, [0.5, -0.25], [1, NaN]), 32);
    for (const shift of [1, 2, 4, 8]) {
      const host = new Uint8Array(file.length + shift);
      host.set(file, shift);
      const out = decodeWav(host.subarray(shift));
      expect(plain(out.sound)).toEqual([
        [0.5, -0.25],
        [1, NaN],
      ]);
    }
  });

  it("reads a huge declared data size in a tiny file without allocating for it", () => {
    const bytes = riff([pcm16(8), data(le16(1, 2, 3, 4, 5, 6, 7, 8), 0xfffffff0)]);
    const out = decodeWav(bytes);
    expect(out.sound.length).toBe(1);
    expect(out.sound.channelCount).toBe(8);
  });
});

describe("encodeWav", () => {
  const one = (x: number) => sound(8000, [x]);
  const sample16 = (x: number) => new DataView(encodeWav(one(x), 16).buffer).getInt16(44, true);

  it.each([
    [1, 32767],
    [-1, -32768],
    [1.5, 32767],
    [-7, -32768],
    [-0.5 / 32768, 0],
    [NaN, 0],
    [Infinity, 32767],
    [-Infinity, -32768],
    [32767 / 32768, 32767],
    [32766.5 / 32768, 32767],
    [-32767.5 / 32768, -32767],
    [0.5 / 32768, 1],
  ])("16-bit %d writes %d", (x, want) => expect(sample16(x)).toBe(want));

  it.each([
    [-1, [0x00, 0x00, 0x80]],
    [1, [0xff, 0xff, 0x7f]],
    [NaN, [0, 0, 0]],
    [-1 / 8388608, [0xff, 0xff, 0xff]],
    [8388607 / 8388608, [0xff, 0xff, 0x7f]],
    [0.5 / 8388608, [1, 0, 0]],
  ])("24-bit %d writes %j", (x, want) => {
    expect(Array.from(encodeWav(one(x), 24).subarray(44))).toEqual(want);
  });

  it("rounds exactly half up at every PCM depth, right next to the halves too", () => {
    const values: number[] = [];
    const random = prng(3);
    for (let i = 0; i < 20_000; i++) values.push(random() * 2.2 - 1.1);
    const nextFloat = (x: number, dir: number) => {
      const bits = new Int32Array(new Float32Array([x]).buffer);
      bits[0] += x === 0 ? dir : Math.sign(x) * dir;
      return new Float32Array(bits.buffer)[0];
    };
    for (const scale of [32768, 8388608]) {
      for (let k = -3; k < 3; k++) {
        for (const k2 of [k, k + 1000, k - 8000, k + 4194303]) {
          const half = Math.fround((k2 + 0.5) / scale);
          values.push(half, nextFloat(half, 1), nextFloat(half, -1));
        }
      }
    }
    values.push(1e-45, -1e-45, 0.5 / 32768, -0.5 / 32768, 0.5 / 8388608, -0.5 / 8388608);
    const s = new Sound(8000, [Float32Array.from(values)]);
    const pcm16 = new Int16Array(encodeWav(s, 16).buffer, 44);
    const pcm24 = encodeWav(s, 24).subarray(44);
    s.channels[0].forEach((x, i) => {
      const want16 = Math.min(32767, Math.round(Math.max(-1, Math.min(1, x)) * 32768)) + 0;
      const want24 = Math.min(8388607, Math.round(Math.max(-1, Math.min(1, x)) * 8388608)) + 0;
      expect(pcm16[i]).toBe(want16);
      expect(((pcm24[3 * i] | (pcm24[3 * i + 1] << 8) | (pcm24[3 * i + 2] << 16)) << 8) >> 8).toBe(want24);
    });
  });

  it("writes 32-bit floats unchanged and unclipped", () => {
    const values = [1.5, -2, Infinity, -Infinity, Math.fround(1e-40), -0];
    const bytes = encodeWav(sound(8000, values), 32);
    const view = new DataView(bytes.buffer);
    values.forEach((v, i) => expect(Object.is(view.getFloat32(58 + 4 * i, true), v)).toBe(true));
    const nan = new Float32Array(new Uint32Array([0x7fc01234]).buffer);
    const raw = encodeWav(new Sound(8000, [nan]), 32);
    expect(new DataView(raw.buffer).getUint32(58, true)).toBe(0x7fc01234);
  });

  it.each([
    [16, 44, 44, "", [1, 16]],
    [24, 44, 44, "", [1, 24]],
    [32, 58, 58, "fact", [3, 32]],
  ])("an empty sound at %d bits has a %d-byte file", (bits, size, dataAt, fact, [code, b]) => {
    const bytes = encodeWav(Sound.empty(44100, 2), bits);
    const v = new DataView(bytes.buffer);
    expect(bytes.length).toBe(size);
    expect(Buffer.from(bytes.subarray(0, 16)).toString("latin1")).toBe(
      `RIFF${String.fromCharCode(size - 8)}\0\0\0WAVEfmt `,
    );
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint16(34, true)]).toEqual([
      code,
      2,
      44100,
      b,
    ]);
    expect(v.getUint32(28, true)).toBe(44100 * (b / 8) * 2);
    expect(Buffer.from(bytes.subarray(dataAt - 8, dataAt - 4)).toString("latin1")).toBe("data");
    if (fact)
      expect([
        Buffer.from(bytes.subarray(38, 42)).toString("latin1"),
        v.getUint32(42, true),
        v.getUint32(46, true),
        v.getUint16(36, true),
      ]).toEqual(["fact", 4, 0, 0]);
  });

  it("a mono 24-bit frame makes a 47-byte file with no pad byte", () => {
    const bytes = encodeWav(one(0), 24);
    const v = new DataView(bytes.buffer);
    expect([bytes.length, v.getUint32(4, true), v.getUint32(40, true)]).toEqual([47, 39, 3]);
  });

  it("interleaves frame by frame, channel by channel", () => {
    const bytes = encodeWav(sound(8000, [1, -1], [0, 0.5]), 16);
    expect(Array.from(new Int16Array(bytes.buffer, 44))).toEqual([32767, 0, -32768, 16384]);
  });

  it("refuses other bit depths and sounds too long for the size fields", () => {
    for (const bits of [8, 20, 0, 64])
      expect(() => encodeWav(one(0), bits)).toThrow(new Error("Unsupported bit depth"));
    // A fake length: the check comes before anything is allocated.
    const long = { channelCount: 2, length: 1_073_741_813, sampleRate: 8000, channels: [] } as unknown as Sound;
    expect(() => encodeWav(long, 16)).toThrow(new Error("The sound is too long for a WAV file"));
  });

  it("keeps the low 32 bits of the byte rate", () => {
    const bytes = encodeWav(
      new Sound(
        4_000_000_000,
        Array.from({ length: 8 }, () => new Float32Array(0)),
      ),
      32,
    );
    const v = new DataView(bytes.buffer);
    expect(v.getUint32(24, true)).toBe(4_000_000_000);
    expect(v.getUint32(28, true)).toBe((4_000_000_000 * 32) % 2 ** 32);
  });

  it("round-trips through decodeWav at each depth", () => {
    const s = sound(48000, [0, 0.25, -0.5, 0.999, -1], [1, -1, 0.125, 0, 0.5]);
    for (const bits of [16, 24, 32] as const) {
      const back = decodeWav(encodeWav(s, bits));
      expect(back.bitDepth).toBe(bits);
      expect(back.sound.sampleRate).toBe(48000);
      // Half a step of rounding, a whole one where +1 is clipped to the largest value.
      const tolerance = bits === 32 ? 0 : 2 ** -(bits - 1);
      back.sound.channels.forEach((c, i) =>
        c.forEach((x, j) => expect(Math.abs(x - s.channels[i][j])).toBeLessThanOrEqual(tolerance)),
      );
    }
  });

  it.each([16, 24])("writes back every %d-bit value exactly as it was read", (bits) => {
    const width = bits / 8;
    const count = 2 ** bits;
    const head = riff([pcm(1, bits), { id: "data", body: [], size: count * width }]);
    const file = new Uint8Array(head.length + count * width);
    file.set(head);
    // every value from the most negative up, little-endian
    for (let i = 0, at = head.length; i < count; i++, at += width) {
      const v = i - count / 2;
      file[at] = v;
      file[at + 1] = v >> 8;
      if (width === 3) file[at + 2] = v >> 16;
    }
    const again = encodeWav(decodeWav(file).sound, bits);
    expect(again.length).toBe(file.length);
    expect(Buffer.compare(again.subarray(head.length), file.subarray(head.length))).toBe(0);
  });

  it("saves every 8-bit value at 16 bits without a change of level", () => {
    const file = riff([pcm(1, 8), data(Array.from({ length: 256 }, (_, u) => u))]);
    const again = decodeWav(file);
    expect(again.bitDepth).toBe(16);
    const pcm16 = new Int16Array(encodeWav(again.sound, 16).buffer, 44);
    expect(Array.from(pcm16)).toEqual(Array.from({ length: 256 }, (_, u) => (u - 128) * 256));
  });

  // Stretches cut inside the header, inside a sample frame, on a frame's edge
  // and within one frame, into buffers at even and odd byte offsets.
  it.each([16, 24, 32])("writes any stretch of the %d-bit file as the whole file has it", (bits) => {
    const random = prng(bits);
    const stereo = sound(
      48000,
      Array.from({ length: 301 }, () => random() * 2.2 - 1.1),
      Array.from({ length: 301 }, () => random() * 2 - 1),
    );
    stereo.channels[0][7] = NaN;
    const encoder = new WavEncoder(stereo, bits);
    const whole = encodeWav(stereo, bits);
    expect(encoder.byteLength).toBe(whole.byteLength);
    const frame = (bits / 8) * 2;
    const header = whole.byteLength - 301 * frame;
    const cuts = [0, 1, header - 1, header, header + 1, header + frame, header + frame + 1, header + 3 * frame - 1];
    for (const from of cuts) {
      for (const length of [0, 1, frame - 1, frame, frame + 1, 5 * frame + 3, whole.byteLength - from]) {
        if (from + length > whole.byteLength) continue;
        for (const shift of [0, 1]) {
          const holder = new Uint8Array(length + shift + 1).fill(0xa5);
          encoder.copyTo(holder.subarray(shift, shift + length), from);
          expect(Buffer.compare(holder.subarray(shift, shift + length), whole.subarray(from, from + length))).toBe(0);
          expect(holder[shift + length]).toBe(0xa5);
          if (shift) expect(holder[0]).toBe(0xa5);
        }
      }
    }
    expect(() => encoder.copyTo(new Uint8Array(2), whole.byteLength - 1)).toThrow(RangeError);
  });

  it("has a label for each written depth", () => {
    expect(wavFormatLabels).toEqual({ 16: "16-bit PCM", 24: "24-bit PCM", 32: "32-bit float" });
  });
});

describe("WavPieceDecoder", () => {
  // A file with a chunk of odd size and its pad byte before the format, 24-bit
  // stereo frames with extra bytes (block align 8) and a chunk after the data.
  const frames = Array.from({ length: 7 * 8 }, (_, i) => (i * 37 + 11) & 255);
  const file = riff([
    { id: "LIST", body: [1, 2, 3] },
    { id: "fmt ", body: fmt({ code: 1, channels: 2, rate: 8000, bits: 24, blockAlign: 8 }) },
    { id: "data", body: [...frames, 1, 2, 3] },
    { id: "cue ", body: [9, 9] },
  ]);

  it("decodes a file cut at any byte, or byte by byte, as the whole-file reader does", () => {
    const whole = outcome(() => decodeWav(file));
    expect((whole as { channels: number[][] }).channels[0]).toHaveLength(7);
    for (let cut = 0; cut <= file.length; cut++) {
      const decoder = new WavPieceDecoder(file.length);
      decoder.push(file.subarray(0, cut));
      decoder.push(file.subarray(cut));
      expect(
        outcome(() => decoder.finish()),
        `cut at ${cut}`,
      ).toEqual(whole);
    }
    for (const sizes of [[1], [3], [5, 8], [13, 1, 2]])
      expect(
        outcome(() => decodeInPieces(file, sizes)),
        `pieces ${sizes}`,
      ).toEqual(whole);
  });

  it.each([
    ["data that runs to the end of the file", riff([pcm16(1), data([1, 0, 2, 0, 3], 0xffffffff)])],
    ["a data size past the end", riff([pcm16(2), data([1, 0, 2, 0, 3, 0, 4], 999)])],
    ["a data size one byte past the end", riff([pcm16(1), { ...data([1, 0, 2], 4), pad: false }])],
    ["a later data chunk", riff([pcm16(1), data([1, 0]), { id: "LIST", body: [7] }, data([5, 0, 6, 0])])],
    [
      "an unsupported encoding",
      riff([{ id: "fmt ", body: fmt({ code: 2, channels: 1, rate: 8000, bits: 4 }) }, data([1])]),
    ],
    ["no data", riff([pcm16(1)])],
    ["no RIFF header", new Uint8Array(40)],
    ["eleven bytes", riff([]).subarray(0, 11)],
    ["a chunk header cut by the end", riff([pcm16(1), data([1, 0]), { id: "LI", body: [] }]).subarray(0, 50)],
    ["the same format again after the data", riff([pcm16(1), data([1, 0, 2, 0]), pcm16(1)])],
  ])("%s: same samples or failure as the whole-file reader", (_n, bytes) => {
    const whole = outcome(() => decodeWav(bytes));
    for (const sizes of [[1], [2, 7], [bytes.length]])
      expect(outcome(() => decodeInPieces(bytes, sizes))).toEqual(whole);
  });

  it.each([16, 24, 32])("reads a long %i-bit file from pieces larger and smaller than its batch", (bits) => {
    // Over a MiB of data: pieces beyond the decoder's batch are read where they
    // are when aligned and copied when not, and frames split across every kind
    // of piece boundary.
    const random = prng(bits);
    const frames = 150_001;
    const noise = () => Float32Array.from({ length: frames }, () => Math.round((random() * 2 - 1) * 30000) / 32768);
    const bytes = encodeWav(new Sound(48000, [noise(), noise()]), bits);
    const whole = decodeWav(bytes).sound.channels;
    for (const sizes of [[(1 << 18) + 5, 7, (1 << 19) + 2, 4096], [1 << 20], [8192, 1 << 18, 3]]) {
      const pieces = decodeInPieces(bytes, sizes)!.sound.channels;
      expect(
        pieces.every((channel, c) => channel.every((v, i) => Object.is(v, whole[c][i]))),
        `pieces ${sizes}`,
      ).toBe(true);
    }
  });

  it.each([
    ["data before its format", riff([data([1, 0, 2, 0]), pcm16(1)])],
    ["another format after the data", riff([pcm16(1), data([1, 0, 2, 0]), pcm16(2)])],
    [
      "a readable format after unreadable data",
      riff([{ id: "fmt ", body: fmt({ code: 2, channels: 1, rate: 8000, bits: 4 }) }, data([1, 0]), pcm16(1)]),
    ],
  ])("leaves %s to the whole-file reader", (_n, bytes) => {
    expect(decodeInPieces(bytes, [3])).toBeNull();
    expect(outcome(() => decodeWav(bytes))).not.toBeNull();
  });

  it("answers null when the bytes do not come to the length announced", () => {
    const bytes = encodeWav(sound(8000, [0.5, -0.5]), 16);
    for (const total of [bytes.length - 1, bytes.length + 1]) {
      const decoder = new WavPieceDecoder(total);
      decoder.push(bytes);
      expect(decoder.finish()).toBeNull();
    }
  });

  describe("block summaries on the way", () => {
    type Layout = { channels: number; bits: number; blockAlign?: number };

    /**
     * Noise that swells and fades block by block, so that an extreme carried
     * into the wrong block shows; a few not-a-numbers too, which 32-bit floats
     * keep. Frames wider than their samples are filled with their bytes.
     */
    function swellingFile(f: Layout, frames: number) {
      const random = prng(frames + f.channels);
      const channels = Array.from({ length: f.channels }, (_, c) =>
        Float32Array.from({ length: frames }, (_, i) =>
          i % 9973 === 5 ? NaN : (random() * 2 - 1) * Math.abs(Math.sin((i + 300 * c) / 700)),
        ),
      );
      const wav = encodeWav(new Sound(8000, channels), f.bits);
      if (f.blockAlign === undefined) return wav;
      const width = (f.channels * f.bits) / 8;
      const body = new Uint8Array(frames * f.blockAlign);
      for (let i = 0; i < frames; i++) body.set(wav.subarray(44 + i * width, 44 + (i + 1) * width), i * f.blockAlign);
      return riff([{ id: "fmt ", body: fmt({ code: 1, rate: 8000, ...f }) }, data(Array.from(body))]);
    }

    function expected(channel: Float32Array) {
      const count = Math.ceil(channel.length / summaryBlockFrames);
      const min = new Float32Array(count);
      const max = new Float32Array(count);
      summariseBlocks(channel, min, max, 0, count);
      return { min, max };
    }

    // 16-bit samples aligned for a typed view are converted and summarised in
    // one pass (stereo in a loop of its own); the rest summarise what they decoded.
    it.each<[string, Layout]>([
      ["16-bit mono", { channels: 1, bits: 16 }],
      ["16-bit stereo", { channels: 2, bits: 16 }],
      ["16-bit, three channels", { channels: 3, bits: 16 }],
      ["16-bit stereo with padded frames", { channels: 2, bits: 16, blockAlign: 6 }],
      ["16-bit stereo in frames of odd length", { channels: 2, bits: 16, blockAlign: 5 }],
      ["24-bit stereo", { channels: 2, bits: 24 }],
      ["32-bit float mono", { channels: 1, bits: 32 }],
    ])("%s: each block final once its frames are, whatever the pieces", (_n, format) => {
      const frames = 1100 * summaryBlockFrames + 77;
      const bytes = swellingFile(format, frames);
      const header = bytes.length - frames * (format.blockAlign ?? (format.channels * format.bits) / 8);
      // A first piece read where it is, ending inside a block, then small
      // pieces gathered into batches that start inside one; and the whole file.
      for (const sizes of [[header + (1 << 18) + 6, 4095, 333], [bytes.length]]) {
        const decoder = new WavPieceDecoder(bytes.length);
        // Each block as it was when it became final.
        const final: { min: Float32Array; max: Float32Array }[] = [];
        for (let at = 0, k = 0; at < bytes.length; k++) {
          const size = sizes[k % sizes.length];
          decoder.push(bytes.subarray(at, at + size));
          at += size;
          const sofar = decoder.decodedSoFar();
          const ready = final[0]?.min.length ?? 0;
          if (!sofar || sofar.blocksReady === ready) continue;
          sofar.blocks.forEach((blocks, c) => {
            const min = blocks.min.slice(ready, sofar.blocksReady);
            const max = blocks.max.slice(ready, sofar.blocksReady);
            final[c] = {
              min: Float32Array.of(...(final[c]?.min ?? []), ...min),
              max: Float32Array.of(...(final[c]?.max ?? []), ...max),
            };
          });
        }
        const channels = decoder.finish()!.sound.channels;
        expect(final, `pieces ${sizes}`).toEqual(channels.map(expected));
      }
    });

    it("completes the last block of data that ends before its declared size", () => {
      const body = Array.from({ length: 2 * (summaryBlockFrames + 3) }, (_, i) => (i * 59) & 255);
      const bytes = riff([pcm16(1), data(body, 0x7fffff00)]);
      const decoder = new WavPieceDecoder(bytes.length);
      decoder.push(bytes.subarray(0, 300));
      expect(decoder.decodedSoFar()?.blocksReady).toBe(0);
      decoder.push(bytes.subarray(300));
      const { blocks, blocksReady } = decoder.decodedSoFar()!;
      const channel = decoder.finish()!.sound.channels[0];
      expect(channel).toHaveLength(summaryBlockFrames + 3);
      expect(blocksReady).toBe(2);
      expect(blocks).toEqual([expected(channel)]);
    });
  });

  it("fills the blocks the opened sound keeps, block by block as the file arrives: no second copy", () => {
    const frames = 2 * blockSamples + 77;
    const bytes = encodeWav(
      new Sound(8000, [Float32Array.from({ length: frames }, (_, i) => ((i % 200) - 100) / 128)]),
    );
    const decoder = new WavPieceDecoder(bytes.length);
    decoder.push(bytes.subarray(0, 44 + blockSamples * 2 + 10));
    const filling = decoder.decodedSoFar()!;
    decoder.push(bytes.subarray(44 + blockSamples * 2 + 10));
    const sound = decoder.finish()!.sound;
    expect(sound.channel(0).blocks).toEqual(filling.channels[0]);
    sound.channel(0).blocks.forEach((block, k) => expect(block).toBe(filling.channels[0][k]));
    expect(sound.channel(0).blocks.map((block) => block.length)).toEqual([blockSamples, blockSamples, 77]);
    expect(Buffer.from(encodeWav(sound)).equals(Buffer.from(bytes))).toBe(true);
  });

  it("allocates for the frames the file can hold, not for a size it declares", () => {
    const bytes = riff([pcm16(2), data([1, 0, 2, 0], 0xfffffff0)]);
    expect(decodeInPieces(bytes, [5])?.sound.length).toBe(1);
  });
});
