import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { Player, pieceSeconds, sharedAudioContext } from "./player";
import { Sound } from "./sound";

// A stand-in audio context whose clock, state and failures the test sets.
class FakeSource {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  started = false;
  startAt: number | undefined;
  stopAt: number | undefined;
  stopped = 0;
  connect() {}
  start(when?: number) {
    if (fake.failStart) throw new Error("start refused");
    this.started = true;
    this.startAt = when;
  }
  stop(when?: number) {
    if (this.stopped === 0) this.stopAt = when;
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
  copyToChannel(source: Float32Array, channel: number, offset = 0) {
    this.data[channel].set(source, offset);
  }
}
const fake = {
  state: "running" as "running" | "suspended",
  currentTime: 0,
  sampleRate: undefined as number | undefined,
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
  get sampleRate() {
    return fake.sampleRate;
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
    sampleRate: undefined,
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

  describe("a long range", () => {
    /** Ends the sources, oldest first, that the clock has passed. */
    const endPassed = (rate: number) => {
      for (const source of fake.sources)
        if (source.onended && (source.stopAt ?? source.startAt! + source.buffer!.length / rate) <= fake.currentTime)
          source.onended();
    };

    it.each([
      ["at the context's rate", 8_000, 8_000],
      ["converted to the context's rate", 8_000, 11_025],
    ])("plays %s as pieces copied ahead of the playhead that join up to the range", async (_, rate, contextRate) => {
      vi.useFakeTimers();
      try {
        fake.sampleRate = contextRate;
        fake.currentTime = 3;
        const player = new Player();
        const ended = vi.fn();
        // The range runs past the sound's end: the rest is silence.
        const from = 1001;
        const to = rate * 40 + 5;
        expect(await player.play(tone(rate, rate * 39 + 17), from, to, ended)).toBe(true);
        const first = fake.sources.length;
        expect(first).toBeGreaterThan(1);
        expect(first * pieceSeconds).toBeLessThan(15);
        expect([player.playing, player.position]).toEqual([true, from]);
        while (fake.currentTime < 50) {
          fake.currentTime += 0.5;
          endPassed(contextRate);
          vi.advanceTimersByTime(500);
          expect(fake.sources.at(-1)!.startAt! - fake.currentTime).toBeLessThan(12);
        }
        expect(ended).toHaveBeenCalledTimes(1);
        expect(player.playing).toBe(false);

        // Each piece starts on a whole frame of the context where the one before ends, and the
        // pieces hold the range; converted ones hold the next piece's first frame as well.
        const starts = fake.sources.map((s) => s.startAt! * contextRate);
        expect(starts[0]).toBe(Math.ceil((3 + 0.02) * contextRate));
        let frame = from;
        const played: number[] = [];
        const sound = rate * 39 + 17;
        fake.sources.forEach((source, k) => {
          const data = Array.from(source.buffer!.data[0]);
          const last = k === fake.sources.length - 1;
          const frames = last || rate === contextRate ? data.length : data.length - 1;
          expect(starts[k]).toBeCloseTo(starts[0] + ((frame - from) * contextRate) / rate, 6);
          if (!last && rate !== contextRate) {
            expect(source.stopAt! * contextRate).toBeCloseTo(starts[k + 1], 6);
            expect(data.at(-1)).toBe(frame + frames + 1);
          }
          for (let i = 0; i < frames; i++) played.push(data[i]);
          frame += frames;
        });
        expect(played.length).toBe(to - from);
        expect(played.findIndex((v, i) => v !== (from + i < sound ? from + i + 1 : 0))).toBe(-1);
      } finally {
        vi.useRealTimers();
      }
    });

    it.each([
      ["at the context's rate", 8_000, 8_000],
      ["converted to the context's rate", 8_000, 11_025],
    ])(
      "loops %s without a gap until asked to stop, then ends after the pass that plays",
      async (_, rate, contextRate) => {
        vi.useFakeTimers();
        try {
          fake.sampleRate = contextRate;
          fake.currentTime = 3;
          const player = new Player();
          const ended = vi.fn();
          let looping = true;
          const again = vi.fn(() => looping);
          const from = 1001;
          const to = from + rate * 3 + 7;
          const sound = tone(rate, rate * 10);
          expect(await player.play(sound, from, to, ended, again)).toBe(true);
          // Context frames where each piece starts and ends; a pass begins with the piece holding `from`.
          const span = (s: FakeSource) => {
            const start = s.startAt! * contextRate;
            const frames = s.stopAt === undefined ? (s.buffer!.length * contextRate) / rate : null;
            return {
              start,
              end: frames === null ? s.stopAt! * contextRate : start + frames,
              first: s.buffer!.data[0][0],
            };
          };
          const passes = () => {
            const all = fake.sources.filter((s) => s.stopped === 0 || s.stopAt !== undefined).map(span);
            const found: { start: number; end: number }[] = [];
            for (const piece of all) {
              if (piece.first === from + 1) found.push({ start: piece.start, end: piece.end });
              else found[found.length - 1].end = piece.end;
            }
            return found;
          };
          const step = async (seconds: number) => {
            fake.currentTime += seconds;
            endPassed(contextRate);
            vi.advanceTimersByTime(seconds * 1000);
          };
          while (passes().length < 3 && fake.currentTime < 30) await step(0.25);
          expect(passes().length).toBe(3);
          const [first, second] = passes();
          // The second pass starts on the frame where the first ends.
          expect(Number.isInteger(Math.round(second.start * 1e6) / 1e6)).toBe(true);
          expect(second.start).toBeCloseTo(Math.round(first.end), 6);
          expect(Math.abs(second.start - first.end)).toBeLessThanOrEqual(0.5);
          expect(first.start).toBe(Math.ceil((3 + 0.02) * contextRate));

          // The playhead follows each pass from its start.
          while (fake.currentTime * contextRate < second.start + contextRate / 2) await step(0.25);
          const intoSecond = fake.currentTime - second.start / contextRate;
          expect(player.position).toBeCloseTo(from + intoSecond * rate, 6);

          // A no while the next pass is still ahead: it is dropped unheard, and the range ends after this pass.
          const made = fake.sources.length;
          looping = false;
          player.reconsider();
          const dropped = fake.sources.filter((s) => s.onended === null && s.startAt! * contextRate >= second.end - 1);
          expect(dropped.length).toBeGreaterThan(0);
          expect(dropped.every((s) => s.stopped > 0)).toBe(true);
          while (fake.currentTime * contextRate < second.end + contextRate) await step(0.25);
          expect([ended.mock.calls.length, player.playing, player.position]).toEqual([1, false, null]);
          expect(fake.sources.length).toBe(made);
        } finally {
          vi.useRealTimers();
        }
      },
    );

    it("stops every piece at once and copies no more once stopped", async () => {
      vi.useFakeTimers();
      try {
        fake.sampleRate = 48_000;
        const player = new Player();
        const ended = vi.fn();
        await player.play(tone(48_000, 48_000 * 60), 0, 48_000 * 60, ended);
        const made = fake.sources.length;
        player.stop();
        expect(fake.sources.every((s) => s.stopped === 1 && s.onended === null)).toBe(true);
        fake.currentTime = 30;
        vi.advanceTimersByTime(30_000);
        expect([fake.sources.length, ended.mock.calls.length, player.playing]).toEqual([made, 0, false]);
      } finally {
        vi.useRealTimers();
      }
    });

    it("plays a range of a few seconds as one buffer started at once", async () => {
      fake.sampleRate = 48_000;
      const player = new Player();
      await player.play(tone(48_000, 48_000 * pieceSeconds), 0, 48_000 * pieceSeconds);
      expect(fake.sources.map((s) => [s.buffer!.length, s.startAt])).toEqual([[48_000 * pieceSeconds, undefined]]);
    });
  });
});
