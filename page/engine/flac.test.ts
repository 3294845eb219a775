import { writeFileSync } from "node:fs";
import { afterAll, describe, expect, it } from "vitest";
import { flacLayout, flacPieces } from "./flac";
import { readBytes, sox, soxFloats, tempFolder } from "./test-support/sox";

const folder = tempFolder("ovra-flac-");
afterAll(() => folder.remove());

describe("FLAC pieces", () => {
  // Each piece, decoded on its own by sox, must continue exactly where the one before ended.
  it.each([
    [44100, 2, 16, 20, 4],
    [22050, 1, 24, 7, 3],
    [48000, 6, 16, 3, 2],
  ])("%i Hz, %i channels, %i-bit, %i s in %i pieces join exactly", (rate, channels, bits, seconds, count) => {
    const whole = folder.file(`whole-${rate}.flac`);
    sox([
      "-D",
      "-R",
      "-n",
      "-r",
      String(rate),
      "-c",
      String(channels),
      "-b",
      String(bits),
      whole,
      "synth",
      String(seconds),
      "whitenoise",
      "vol",
      "0.7",
    ]);
    const bytes = readBytes(whole);
    const layout = flacLayout(bytes)!;
    expect([layout.sampleRate, layout.channels, layout.totalFrames]).toEqual([rate, channels, rate * seconds]);
    const pieces = flacPieces(bytes, layout, count);
    expect(pieces).toHaveLength(count);
    const parts = pieces.map((piece, k) => {
      const path = folder.file(`piece-${rate}-${k}.flac`);
      writeFileSync(path, piece);
      return soxFloats(path);
    });
    const joined = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (joined.set(p, at), at + p.length), 0);
    const reference = soxFloats(whole);
    expect(joined.length).toBe(reference.length);
    expect(joined.every((v, i) => v === reference[i])).toBe(true);
  });

  it("leaves alone what is no FLAC stream", () => {
    expect(flacLayout(new Uint8Array(64))).toBeNull();
    expect(flacLayout(Uint8Array.from([0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]))).toBeNull();
  });
});
