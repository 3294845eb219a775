// Runs the page's audio engine inside the real program: the embedded capture
// worklet, decoding files read through the file service, and the desktop
// resampler through FFmpeg. One PASS/FAIL line per check goes to the program's
// output through a test command; every check is bounded in time, so a hang is
// a failure with its name rather than a silent stall.
import { invokeNamed as invoke, isDesktop } from "../../page/shim";
// The editor's own choice of decoder rules and resampler for the program.
import {
  decodeAudio,
  resampleBandLimited,
  unreadableSound,
} from "../../page/editor/audio";
import { Player, sharedAudioContext } from "../../page/engine/player";
import {
  Recorder,
  captureWorkletUrl,
  listAudioInputs,
  recordingErrorText,
} from "../../page/engine/recorder";
import { Sound } from "../../page/engine/sound";
import { frequency } from "../../page/browser/tone";

interface Setup {
  scenario: string;
  folder: string;
}

function log(text: string, ok: boolean): void {
  const line = document.createElement("div");
  line.textContent = text;
  line.style.color = ok ? "#1a7f37" : "#cf222e";
  document.getElementById("log")?.append(line);
}

function bounded<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise<never>((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`${what} did not finish within ${ms} ms`)),
        ms,
      );
    }),
  ]);
}

function text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function check(
  name: string,
  ms: number,
  job: () => Promise<string | void>,
): Promise<void> {
  let ok = true;
  let detail = "";
  try {
    detail = (await bounded(job(), ms, name)) ?? "";
  } catch (error) {
    ok = false;
    detail = text(error);
  }
  log(`${ok ? "ok" : "FAIL"} ${name} ${detail}`, ok);
  await invoke("audio_test_report", { name, ok, detail });
}

function expect(condition: boolean, what: string): void {
  if (!condition) throw new Error(what);
}

/** Frequency of a clean tone, away from both ends. */
function frequencyInside(x: Float32Array, rate: number): number {
  const edge = Math.floor(x.length / 10);
  return frequency(x, rate, edge, x.length - edge);
}

function sine(rate: number, frames: number, hz: number): Float32Array {
  const x = new Float32Array(frames);
  for (let i = 0; i < frames; i++)
    x[i] = 0.5 * Math.sin((2 * Math.PI * hz * i) / rate);
  return x;
}

async function readFile(folder: string, name: string): Promise<Uint8Array> {
  return new Uint8Array(
    await invoke<ArrayBuffer>("read_sound_file", { path: `${folder}/${name}` }),
  );
}

const knownRefusals = [
  "No audio input device was found. Connect a microphone or choose another input.",
  "This input is unavailable. Choose another device and try again.",
  "Microphone access was refused. Allow Ovra Sound to use your audio input in the browser or Windows privacy settings.",
  "Could not record: the audio context did not start",
];

async function workletChecks(): Promise<void> {
  await check("worklet loads from the embedded files", 15_000, async () => {
    const url = new URL(captureWorkletUrl, location.href);
    expect(
      location.href.startsWith("ovra://localhost/"),
      `the page is at ${location.href}`,
    );
    expect(
      url.href.startsWith("ovra://localhost/assets/") &&
        url.pathname.endsWith(".js"),
      `the worklet is at ${url.href}`,
    );
    const context = new AudioContext();
    try {
      await context.audioWorklet.addModule(captureWorkletUrl);
      new AudioWorkletNode(context, "ovra-capture", {
        numberOfOutputs: 1,
        outputChannelCount: [1],
      });
      let unknown = "";
      try {
        new AudioWorkletNode(context, "ovra-not-registered");
      } catch (error) {
        unknown = text(error);
      }
      expect(unknown !== "", "a processor name nobody registered was accepted");
      return url.href;
    } finally {
      await context.close().catch(() => undefined);
    }
  });
  await check(
    "device list answers",
    10_000,
    async () => `${(await listAudioInputs()).length} inputs`,
  );
  await check("recording with no device ends in words", 20_000, async () => {
    const recorder = new Recorder(undefined, {
      resumeTimeoutMs: 3000,
      stopTimeoutMs: 1000,
    });
    let started: Awaited<ReturnType<Recorder["start"]>>;
    try {
      started = await recorder.start();
    } catch (error) {
      const shown = recordingErrorText(error);
      expect(
        knownRefusals.includes(shown) || shown.startsWith("Could not record: "),
        `shown as ${shown}`,
      );
      return shown;
    }
    // A null device may still give a stream: it must then stop and deliver.
    recorder.stop();
    const sound = await started.sound;
    return `started; stopped with ${sound.length} frames${recorder.warning ? `, ${recorder.warning}` : ""}`;
  });
}

// Agents start playback without any user gesture, so the window must let audio start on its own.
async function playbackChecks(): Promise<void> {
  await check(
    "playback starts without a gesture and its position advances",
    15_000,
    async () => {
      const player = new Player({ resumeTimeoutMs: 3000 });
      // Longer than the check's bound: on a loaded machine the page may be
      // starved for seconds, and a sound that ended would read as no position.
      const sound = new Sound(48000, [sine(48000, 48000 * 20, 440)]);
      try {
        expect(
          await player.play(sound, 0, sound.length),
          "nothing was started",
        );
        const first = player.position ?? -1;
        let later = first;
        while (later <= first && player.playing) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          later = player.position ?? -1;
        }
        expect(
          later > first && later > 0,
          `the position went from ${first} to ${later}`,
        );
        return `${sharedAudioContext().state}, at frame ${Math.round(later)}`;
      } finally {
        player.stop();
      }
    },
  );
}

async function decodeChecks(folder: string): Promise<void> {
  await check(
    "WAV read by the file service decodes itself",
    15_000,
    async () => {
      const { sound, bitDepth, wav } = await decodeAudio(
        await readFile(folder, "tone24.wav"),
      );
      const hz = frequencyInside(sound.channels[0], sound.sampleRate);
      expect(wav && bitDepth === 24, `wav ${wav}, bit depth ${bitDepth}`);
      expect(
        sound.sampleRate === 22050 &&
          sound.channelCount === 1 &&
          sound.length === 44100,
        `${sound.sampleRate} Hz, ${sound.channelCount} channels, ${sound.length} frames`,
      );
      expect(Math.abs(hz - 440) < 0.5, `tone at ${hz} Hz`);
      return `${hz.toFixed(2)} Hz`;
    },
  );
  for (const name of ["tone.flac", "tone.mp3"]) {
    await check(`${name} decodes through the web view`, 30_000, async () => {
      const { sound, bitDepth, wav } = await decodeAudio(
        await readFile(folder, name),
      );
      const rate = sharedAudioContext().sampleRate;
      const hz = frequencyInside(sound.channels[0], sound.sampleRate);
      expect(!wav && bitDepth === 16, `wav ${wav}, bit depth ${bitDepth}`);
      expect(
        sound.sampleRate === rate && sound.channelCount === 2,
        `${sound.sampleRate} Hz (context ${rate}), ${sound.channelCount} channels`,
      );
      // MP3 keeps its encoder's padding here, some 40 ms.
      expect(Math.abs(sound.duration - 2) < 0.06, `${sound.duration} s`);
      expect(Math.abs(hz - 440) < 1, `tone at ${hz} Hz`);
      return `${sound.duration.toFixed(3)} s at ${rate} Hz, ${hz.toFixed(2)} Hz`;
    });
  }
  await check("long FLAC decodes as it does whole", 60_000, async () => {
    const bytes = await readFile(folder, "noise.flac");
    const context = sharedAudioContext();
    const reference = await context.decodeAudioData(bytes.slice().buffer);
    const { sound } = await decodeAudio(bytes);
    expect(
      sound.length === reference.length &&
        sound.channelCount === reference.numberOfChannels,
      `${sound.length} frames of ${sound.channelCount} channels, whole ${reference.length} of ${reference.numberOfChannels}`,
    );
    for (let c = 0; c < sound.channelCount; c++) {
      const a = sound.channels[c];
      const b = reference.getChannelData(c);
      for (let i = 0; i < a.length; i++)
        if (a[i] !== b[i])
          throw new Error(`channel ${c} differs at frame ${i}`);
    }
    return `${sound.length} frames at ${sound.sampleRate} Hz`;
  });
  await check(
    "ten-channel WAV is refused in words, and the page lives on",
    15_000,
    async () => {
      const bytes = await readFile(folder, "ten.wav");
      const copy = bytes.slice();
      const refusal = await decodeAudio(bytes).then(
        () => "decoded",
        (error: unknown) => text(error),
      );
      expect(refusal === unreadableSound, `got ${refusal}`);
      expect(
        copy.every((b, i) => bytes[i] === b),
        "the bytes were changed",
      );
      return refusal;
    },
  );
  await check("random bytes are refused in words", 15_000, async () => {
    const refusal = await decodeAudio(
      new Uint8Array(4096).map((_, i) => (i * 7919) & 255),
    ).then(
      () => "decoded",
      (e: unknown) => text(e),
    );
    expect(refusal === unreadableSound, `got ${refusal}`);
  });
}

async function resampleChecks(): Promise<void> {
  expect(isDesktop(), "the page does not see the desktop program");
  const cases: [string, number, number][] = [
    // name, seconds of stereo 48 kHz, target rate; the long one is 38 MB of floats
    ["short", 1, 44100],
    ["above 16 MiB", 100, 44100],
  ];
  for (const [name, seconds, rate] of cases) {
    await check(`resample ${name} through FFmpeg`, 60_000, async () => {
      const frames = 48000 * seconds;
      const source = new Sound(48000, [
        sine(48000, frames, 440),
        sine(48000, frames, 1000),
      ]);
      const out = await resampleBandLimited(source, rate);
      const hz = out.channels.map((channel) =>
        frequencyInside(channel, out.sampleRate),
      );
      expect(
        out.sampleRate === rate && out.channelCount === 2,
        `${out.sampleRate} Hz, ${out.channelCount} channels`,
      );
      expect(out.length === Math.round(seconds * rate), `${out.length} frames`);
      expect(
        Math.abs(hz[0] - 440) < 0.2 && Math.abs(hz[1] - 1000) < 0.2,
        `tones at ${hz.join(", ")} Hz`,
      );
      return `${out.length} frames, ${hz.map((f) => f.toFixed(2)).join(" / ")} Hz`;
    });
  }
}

async function main(): Promise<void> {
  const setup = await invoke<Setup>("audio_test_setup");
  if (setup.scenario === "no-ffmpeg") {
    await check(
      "resample without FFmpeg fails with its text",
      30_000,
      async () => {
        const refusal = await resampleBandLimited(
          new Sound(48000, [sine(48000, 4800, 440)]),
          44100,
        ).then(
          () => "resampled",
          (error: unknown) => text(error),
        );
        expect(
          refusal.startsWith("FFmpeg is missing. Place an LGPL build in "),
          `got ${refusal}`,
        );
        return refusal;
      },
    );
  } else {
    await workletChecks();
    await playbackChecks();
    await decodeChecks(setup.folder);
    await resampleChecks().catch((error) =>
      check("resample", 1000, () => Promise.reject(error)),
    );
  }
  document.getElementById("state")!.textContent = "done";
  await invoke("audio_test_done");
}

main().catch((error) => {
  log(`FAIL ${text(error)}`, false);
  void invoke("audio_test_report", {
    name: "page",
    ok: false,
    detail: text(error),
  }).finally(() => invoke("audio_test_done"));
});
