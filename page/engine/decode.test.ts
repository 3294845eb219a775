import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ArrivingSound, decodeAudio } from "./decode";
import { Sound } from "./sound";
import { encodeWav } from "./wav";
import { fmt, riff } from "./test-support/riff";

// The web view's decoder, stood in for: it takes over the buffer it gets (as
// browsers do) and "decodes" only what the test told it to. Like the
// desktop's, it decodes one buffer after another per context and never
// answers no bytes at all, nor a buffer of the length in `stuckAt`.
let decoded: { channels: number; rate: number } | null;
let given: ArrayBuffer[];
let stuckAt: number | null;
class FakeContext {
  readonly sampleRate = 48000;
  private turn: Promise<unknown> = Promise.resolve();
  decodeAudioData(data: ArrayBuffer) {
    const job = this.turn.then(() => this.decode(data));
    this.turn = job.catch(() => undefined);
    return job;
  }
  private async decode(data: ArrayBuffer) {
    given.push(data);
    const length = data.byteLength;
    structuredClone(data, { transfer: [data] });
    if (length === 0 || length === stuckAt) return new Promise<never>(() => undefined);
    if (!decoded) throw new DOMException("Unable to decode audio data", "EncodingError");
    const { channels, rate } = decoded;
    const data2 = Array.from({ length: channels }, (_, c) => new Float32Array(4).fill(c));
    return { numberOfChannels: channels, sampleRate: rate, length: 4, getChannelData: (c: number) => data2[c] };
  }
}
beforeAll(() => {
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("OfflineAudioContext", FakeContext);
});
afterAll(() => vi.unstubAllGlobals());
beforeEach(() => {
  decoded = null;
  given = [];
  stuckAt = null;
});

/** The outcome of a decode, or "still waiting" when it has not settled soon. */
function outcome(bytes: Uint8Array): Promise<number | string> {
  const waited = new Promise<string>((done) => setTimeout(() => done("still waiting"), 500));
  const decode = decodeAudio(bytes).then(
    (r) => r.sound.channelCount,
    (e: Error) => e.message,
  );
  return Promise.race([decode, waited]);
}

describe("decodeAudio", () => {
  it("reads WAV itself, at the file's own rate and depth", async () => {
    const wav = encodeWav(new Sound(22050, [Float32Array.from([0.5, -0.5])]), 24);
    const result = await decodeAudio(wav);
    expect([result.wav, result.bitDepth, result.sound.sampleRate, result.sound.length]).toEqual([true, 24, 22050, 2]);
    expect(given).toHaveLength(0);
  });

  it("hands everything else to the web view, on a copy, and keeps at most 8 channels", async () => {
    decoded = { channels: 10, rate: 48000 };
    const ten = riff([
      { id: "fmt ", body: fmt({ code: 1, channels: 10, rate: 44100, bits: 16 }) },
      { id: "data", body: new Array(40).fill(0) },
    ]);
    const before = ten.slice();
    const result = await decodeAudio(ten);
    expect([result.wav, result.bitDepth, result.sound.sampleRate, result.sound.channelCount]).toEqual([
      false,
      16,
      48000,
      8,
    ]);
    expect(result.sound.channels[7][0]).toBe(7);
    expect(ten).toEqual(before);
    expect(given[0]).not.toBe(ten.buffer);
  });

  it("refuses what the web view cannot decode with one message, leaving the bytes intact", async () => {
    const bytes = Uint8Array.from({ length: 64 }, (_, i) => (i * 37) & 255);
    await expect(decodeAudio(bytes)).rejects.toThrow(new Error("This file is not a sound OvraSound can read"));
    expect(bytes[5]).toBe((5 * 37) & 255);
    expect(bytes.buffer.byteLength).toBe(64);
  });

  it.each([
    ["no bytes", new Uint8Array(0)],
    ["a WAV header cut inside its format", riff([{ id: "fmt ", body: new Array(16).fill(1) }]).subarray(0, 30)],
    ["a few bytes", Uint8Array.from([1, 2, 3, 4, 5])],
  ])("refuses %s at once, after any file the web view never finished", async (_name, bytes) => {
    decoded = { channels: 2, rate: 48000 };
    stuckAt = 100;
    void decodeAudio(new Uint8Array(100).fill(9));
    decoded = null;
    expect(await outcome(bytes)).toBe("This file is not a sound OvraSound can read");
    // and the next file still decodes
    decoded = { channels: 2, rate: 48000 };
    expect(await outcome(new Uint8Array(64).fill(3))).toBe(2);
  });

  describe("in the desktop program", () => {
    const desktop = { ownWavOnly: true };

    // A WAV is the page's decoder's alone, as in the runner: the web view
    // would open what it refuses, or stall the page, or die, on these.
    const unreadable = "This file is not a sound OvraSound can read";
    const format = (code: number, channels: number, bits = 16, rate = 44100) => ({
      id: "fmt ",
      body: fmt({ code, channels, rate, bits }),
    });
    const samples = { id: "data", body: new Array(40).fill(0) };
    const rf64 = riff([format(1, 1), samples]);
    rf64.set([0x52, 0x46, 0x36, 0x34]);
    it.each([
      ["ten channels of PCM", riff([format(1, 10), samples])],
      ["nine channels of float", riff([format(3, 9, 32), samples])],
      ["an encoding it does not read", riff([format(2, 2, 4), samples])],
      ["7-bit samples", riff([format(1, 1, 7), samples])],
      ["a rate of 1 Hz", riff([format(1, 1, 16, 1), samples])],
      ["no sound data", riff([format(1, 1)])],
      ["RF64", rf64],
    ])("a WAV of %s is refused, never handed to the web view", async (_name, wav) => {
      decoded = { channels: 2, rate: 48000 };
      const outcome = await decodeAudio(wav, desktop).then(
        (r) => r.sound.channelCount,
        (e: Error) => e.message,
      );
      expect(outcome).toBe(unreadable);
      expect(given).toHaveLength(0);
      // Arriving piece by piece, a RIFF file is refused once it is all there,
      // not read again; RF64 is gathered whole for the refusal above.
      const arriving = new ArrivingSound(desktop);
      arriving.begin(wav.length);
      arriving.push(wav);
      if (wav === rf64) expect(arriving.finish()).toEqual({ bytes: wav });
      else expect(() => arriving.finish()).toThrow(new Error(unreadable));
    });
  });
});
