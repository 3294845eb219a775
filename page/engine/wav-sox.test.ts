import { afterAll, describe, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { decodeWav, encodeWav } from "./wav";
import { Sound } from "./sound";
import { prng } from "./test-support/arrays";
import { toExtensible } from "./test-support/riff";
import { decodeInPieces } from "./test-support/pieces";
import { readBytes, sox, soxFloats, tempFolder } from "./test-support/sox";

// Fixtures are made by sox at test time; its own float output is the reference.
const temp = tempFolder("ovra-wav-");
afterAll(() => temp.remove());

const encodings = [
  { name: "8-bit unsigned", args: ["-b", "8", "-e", "unsigned-integer"], bitDepth: 16, fine: false },
  { name: "16-bit", args: ["-b", "16", "-e", "signed-integer"], bitDepth: 16, fine: false },
  { name: "24-bit", args: ["-b", "24", "-e", "signed-integer"], bitDepth: 24, fine: false },
  { name: "32-bit integer", args: ["-b", "32", "-e", "signed-integer"], bitDepth: 24, fine: true },
  { name: "32-bit float", args: ["-b", "32", "-e", "floating-point"], bitDepth: 32, fine: false },
  { name: "64-bit float", args: ["-b", "64", "-e", "floating-point"], bitDepth: 32, fine: true },
];
const channelCounts = [1, 2, 5, 8];

/** Tones and noise, one per channel, some driven to full scale. */
function synth(channels: number): string[] {
  const parts = ["synth", "0.05"];
  for (let c = 0; c < channels; c++) parts.push(c % 2 ? "whitenoise" : "sine", String(200 + 150 * c));
  return [...parts, "gain", "2"];
}

function isExtensible(bytes: Uint8Array): boolean {
  return new DataView(bytes.buffer, bytes.byteOffset).getUint16(20, true) === 0xfffe;
}

function interleave(sound: Sound): Float32Array {
  const out = new Float32Array(sound.length * sound.channelCount);
  sound.channels.forEach((c, i) => c.forEach((x, f) => (out[f * sound.channelCount + i] = x)));
  return out;
}

function maxDifference(a: Float32Array, b: Float32Array): number {
  expect(a.length).toBe(b.length);
  let worst = 0;
  for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

describe("decodeWav agrees with sox", () => {
  const cases = encodings.flatMap((enc) =>
    channelCounts.flatMap((ch) => [
      { ...enc, ch, layout: "plain" },
      { ...enc, ch, layout: "extensible" },
    ]),
  );

  it.each(cases)("$name, $ch channels, $layout", ({ name, args, bitDepth, fine, ch, layout }) => {
    const stem = `${name.replace(/\W+/g, "_")}-${ch}`;
    const plain = temp.file(`${stem}-plain.wav`);
    sox(["-D", "-n", "-r", "44100", "-c", String(ch), ...args, "-t", "wavpcm", plain, ...synth(ch)]);
    let path = plain;
    if (layout === "extensible") {
      path = temp.file(`${stem}-ext.wav`);
      sox(["-D", "-n", "-r", "44100", "-c", String(ch), ...args, path, ...synth(ch)]);
      // sox writes extensible only for integers past 16 bits or past 2 channels
      if (!isExtensible(readBytes(path))) writeFileSync(path, toExtensible(readBytes(plain)));
      expect(isExtensible(readBytes(path))).toBe(true);
    }
    const bytes = readBytes(path);
    const out = decodeWav(bytes);
    // in pieces that cut headers and frames anywhere, the same samples
    const pieces = decodeInPieces(bytes, [1, 37, 4096, 333]);
    expect(pieces?.bitDepth).toBe(out.bitDepth);
    expect(pieces?.sound.channels).toEqual(out.sound.channels);
    expect(out.sound.channelCount).toBe(ch);
    expect(out.sound.sampleRate).toBe(44100);
    expect(out.bitDepth).toBe(bitDepth);
    expect(out.sound.length).toBe(2205);
    // sox's float output sits on a grid of 2^-24 (rounding half up), where we
    // round each value to the nearest float: finer sources differ by under a step.
    expect(maxDifference(interleave(out.sound), soxFloats(path))).toBeLessThanOrEqual(fine ? 2 ** -24 : 0);
  });

  it("refuses A-law, which the web view's decoder takes instead", () => {
    const path = temp.file("alaw.wav");
    sox(["-n", "-r", "8000", "-c", "1", "-e", "a-law", path, "synth", "0.01", "sine", "440"]);
    expect(() => decodeWav(readBytes(path))).toThrow(new Error("This WAV encoding is not supported"));
  });
});

describe("sox reads what encodeWav writes", () => {
  const random = prng(7);
  const make = (channels: number, bits: number) => {
    const list = Array.from({ length: channels }, () => Float32Array.from({ length: 999 }, () => random() * 2.4 - 1.2));
    // sox turns a float not-a-number into full scale, so only PCM gets one
    list[0].set([1, -1, 0, Infinity, -Infinity, 0.5 / 32768, -0.5 / 32768, bits === 32 ? 0 : NaN], 0);
    return new Sound(48000, list);
  };

  it.each([
    [16, 1, "Signed Integer PCM"],
    [16, 2, "Signed Integer PCM"],
    [24, 1, "Signed Integer PCM"],
    [24, 3, "Signed Integer PCM"],
    [32, 2, "Floating Point PCM"],
    [32, 8, "Floating Point PCM"],
  ])("%d-bit, %d channels", (bits, channels, encoding) => {
    const sound = make(channels, bits);
    const path = temp.file(`ours-${bits}-${channels}.wav`);
    const bytes = encodeWav(sound, bits);
    writeFileSync(path, bytes);
    const info = sox([path], "soxi");
    expect(info).toMatch(new RegExp(`Channels\\s*: ${channels}\\n`));
    expect(info).toMatch(/Sample Rate\s*: 48000\n/);
    expect(info).toMatch(/= 999 samples/);
    expect(info).toMatch(`Sample Encoding: ${bits}-bit ${encoding}`);
    const fromSox = soxFloats(path);
    const clip = (x: number) => (Number.isNaN(x) ? 0 : Math.max(-1, Math.min(1, x)));
    // The samples sox reads back are the ones we meant to write (sox clips floats)...
    const ours = interleave(decodeWav(bytes).sound).map(clip);
    expect(maxDifference(fromSox, ours)).toBeLessThanOrEqual(bits === 32 ? 2 ** -24 : 0);
    // ...which are the sound clipped to full scale, within one step for PCM.
    const step = bits === 32 ? 2 ** -24 : 2 ** -(bits - 1);
    const want = interleave(sound).map(clip);
    expect(maxDifference(fromSox, want)).toBeLessThanOrEqual(step);
  });
});
