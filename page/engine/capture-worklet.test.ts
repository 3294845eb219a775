import { beforeAll, describe, expect, it } from "vitest";

// The processor runs in the audio worklet scope; here that scope is stood in
// for by the two globals it uses.
interface Posted {
  message: { channels?: Float32Array[]; stopped?: boolean };
  transfer: unknown[];
}
interface Processor {
  port: { posted: Posted[]; onmessage: ((event: { data: unknown }) => void) | null };
  process(inputs: Float32Array[][]): boolean;
}
let Capture: new () => Processor;
let registeredAs = "";

beforeAll(async () => {
  class StandIn {
    readonly port = {
      posted: [] as Posted[],
      onmessage: null as ((event: { data: unknown }) => void) | null,
      postMessage(message: Posted["message"], transfer: unknown[] = []) {
        this.posted.push({ message, transfer });
      },
    };
  }
  const scope = globalThis as Record<string, unknown>;
  scope.AudioWorkletProcessor = StandIn;
  scope.registerProcessor = (name: string, processor: new () => Processor) => {
    registeredAs = name;
    Capture = processor;
  };
  await import("./capture-worklet");
  delete scope.AudioWorkletProcessor;
  delete scope.registerProcessor;
});

/** A render quantum of `frames` frames whose samples count on from `start` (channel c adds 1000·c). */
function quantum(channels: number, frames: number, start: number): Float32Array[] {
  return Array.from({ length: channels }, (_, c) =>
    Float32Array.from({ length: frames }, (_, i) => start + i + 1000 * c),
  );
}

const chunks = (p: Processor) => p.port.posted.flatMap((m) => (m.message.channels ? [m.message.channels] : []));

describe("capture processor", () => {
  it("registers under its name and posts 4096-frame chunks, handing over their storage", () => {
    expect(registeredAs).toBe("ovra-capture");
    const p = new Capture();
    for (let q = 0; q < 40; q++) expect(p.process([quantum(2, 128, q * 128)])).toBe(true);
    const [first, ...rest] = p.port.posted;
    expect(rest).toHaveLength(0);
    expect(first.message.channels!.map((c) => c.length)).toEqual([4096, 4096]);
    expect(first.message.channels![1][4095]).toBe(1000 + 4095);
    expect(first.transfer).toEqual(first.message.channels!.map((c) => c.buffer));
  });

  it("splits quanta across chunk boundaries without losing or repeating a frame", () => {
    const p = new Capture();
    let at = 0;
    for (const frames of [100, 4000, 300, 5000, 7]) {
      p.process([quantum(1, frames, at)]);
      at += frames;
    }
    p.port.onmessage!({ data: { stop: true } });
    const got = chunks(p).flatMap((c) => Array.from(c[0]));
    expect(chunks(p).map((c) => c[0].length)).toEqual([4096, 4096, 1215]);
    expect(got).toEqual(Array.from({ length: at }, (_, i) => i));
    expect(p.port.posted.at(-1)!.message).toEqual({ stopped: true });
  });

  it("flushes on stop, answers once and then ends", () => {
    const p = new Capture();
    p.process([quantum(1, 128, 0)]);
    p.port.onmessage!({ data: { stop: false } });
    expect(p.port.posted).toHaveLength(0);
    p.port.onmessage!({ data: { stop: true } });
    p.port.onmessage!({ data: { stop: true } });
    expect(p.port.posted.map((m) => (m.message.channels ? m.message.channels[0].length : m.message))).toEqual([
      128,
      { stopped: true },
    ]);
    expect(p.process([quantum(1, 128, 0)])).toBe(false);

    const idle = new Capture();
    idle.port.onmessage!({ data: { stop: true } });
    expect(idle.port.posted.map((m) => m.message)).toEqual([{ stopped: true }]);
  });

  it("starts a new chunk when the channel count changes, keeps at most 8 and waits out an empty input", () => {
    const p = new Capture();
    p.process([quantum(1, 128, 0)]);
    expect(p.process([[]])).toBe(true);
    expect(p.process([])).toBe(true);
    p.process([quantum(2, 128, 128)]);
    p.process([quantum(10, 128, 256)]);
    p.port.onmessage!({ data: { stop: true } });
    expect(chunks(p).map((c) => [c.length, c[0].length, c[0][0]])).toEqual([
      [1, 128, 0],
      [2, 128, 128],
      [8, 128, 256],
    ]);
    expect(chunks(p)[2][7][0]).toBe(256 + 7000);
  });
});
