// The audio engine in WebKitGTK, the desktop program's web view, under Xvfb
// with ALSA routed to its null device: these machines have no sound card, so
// there is no input to record from and output goes nowhere. The page runs one
// probe and posts what it saw; the cases below read that report.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildHarness, buildWebkitRunner, makeFixtures, serve, tempFolder } from "./support";

type Report = Record<string, unknown>;
let work: string;
let report: Report = {};
let runnerLog = "";

/** Runs in the page: every step's value, or its failure's text. */
async function probe(): Promise<void> {
  const {
    Player,
    Recorder,
    Sound,
    captureWorkletUrl,
    decodeAudio,
    listAudioInputs,
    recordingErrorText,
    resampleBandLimited,
    sharedAudioContext,
    tools,
  } = window.ovra;
  const out: Record<string, unknown> = {};
  const step = async (name: string, job: () => Promise<unknown>) => {
    try {
      out[name] = await job();
    } catch (error) {
      out[name] = { failed: error instanceof Error ? `${error.name}: ${error.message}` : String(error) };
    }
  };
  const bytes = async (name: string) => new Uint8Array(await (await fetch(`/fixtures/${name}`)).arrayBuffer());
  for (const name of ["tone.mp3", "tone.flac", "tone.ogg", "tone.opus", "tone.m4a", "tone24.wav"]) {
    await step(name, async () => {
      const { sound, bitDepth, wav } = await decodeAudio(await bytes(name));
      return {
        wav,
        bitDepth,
        rate: sound.sampleRate,
        contextRate: sharedAudioContext().sampleRate,
        channels: sound.channelCount,
        seconds: sound.duration,
        hz: tools.frequency(sound.channels[0], sound.sampleRate, 4000, sound.length - 4000),
      };
    });
  }
  await step("noise", () =>
    decodeAudio(new Uint8Array(4096).fill(7)).then(
      () => "decoded",
      (e: Error) => e.message,
    ),
  );
  // Files that hold no sound, each bounded in time: this decoder never
  // answers no bytes at all, and then no later decode of the same context.
  const ended = (job: Promise<unknown>) =>
    Promise.race([
      job.then(
        () => "decoded",
        (e: Error) => e.message,
      ),
      new Promise((done) => setTimeout(() => done("no answer"), 10_000)),
    ]);
  // A WAV header cut after 30 bytes, inside its format chunk.
  const cut = Uint8Array.from(
    "RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1",
    (c) => c.charCodeAt(0),
  );
  await step("no sound", async () => {
    const out: unknown[] = [];
    for (const given of [new Uint8Array(0), cut, new Uint8Array(0)]) out.push(await ended(decodeAudio(given)));
    out.push(await ended(decodeAudio(await bytes("tone.mp3"))));
    return out;
  });
  await step("worklet", async () => {
    const context = new AudioContext();
    try {
      await context.audioWorklet.addModule(captureWorkletUrl);
      new AudioWorkletNode(context, "ovra-capture");
      return "loaded";
    } finally {
      await context.close();
    }
  });
  await step("inputs", async () => (await listAudioInputs()).length);
  await step("record", async () => {
    try {
      await new Recorder(undefined, { resumeTimeoutMs: 5000 }).start();
      return "started";
    } catch (error) {
      return recordingErrorText(error);
    }
  });
  await step("play", async () => {
    const player = new Player();
    const started = await player.play(new Sound(44100, [new Float32Array(44100 * 5)]), 0, 44100 * 5);
    const first = player.position;
    for (let i = 0; i < 250 && player.position === first; i++) await new Promise((done) => setTimeout(done, 20));
    const later = player.position;
    player.stop();
    return { started, advanced: later! > first! };
  });
  await step("loop", async () => {
    // The starts the player gives the output, in the output's own frames.
    const rate = sharedAudioContext().sampleRate;
    const pieces: { start: number; end: number }[] = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, when = 0) {
      const buffer = this.buffer!;
      pieces.push({ start: when * rate, end: when * rate + (buffer.length * rate) / buffer.sampleRate });
      return start.call(this, when);
    };
    try {
      const player = new Player();
      let passes = 0;
      const sound = new Sound(44100, [new Float32Array(44100 * 4)]);
      await player.play(sound, 1000, 1000 + 44100 * 3, undefined, () => ++passes < 3);
      // The second pass has begun once the playhead goes back.
      let last = player.position!;
      let wrapped = false;
      for (let i = 0; i < 400 && !wrapped; i++) {
        await new Promise((done) => setTimeout(done, 20));
        const now = player.position!;
        wrapped = now < last;
        last = now;
      }
      player.stop();
      // A pass is two pieces; the third starts the second pass.
      return { wrapped, gap: Math.round(pieces[2].start) - Math.round(pieces[1].end) };
    } finally {
      AudioBufferSourceNode.prototype.start = start;
    }
  });
  await step("resample", async () => {
    const tone = await resampleBandLimited(new Sound(48000, [tools.sine(48000, 48000, [15000, 0.5])]), 22050);
    return { length: tone.length, alias: tools.level(tone.channels[0], 22050, 7050, 2000, tone.length - 2000) };
  });
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
  document.title = "done";
}

beforeAll(async () => {
  work = tempFolder("ovra-audio-webkit-");
  const fixtures = join(work, "fixtures");
  const page = join(work, "page");
  const home = join(work, "home");
  mkdirSync(fixtures);
  mkdirSync(home);
  writeFileSync(join(home, ".asoundrc"), "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
  const runner = join(work, "webkit-runner");
  await Promise.all([makeFixtures(fixtures), buildWebkitRunner(runner), buildHarness(page)]);
  const index = readFileSync(join(page, "index.html"), "utf8");
  writeFileSync(
    join(page, "probe.html"),
    index.replace("</body>", `<script type="module">(${probe.toString()})();</script></body>`),
  );
  const served = await serve({ "/fixtures/": fixtures, "/": page }, (path, body) => {
    if (path === "/report") report = JSON.parse(body) as Report;
  });
  try {
    const child = spawn("xvfb-run", ["-a", runner, `${served.url}/probe.html`, "60"], {
      env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: home },
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.on("data", (piece) => (runnerLog += piece));
    child.stderr.on("data", (piece) => (runnerLog += piece));
    const code = await new Promise<number | null>((done) => child.on("exit", done));
    if (code !== 0) throw new Error(`the WebKitGTK runner ended with ${code}:\n${runnerLog}`);
  } finally {
    await served.close();
  }
}, 90_000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("the audio engine in WebKitGTK", () => {
  it.each(["tone.mp3", "tone.flac", "tone.ogg", "tone.opus", "tone.m4a"])(
    "decodes %s with the installed GStreamer plug-ins",
    (name) => {
      const got = report[name] as Record<string, number | boolean>;
      expect(got).toMatchObject({ wav: false, bitDepth: 16, rate: got.contextRate, channels: 2 });
      // The MP3 decoder here keeps the encoder's padding, some 40 ms.
      expect(Math.abs((got.seconds as number) - 2)).toBeLessThan(0.06);
      expect(got.hz).toBeCloseTo(440, 1);
    },
  );

  it("reads WAV itself and refuses what it cannot read", () => {
    expect(report["tone24.wav"]).toMatchObject({ wav: true, bitDepth: 24, rate: 22050, channels: 1, seconds: 2 });
    expect(report.noise).toBe("This file is not a sound OvraSound can read");
  });

  it("refuses empty and cut-short files at once, and decodes the next file", () => {
    const unreadable = "This file is not a sound OvraSound can read";
    expect(report["no sound"]).toEqual([unreadable, unreadable, unreadable, "decoded"]);
  });

  it("loads the capture worklet from the built page", () => {
    expect(report.worklet).toBe("loaded");
  });

  it("reports a missing input device in words, not as a crash", () => {
    expect(report.inputs).toBe(0);
    expect([
      "No audio input device was found. Connect a microphone or choose another input.",
      "This input is unavailable. Choose another device and try again.",
    ]).toContain(report.record);
  });

  it("plays to the null device once sound may start without a gesture", () => {
    expect(report.play).toEqual({ started: true, advanced: true });
  });

  it("loops a long range with each pass starting on the frame where the one before ends", () => {
    expect(report.loop).toEqual({ wrapped: true, gap: 0 });
  });

  it("resamples band-limited through its decoder", () => {
    const got = report.resample as { length: number; alias: number };
    expect(got.length).toBe(22050);
    expect(got.alias).toBeLessThan(-60);
  });
});
