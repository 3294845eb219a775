import { describe, expect, it } from "vitest";
import { Channel, Sound } from "./sound";
import { fillReserve, newSamples, reserveCount } from "./reserve";

// Blocks of eight frames, so a few frames make several blocks.
const size = 8;
const ramp = (frames: number, from: number) => Float32Array.from({ length: frames }, (_, i) => from + i);
const stereo = (frames: number) =>
  new Sound(
    8000,
    [ramp(frames, 1), ramp(frames, 1001)].map((c) => Channel.of(c, size)),
  );
const samples = (sound: Sound) => [0, 1].map((c) => Array.from(sound.read(c, 0, sound.length)));

describe("the reserve of block memory", () => {
  it("gives each spare to one block only: edits made from it keep their samples through later edits", () => {
    const sound = stereo(40);
    expect(fillReserve(4, size)).toBe(true);
    // Each edit builds a block per channel at its edges.
    const cut = sound.remove(3, 5);
    const pasted = cut.insert(13, sound.slice(20, 26));
    expect(reserveCount()).toBeLessThan(4);
    const [left, right] = samples(cut);
    const kept = samples(pasted);
    const more = pasted.remove(10, 12).remove(1, 2);
    expect(samples(cut)).toEqual([left, right]);
    expect(samples(pasted)).toEqual(kept);
    expect(left).toEqual([...ramp(3, 1), ...ramp(35, 6)]);
    expect(samples(more)[1].length).toBe(pasted.length - 3);
    // What is left is taken, and past the reserve arrays are allocated as they are needed.
    while (reserveCount() > 0) newSamples(size);
    expect(newSamples(size).length).toBe(size);
  });

  it.each([
    ["the spare's own length", 8, 8],
    ["more than half of it, a view of its start", 5, 5],
    ["half of it or less, an array of its own", 4, 4],
  ])("hands out %s", (_, length, expected) => {
    fillReserve(1, size);
    const array = newSamples(length);
    expect(array.length).toBe(expected);
    expect(reserveCount()).toBe(length > size / 2 ? 0 : 1);
    while (reserveCount() > 0) newSamples(size);
  });
});
