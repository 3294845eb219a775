// The audio engine in a real browser: Debian's Chromium, headless, with a fake
// microphone that plays a known stereo tone. One launch serves every case.
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { flacPieceBytes } from "../engine/decode";
import {
  buildHarness,
  launchChromium,
  makeFixtures,
  run,
  serve,
  tempFolder,
  type Browser,
  type Served,
} from "./support";

let work: string;
let built: string;
let served: Served;
let browser: Browser;

beforeAll(async () => {
  work = tempFolder("ovra-audio-browser-");
  built = join(work, "page");
  const fixtures = join(work, "fixtures");
  mkdirSync(fixtures);
  // The fake microphone: 440 Hz on the left, 660 Hz on the right, looped.
  const capture = join(fixtures, "capture.wav");
  await Promise.all([
    makeFixtures(fixtures),
    run("sox", [
      "-D",
      "-n",
      "-r",
      "48000",
      "-c",
      "2",
      "-b",
      "16",
      capture,
      "synth",
      "10",
      "sine",
      "440",
      "sine",
      "660",
      "vol",
      "0.5",
    ]),
    // Noise compresses badly: about 6 MB, long enough to be decoded in pieces.
    run("sox", [
      "-D",
      "-R",
      "-n",
      "-r",
      "44100",
      "-c",
      "2",
      "-b",
      "16",
      join(fixtures, "noise.flac"),
      "synth",
      "60",
      "whitenoise",
    ]),
    buildHarness(built),
  ]);
  served = await serve({ "/fixtures/": fixtures, "/": built });
  browser = await launchChromium({ captureFile: capture });
  await browser.page.goto(`${served.url}/`);
  await browser.page.waitForFunction(() => document.title === "ready");
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

const page = () => browser.page;

describe("the built page", () => {
  it("carries the capture worklet as an asset of its own, found relative to the page", async () => {
    const assets = readdirSync(join(built, "assets"));
    expect(assets.filter((name) => /^capture-worklet-[\w-]+\.js$/.test(name))).toHaveLength(1);
    const url = await page().evaluate(() => window.ovra.captureWorkletUrl);
    expect(url).toMatch(new RegExp(`^${served.url}/assets/capture-worklet-[\\w-]+\\.js$`));
  });
});

describe("decodeAudio in Chromium", () => {
  it.each([
    ["tone.mp3", 2],
    ["tone.flac", 2],
    ["tone.ogg", 2],
    ["tone.opus", 2],
    ["tone.m4a", 2],
    ["ten.wav", 8],
  ])("decodes %s through the web view at the context's rate", async (file, channels) => {
    const got = await page().evaluate(async (name) => {
      const { decodeAudio, sharedAudioContext, tools } = window.ovra;
      const bytes = new Uint8Array(await (await fetch(`/fixtures/${name}`)).arrayBuffer());
      const { sound, bitDepth, wav } = await decodeAudio(bytes);
      return {
        wav,
        bitDepth,
        rate: sound.sampleRate,
        contextRate: sharedAudioContext().sampleRate,
        channels: sound.channelCount,
        seconds: sound.duration,
        hz: tools.frequency(sound.channels[0], sound.sampleRate, 4000, sound.length - 4000),
      };
    }, file);
    expect(got).toMatchObject({ wav: false, bitDepth: 16, rate: got.contextRate, channels });
    expect(got.seconds).toBeCloseTo(file === "ten.wav" ? 1 : 2, 2);
    expect(got.hz).toBeCloseTo(440, 1);
  });

  // A wrong length in the header makes the pieces disagree with it: the file
  // then goes to the decoder whole.
  it.each([
    ["in pieces, exactly as in one", false],
    ["whole when its header's length is wrong", true],
  ])("decodes a long FLAC file %s", async (_name, wrongLength) => {
    const got = await page().evaluate(async (patch) => {
      const { decodeAudio, sharedAudioContext } = window.ovra;
      const context = sharedAudioContext();
      const file = new Uint8Array(await (await fetch("/fixtures/noise.flac")).arrayBuffer());
      const reference = await context.decodeAudioData(file.slice().buffer);
      const bytes = file.slice();
      if (patch) bytes[8 + 17] ^= 1; // the lowest bits of the stream information's total
      // Each file is decoded in a context of its own.
      const decoding = OfflineAudioContext.prototype;
      const decode = decoding.decodeAudioData;
      let calls = 0;
      decoding.decodeAudioData = function (this: OfflineAudioContext, data: ArrayBuffer) {
        calls++;
        return decode.call(this, data);
      } as typeof decode;
      let sound;
      try {
        sound = (await decodeAudio(bytes)).sound;
      } finally {
        decoding.decodeAudioData = decode;
      }
      let equal = sound.length === reference.length && sound.channelCount === reference.numberOfChannels;
      for (let c = 0; equal && c < sound.channelCount; c++) {
        const a = sound.channels[c];
        const b = reference.getChannelData(c);
        for (let i = 0; i < a.length; i++)
          if (a[i] !== b[i]) {
            equal = false;
            break;
          }
      }
      return { equal, calls, rate: sound.sampleRate, contextRate: context.sampleRate, size: file.length };
    }, wrongLength);
    const pieces = Math.min(4, Math.floor(got.size / flacPieceBytes));
    expect(pieces).toBeGreaterThan(1);
    expect(got.equal).toBe(true);
    expect(got.rate).toBe(got.contextRate);
    // The file is at 44.1 kHz: only a context at that rate takes it in pieces.
    if (got.contextRate === 44100) expect(got.calls).toBe(wrongLength ? pieces + 1 : pieces);
  });

  it("reads WAV itself at the file's own rate, and refuses what nobody can read", async () => {
    const got = await page().evaluate(async () => {
      const { decodeAudio } = window.ovra;
      const wav = await decodeAudio(new Uint8Array(await (await fetch("/fixtures/tone24.wav")).arrayBuffer()));
      const noise = new Uint8Array(await (await fetch("/fixtures/noise.bin")).arrayBuffer());
      const copy = noise.slice();
      const refusal = await decodeAudio(noise).then(
        () => "decoded",
        (e: Error) => e.message,
      );
      return {
        wav: [wav.wav, wav.bitDepth, wav.sound.sampleRate, wav.sound.length],
        refusal,
        intact: copy.every((b, i) => noise[i] === b),
      };
    });
    expect(got).toEqual({
      wav: [true, 24, 22050, 44100],
      refusal: "This file is not a sound OvraSound can read",
      intact: true,
    });
  });
});

describe("resampleBandLimited in Chromium", () => {
  it("gives the expected lengths, keeps channels and returns a sound at its own rate unchanged", async () => {
    const got = await page().evaluate(async () => {
      const { Sound, resampleBandLimited } = window.ovra;
      const second = new Sound(44100, [new Float32Array(44100), new Float32Array(44100)]);
      const half = await resampleBandLimited(second, 22050);
      const three = await resampleBandLimited(new Sound(44100, [Float32Array.from([0.5, 0.5, 0.5])]), 8000);
      const same = await resampleBandLimited(second, 44100);
      const empty = await resampleBandLimited(Sound.empty(48000, 1), 44100).then(
        () => "resampled",
        () => "failed",
      );
      return {
        half: [half.sampleRate, half.channelCount, half.length],
        three: three.length,
        same: same === second,
        empty,
      };
    });
    expect(got).toEqual({ half: [22050, 2, 22050], three: 1, same: true, empty: "failed" });
  });

  it("keeps a tone's frequency, level and timing, channel by channel", async () => {
    const got = await page().evaluate(async () => {
      const { Sound, resampleBandLimited, tools } = window.ovra;
      const n = 48000;
      const out = await resampleBandLimited(
        new Sound(48000, [tools.sine(48000, n, [1000, 0.5]), tools.sine(48000, n, [3000, 0.5])]),
        44100,
      );
      const ideal = tools.sine(44100, out.length, [1000, 0.5]);
      let error = 0;
      for (let i = 2000; i < out.length - 2000; i++) error = Math.max(error, Math.abs(out.channels[0][i] - ideal[i]));
      return {
        hz: [
          tools.frequency(out.channels[0], 44100, 2000, 42000),
          tools.frequency(out.channels[1], 44100, 2000, 42000),
        ],
        db: tools.level(out.channels[0], 44100, 1000, 2000, 42000),
        error,
      };
    });
    expect(got.hz[0]).toBeCloseTo(1000, 2);
    expect(got.hz[1]).toBeCloseTo(3000, 2);
    expect(got.db).toBeCloseTo(-6.02, 1);
    expect(got.error).toBeLessThan(1e-3);
  });

  it.each([
    [48000, 44100],
    [22050, 8000],
  ])("joins the pieces of a long sound exactly (%i → %i Hz)", async (from, to) => {
    const got = await page().evaluate(
      async ([a, b]) => {
        const { Sound, resampleBandLimited, resampleOffline } = window.ovra;
        let seed = 1;
        const noise = () =>
          Float32Array.from(
            { length: (1 << 21) + 12345 },
            () => ((seed = (seed * 16807) % 2147483647) / 2147483647 - 0.5) * 0.5,
          );
        const input = [noise(), noise()];
        const out = (await resampleBandLimited(new Sound(a, input), b)).channels;
        // The whole sound in one piece, as the reference.
        const whole = await resampleOffline(new Sound(a, input), b, Infinity);
        let worst = 0;
        out.forEach((channel, c) => {
          const reference = whole.channels[c];
          for (let i = 0; i < channel.length; i++) worst = Math.max(worst, Math.abs(channel[i] - reference[i]));
        });
        return { length: out[0].length, expected: Math.round((input[0].length * b) / a), worst };
      },
      [from, to],
    );
    expect(got.length).toBe(got.expected);
    expect(got.worst).toBeLessThan(1e-5);
  });

  // Played at a foreign rate, a buffer is only interpolated: these tones come
  // back at -9 and -13 dB; the web view's decoder alone leaves about -50 dB.
  // sox's default converter leaves -154 dBFS of the 23 kHz tone.
  it.each([
    [15000, 48000, 22050, -150],
    [23000, 48000, 44100, -154],
    [7000, 44100, 8000, -150],
  ])("suppresses a %i Hz tone above the new Nyquist (%i → %i Hz) below %i dBFS", async (hz, from, to, bound) => {
    const alias = await page().evaluate(
      async ([f, a, b]) => {
        const { Sound, resampleBandLimited, tools } = window.ovra;
        const out = await resampleBandLimited(new Sound(a, [tools.sine(a, a, [f, 0.5])]), b);
        return tools.level(out.channels[0], b, b - f, 2000, out.length - 2000);
      },
      [hz, from, to],
    );
    expect(alias).toBeLessThan(bound);
  });

  it("is the resampler clip preparation uses", async () => {
    const got = await page().evaluate(async () => {
      const { Sound, prepareClip, resampleBandLimited, tools } = window.ovra;
      const tone = tools.sine(48000, 96000, [440, 0.5]);
      const { sound, recipe } = await prepareClip(
        new Sound(48000, [tone, tone]),
        { sample_rate: 44100 },
        resampleBandLimited,
      );
      return {
        shape: [sound.sampleRate, sound.channelCount, sound.length],
        hz: tools.frequency(sound.channels[0], 44100, 4000, 80000),
        rate: recipe.sample_rate,
      };
    });
    expect(got.shape).toEqual([44100, 1, 88200]);
    expect(got.hz).toBeCloseTo(440, 2);
    expect(got.rate).toBe(44100);
  });
});

describe("Recorder with the fake capture device", () => {
  it("lists the fake inputs", async () => {
    const inputs = await page().evaluate(async () =>
      (await window.ovra.listAudioInputs()).map((d) => [d.kind, d.label]),
    );
    expect(inputs.length).toBeGreaterThan(0);
    expect(inputs.every(([kind, label]) => kind === "audioinput" && label !== "")).toBe(true);
  });

  it("records two seconds of the tone through the worklet and releases the input", async () => {
    const got = await page().evaluate(async () => {
      const { Recorder, tools } = window.ovra;
      const streams: MediaStream[] = [];
      const media = navigator.mediaDevices;
      const open = media.getUserMedia.bind(media);
      media.getUserMedia = async (constraints) => {
        const stream = await open(constraints);
        streams.push(stream);
        return stream;
      };
      try {
        const sizes: number[] = [];
        const rates = new Set<number>();
        const recorder = new Recorder((chunk, rate) => {
          sizes.push(chunk[0].length);
          rates.add(rate);
        });
        const { sound: pending } = await recorder.start();
        const context = recorder.context!;
        const t0 = performance.now();
        await new Promise((done) => setTimeout(done, 2000));
        recorder.stop();
        const elapsed = (performance.now() - t0) / 1000;
        const sound = await pending;
        // The input and the context are let go once the take is in: poll until they are.
        const released = () => streams.every((s) => s.getTracks().every((t) => t.readyState === "ended"));
        for (let i = 0; i < 250 && !(released() && context.state === "closed"); i++)
          await new Promise((done) => setTimeout(done, 20));
        const rate = sound.sampleRate;
        // Block by block, so that a buffer the busy fake device dropped or
        // repeated spoils one block and not the whole measure.
        const median = (values: number[]) => values.sort((a, b) => a - b)[values.length >> 1];
        const blocks = (x: Float32Array, measure: (block: Float32Array) => number) => {
          const values: number[] = [];
          for (let at = rate / 4; at + 4096 <= x.length; at += 4096) values.push(measure(x.subarray(at, at + 4096)));
          return median(values);
        };
        const hz = (x: Float32Array) => blocks(x, (block) => tools.frequency(block, rate));
        const rms = (x: Float32Array) =>
          blocks(x, (block) => Math.sqrt(block.reduce((sum, v) => sum + v * v, 0) / block.length));
        return {
          rate,
          contextRate: context.sampleRate,
          rates: [...rates],
          channels: sound.channelCount,
          seconds: sound.duration,
          sizes: [...new Set(sizes.slice(0, -1))],
          last: sizes.at(-1)!,
          frames: sizes.reduce((a, b) => a + b, 0),
          length: sound.length,
          hz: sound.channels.map(hz),
          rms: sound.channels.map(rms),
          elapsed,
          duration: recorder.duration,
          warning: recorder.warning,
          released: released(),
          contextState: context.state,
        };
      } finally {
        media.getUserMedia = open;
      }
    });
    expect(got).toMatchObject({
      channels: 2,
      warning: "",
      released: true,
      contextState: "closed",
      rate: got.contextRate,
      rates: [got.contextRate],
    });
    expect(Math.abs(got.seconds - got.elapsed)).toBeLessThan(0.5);
    expect([got.frames, got.duration]).toEqual([got.length, got.seconds]);
    expect(got.sizes).toEqual([4096]);
    expect(got.last).toBeLessThanOrEqual(4096);
    // The fake device runs on a clock of its own, a little off the context's.
    expect(Math.abs(got.hz[0] / 440 - 1)).toBeLessThan(0.02);
    expect(Math.abs(got.hz[1] / 660 - 1)).toBeLessThan(0.02);
    for (const rms of got.rms) expect(rms).toBeCloseTo(0.5 / Math.SQRT2, 1);
  });

  it("gives an empty sound and an ended input when stopped before the input opened", async () => {
    const got = await page().evaluate(async () => {
      const { Recorder } = window.ovra;
      const media = navigator.mediaDevices;
      const open = media.getUserMedia.bind(media);
      let stream: MediaStream | null = null;
      media.getUserMedia = async (constraints) => (stream = await open(constraints));
      try {
        const recorder = new Recorder();
        const starting = recorder.start();
        recorder.stop();
        const sound = await (await starting).sound;
        return {
          length: sound.length,
          ended: (stream as MediaStream | null)?.getTracks().every((t) => t.readyState === "ended"),
        };
      } finally {
        media.getUserMedia = open;
      }
    });
    expect(got).toEqual({ length: 0, ended: true });
  });
});

describe("Player in Chromium", () => {
  it("plays a range, advancing its position at the sound's own rate, and ends once", async () => {
    const got = await page().evaluate(async () => {
      const { Player, Sound, tools } = window.ovra;
      const player = new Player();
      const sound = new Sound(22050, [tools.sine(22050, 22050 * 3, [440, 0.1])]);
      const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));
      const started = await player.play(sound, 1000, 22050 * 3);
      const first = player.position!;
      const t0 = performance.now();
      await wait(400);
      const second = player.position!;
      const rate = ((second - first) * 1000) / (performance.now() - t0);
      player.stop();
      const afterStop = [player.playing, player.position];

      let ends = 0;
      const short = await player.play(sound, 0, 2205, () => ends++);
      for (let i = 0; i < 250 && (ends === 0 || player.playing); i++) await wait(20);
      return { started, first, rate, afterStop, short, ends, after: [player.playing, player.position] };
    });
    expect(got.started).toBe(true);
    expect(got.first).toBeGreaterThanOrEqual(1000);
    expect(got.first).toBeLessThan(1000 + 2205);
    expect(got.rate / 22050).toBeGreaterThan(0.8);
    expect(got.rate / 22050).toBeLessThan(1.2);
    expect(got.afterStop).toEqual([false, null]);
    expect([got.short, got.ends, got.after]).toEqual([true, 1, [false, null]]);
  });

  it("lets the later of two plays win while the context resumes, and fails on what it cannot play", async () => {
    const got = await page().evaluate(async () => {
      const { Player, Sound, sharedAudioContext } = window.ovra;
      const player = new Player();
      const sound = new Sound(44100, [new Float32Array(44100)]);
      await sharedAudioContext().suspend();
      const both = await Promise.all([player.play(sound, 0, 44100), player.play(sound, 0, 44100)]);
      const playing = player.playing;
      player.stop();
      const failure = await player.play(new Sound(1000, [new Float32Array(10)]), 0, 10).then(
        () => "played",
        (e: Error) => e.message,
      );
      return { both, playing, failure, idle: player.playing };
    });
    expect(got.both).toEqual([false, true]);
    expect(got.playing).toBe(true);
    expect(got.failure).toMatch(/^Could not start playback: .*sample rate/);
    expect(got.idle).toBe(false);
  });
});
