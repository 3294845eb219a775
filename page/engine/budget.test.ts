import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  browserSampleBudget,
  countHeldSamples,
  roomFor,
  setSampleBudgetBytes,
  tooLargeText,
  type SampleLimit,
} from "./budget";
import { ArrivingSound, decodeAudio, unreadableSound } from "./decode";
import { fmt, riff } from "./test-support/riff";
import { readBytes, sox, tempFolder } from "./test-support/sox";

// The web view's decoder, stood in for: at 48 kHz, one frame of stereo for
// every byte it is given, so what it finds follows the bytes, not a header.
let given: number[];
class FakeContext {
  readonly sampleRate = 48000;
  async decodeAudioData(data: ArrayBuffer) {
    given.push(data.byteLength);
    const length = data.byteLength;
    return { numberOfChannels: 2, sampleRate: 48000, length, getChannelData: () => new Float32Array(length) };
  }
}
beforeAll(() => {
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("OfflineAudioContext", FakeContext);
});
afterAll(() => vi.unstubAllGlobals());
beforeEach(() => {
  given = [];
});

const refusal = "refused by the limit";
function limitOf(bytes: number): SampleLimit {
  return { bytes, refuse: (n) => new Error(`${refusal}: ${n}`) };
}

/** fLaC with a STREAMINFO block declaring `frames` of `channels` at `rate`, then `rest` bytes. */
function flacHead(rate: number, channels: number, frames: number, rest = 64): Uint8Array {
  const bytes = new Uint8Array(8 + 34 + rest);
  bytes.set([0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]);
  const s = 8;
  bytes[s + 10] = rate >> 12;
  bytes[s + 11] = (rate >> 4) & 255;
  bytes[s + 12] = ((rate & 15) << 4) | ((channels - 1) << 1);
  bytes[s + 13] = 0xf0 | Math.floor(frames / 2 ** 32);
  new DataView(bytes.buffer).setUint32(s + 14, frames >>> 0);
  return bytes;
}

function wav(channels: number, frames: number, declaredBytes?: number): Uint8Array {
  return riff([
    { id: "fmt ", body: fmt({ code: 1, channels, rate: 8000, bits: 16 }) },
    { id: "data", body: new Array(frames * channels * 2).fill(0), size: declaredBytes },
  ]);
}

describe("what a file declares is held to the limit before it is decoded", () => {
  // Each file fits a limit of `fits` bytes of samples and is refused one byte below it.
  const cases: [string, () => Uint8Array, number][] = [
    // the page's own reader: frames × channels in floats, at the file's rate
    ["a WAV's data chunk", () => wav(2, 1000), 1000 * 2 * 4],
    ["a WAV whose data runs to the end", () => wav(1, 300, 0xffffffff), 300 * 4],
    // a size beyond the file is cut to what it holds
    ["a WAV that declares more than it holds", () => wav(1, 300, 1 << 30), 300 * 4],
    // the web view's decoder: at the context's rate, six times 8 kHz
    ["a FLAC file's stream information", () => flacHead(8000, 1, 1000), 6000 * 4],
    ["ten hours of FLAC at 8 kHz", () => flacHead(8000, 1, 288_000_000), 288_000_000 * 6 * 4],
  ];
  it.each(cases)("%s", async (_, make, fits) => {
    await expect(decodeAudio(make(), {}, limitOf(fits - 1))).rejects.toThrow(`${refusal}: ${fits}`);
    expect(given).toEqual([]);
    if (fits < 1e6) await expect(decodeAudio(make(), {}, limitOf(fits))).resolves.toBeDefined();
  });

  it("a compressed file by the duration its container declares to the media element", async () => {
    const element = {
      duration: 2.5,
      onloadedmetadata: null as (() => void) | null,
      set src(_: string) {
        queueMicrotask(() => element.onloadedmetadata?.());
      },
      removeAttribute: () => undefined,
      load: () => undefined,
    };
    vi.stubGlobal("document", { createElement: () => element });
    try {
      const ogg = new TextEncoder().encode("ID3 and some bytes");
      await expect(decodeAudio(ogg, {}, limitOf(2.5 * 48000 * 2 * 4 - 1))).rejects.toThrow(refusal);
      expect(given).toEqual([]);
    } finally {
      vi.stubGlobal("document", undefined);
    }
  });

  it("an Ogg file by its last page's granule position, and one whose pages are damaged not at all", async () => {
    const folder = tempFolder("ovra-ogg-");
    try {
      const path = folder.file("ten.ogg");
      sox(["-n", "-r", "44100", "-c", "2", path, "trim", "0", "10"]);
      const bytes = readBytes(path);
      const fits = 10 * 48000 * 2 * 4;
      await expect(decodeAudio(bytes, {}, limitOf(fits - 1))).rejects.toThrow(`${refusal}: ${fits}`);
      expect(given).toEqual([]);
    } finally {
      folder.remove();
    }
    const zeros = new Uint8Array(1 << 20);
    zeros.set([0x4f, 0x67, 0x67, 0x53]);
    await expect(decodeAudio(zeros, {}, limitOf(2 ** 40))).rejects.toThrow(unreadableSound);
    expect(given).toEqual([]);
  });

  it("as a file arrives: a WAV's data as its chunk begins, any other file's bytes before they are gathered", () => {
    const big = wav(2, 1000);
    const arriving = new ArrivingSound({ limit: limitOf(7999) });
    arriving.begin(big.length);
    expect(() => arriving.push(big.subarray(0, 44))).toThrow(`${refusal}: 8000`);

    const flac = flacHead(48000, 2, 0, 100_000);
    const gathered = new ArrivingSound({ limit: limitOf(99_999) });
    gathered.begin(flac.length);
    expect(() => gathered.push(flac.subarray(0, 12))).toThrow(refusal);
  });

  it("an Ogg file whose first page leads nowhere is refused once that page is in, not at the end", () => {
    const zeros = new Uint8Array(1 << 20);
    zeros.set([0x4f, 0x67, 0x67, 0x53]);
    const arriving = new ArrivingSound({ limit: limitOf(2 ** 40) });
    arriving.begin(zeros.length);
    arriving.push(zeros.subarray(0, 40));
    expect(() => arriving.push(zeros.subarray(40, 64))).toThrow(unreadableSound);

    const folder = tempFolder("ovra-ogg-");
    try {
      const path = folder.file("ten.ogg");
      sox(["-n", "-r", "44100", "-c", "2", path, "trim", "0", "10"]);
      const ogg = readBytes(path);
      const sound = new ArrivingSound({ limit: limitOf(2 ** 40) });
      sound.begin(ogg.length);
      for (let at = 0; at < ogg.length; at += 24) sound.push(ogg.subarray(at, at + 24));
      expect(sound.finish()).toEqual({ bytes: ogg });
    } finally {
      folder.remove();
    }
  });
});

describe("a decoder that finds more than declared", () => {
  const folder = tempFolder("ovra-budget-");
  afterAll(() => folder.remove());

  it("stops at the limit, piece by piece, instead of finishing", async () => {
    const path = folder.file("noise.flac");
    sox(["-D", "-R", "-n", "-r", "48000", "-c", "2", "-b", "24", path, "synth", "90", "whitenoise"]);
    const bytes = readBytes(path);
    expect(bytes.length).toBeGreaterThan(10 * 2 ** 20);
    // It now declares one second.
    new DataView(bytes.buffer, bytes.byteOffset).setUint32(8 + 14, 48000);
    bytes[8 + 13] &= 0xf0;
    const limit = limitOf(48000 * 2 * 4 * 2);
    await expect(decodeAudio(bytes, {}, limit)).rejects.toThrow(refusal);
    // one batch of pieces, not the whole file
    const total = Math.floor(bytes.length / (2 * 2 ** 20));
    expect(given.length).toBeGreaterThan(0);
    expect(given.length).toBeLessThan(total);
  });

  it("stops a whole-file decode that yields more than the limit", async () => {
    const ogg = new TextEncoder().encode("ID3".padEnd(1000, "x"));
    await expect(decodeAudio(ogg, {}, limitOf(1000 * 2 * 4 - 1))).rejects.toThrow(refusal);
    await expect(decodeAudio(ogg, {}, limitOf(1000 * 2 * 4))).resolves.toBeDefined();
  });
});

describe("the room for a sound", () => {
  afterEach(() => {
    setSampleBudgetBytes(browserSampleBudget);
    countHeldSamples(() => 0);
  });

  it("is the budget less what the open sounds hold, and the refusal says which", () => {
    setSampleBudgetBytes(9_600_000_000);
    expect(roomFor("big.wav").refuse(200e9).message).toBe(
      "big.wav is too large to open: it would hold 200.0 GB of samples, and this editor can hold 9.6 GB.",
    );
    countHeldSamples(() => 9_000_000_000);
    const room = roomFor("take.flac");
    expect(room.bytes).toBe(600_000_000);
    expect(room.refuse(700e6).message).toBe(
      "take.flac is too large to open: it would hold 700.0 MB of samples, and this editor can hold 600.0 MB more beside the open sounds.",
    );
    countHeldSamples(() => 10e9);
    expect(roomFor("x.wav").bytes).toBe(0);
    expect(tooLargeText("x.wav", 12_400, 0)).toContain("12 KB of samples");
  });
});
