import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Player, sharedAudioContext } from "./player";
import { Sound } from "./sound";

// A stand-in audio context whose clock, state and failures the test sets.
class FakeSource {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  started = false;
  stopped = 0;
  connect() {}
  start() {
    if (fake.failStart) throw new Error("start refused");
    this.started = true;
  }
  stop() {
    this.stopped++;
    if (this.stopped > 1) throw new Error("already stopped");
  }
}
class FakeBuffer {
  data: Float32Array[];
  constructor(
    channels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.data = Array.from({ length: channels }, () => new Float32Array(length));
  }
  copyToChannel(source: Float32Array, channel: number) {
    this.data[channel].set(source);
  }
}
const fake = {
  state: "running" as "running" | "suspended",
  currentTime: 0,
  resume: async () => {
    fake.state = "running";
  },
  failStart: false,
  sources: [] as FakeSource[],
  gains: [] as { gain: { value: number } }[],
};
class FakeContext {
  get state() {
    return fake.state;
  }
  get currentTime() {
    return fake.currentTime;
  }
  destination = {};
  resume() {
    return fake.resume();
  }
  createGain() {
    const g = { gain: { value: 1 }, connect() {} };
    fake.gains.push(g);
    return g;
  }
  createBuffer(channels: number, length: number, rate: number) {
    if (rate < 3000)
      throw new DOMException(
        `The sample rate provided (${rate}) is outside the range [3000, 768000].`,
        "NotSupportedError",
      );
    return new FakeBuffer(channels, length, rate);
  }
  createBufferSource() {
    const s = new FakeSource();
    fake.sources.push(s);
    return s;
  }
}

beforeAll(() => vi.stubGlobal("AudioContext", FakeContext));
afterAll(() => vi.unstubAllGlobals());
beforeEach(() => {
  Object.assign(fake, {
    state: "running",
    currentTime: 0,
    failStart: false,
    sources: [],
    resume: async () => void (fake.state = "running"),
  });
});

const tone = (rate: number, frames: number) =>
  new Sound(rate, [Float32Array.from({ length: frames }, (_, i) => i + 1)]);

describe("Player", () => {
  it("plays a range from a copy, reports its position in the sound's own frames and ends once", async () => {
    const player = new Player();
    const ended = vi.fn();
    fake.currentTime = 10;
    expect(await player.play(tone(44100, 100), 90, 110, ended)).toBe(true);
    const [source] = fake.sources;
    expect(Array.from(source.buffer!.data[0])).toEqual([
      ...Array.from({ length: 10 }, (_, i) => 91 + i),
      ...new Array(10).fill(0),
    ]);
    expect([source.buffer!.sampleRate, player.playing, player.position]).toEqual([44100, true, 90]);
    fake.currentTime = 10 + 10 / 44100;
    expect(player.position).toBeCloseTo(100, 9);
    fake.currentTime = 20;
    expect(player.position).toBe(110);
    source.onended!();
    source.onended?.();
    expect([ended.mock.calls.length, player.playing, player.position]).toEqual([1, false, null]);
    expect(sharedAudioContext()).toBe(sharedAudioContext());
  });

  it("lets the latest play or stop win over a play still waiting for the context", async () => {
    const player = new Player();
    // Every pending resume settles when the context starts, as in a browser.
    let waiting: (() => void)[] = [];
    const resume = () => {
      fake.state = "running";
      for (const r of waiting) r();
      waiting = [];
    };
    fake.state = "suspended";
    fake.resume = () => new Promise<void>((r) => waiting.push(r));
    const first = player.play(tone(48000, 10), 0, 10);
    const second = player.play(tone(48000, 10), 0, 5);
    resume();
    expect([await first, await second]).toEqual([false, true]);
    expect(fake.sources).toHaveLength(1);

    fake.state = "suspended";
    const stopped = player.play(tone(48000, 10), 0, 10);
    player.stop();
    resume();
    expect(await stopped).toBe(false);
    expect(player.playing).toBe(false);
  });

  it("stops what plays on an empty range and never calls the end of a stopped or replaced range", async () => {
    const player = new Player();
    const ended = vi.fn();
    await player.play(tone(48000, 10), 0, 10, ended);
    expect(await player.play(tone(48000, 10), 4, 4)).toBe(false);
    expect([player.playing, fake.sources[0].stopped, fake.sources[0].onended]).toEqual([false, 1, null]);
    await player.play(tone(48000, 10), 0, 10, ended);
    const late = fake.sources[1].onended!;
    await player.play(tone(48000, 10), 0, 10, ended);
    late();
    expect([ended.mock.calls.length, player.playing]).toEqual([0, true]);
  });

  it("applies a volume set before the first play, and changes it at once while playing", async () => {
    const player = new Player();
    player.setVolume(0.64);
    await player.play(tone(48000, 10), 0, 10);
    const gain = fake.gains.at(-1)!;
    expect(gain.gain.value).toBe(0.64);
    player.setVolume(0.25);
    expect(gain.gain.value).toBe(0.25);
  });

  it("fails, and stays idle, when playback cannot start", async () => {
    const player = new Player({ resumeTimeoutMs: 20 });
    await expect(player.play(tone(1000, 10), 0, 10)).rejects.toThrow(
      /^Could not start playback: The sample rate provided \(1000\)/,
    );
    fake.failStart = true;
    await expect(player.play(tone(48000, 10), 0, 10)).rejects.toThrow("Could not start playback: start refused");
    expect([player.playing, player.position]).toEqual([false, null]);
    fake.failStart = false;
    fake.state = "suspended";
    fake.resume = () => new Promise(() => undefined);
    await expect(player.play(tone(48000, 10), 0, 10)).rejects.toThrow(
      "Could not start playback: the audio output did not start",
    );
    fake.resume = async () => {
      throw new DOMException("No audio device", "InvalidStateError");
    };
    await expect(player.play(tone(48000, 10), 0, 10)).rejects.toThrow("Could not start playback: No audio device");
    expect(player.playing).toBe(false);
  });
});
