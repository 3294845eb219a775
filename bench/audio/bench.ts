// The page's audio engine in headless Chromium against ffmpeg and sox on the
// same files: decoding, band-limited resampling and clip preparation.
// Usage (from bench/audio/run): vite-node bench.ts <work folder>
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import {
  buildHarness,
  launchChromium,
  serve,
} from "../../page/browser/support";

const work = process.argv[2];
const runs = Number(process.env.RUNS ?? 3);

/** Best wall time in seconds of `runs` runs of a command whose output is thrown away. */
function timeTool(tool: string, args: string[]): number {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const result = spawnSync(tool, args, {
      stdio: ["ignore", "ignore", "pipe"],
      maxBuffer: 1 << 20,
    });
    const t = Number(process.hrtime.bigint() - t0) / 1e9;
    if (result.status !== 0)
      throw new Error(`${tool} ${args.join(" ")} failed: ${result.stderr}`);
    best = Math.min(best, t);
  }
  return best;
}

const page = join(work, "page");
await buildHarness(page);
const served = await serve({ "/files/": work, "/": page });
// gc() between runs, so that one run's garbage is not the next one's cost.
const browser = await launchChromium({ extraArgs: ["--js-flags=--expose-gc"] });
try {
  await browser.page.goto(`${served.url}/`);
  await browser.page.waitForFunction(() => document.title === "ready");

  const ours = await browser.page.evaluate(async (repeat) => {
    const {
      Sound,
      decodeAudio,
      prepareClip,
      resampleBandLimited,
      sharedAudioContext,
      tools,
    } = window.ovra;
    const best = async (job: () => Promise<unknown>) => {
      let t = Infinity;
      for (let i = 0; i < repeat; i++) {
        (globalThis as unknown as { gc?: () => void }).gc?.();
        await new Promise((done) => setTimeout(done, 100));
        const t0 = performance.now();
        await job();
        t = Math.min(t, (performance.now() - t0) / 1000);
      }
      return t;
    };
    const bytes = async (name: string) =>
      new Uint8Array(await (await fetch(`/files/${name}`)).arrayBuffer());
    const out: Record<string, number | string> = {
      contextRate: sharedAudioContext().sampleRate,
    };
    for (const name of ["long.mp3", "long.flac"]) {
      const file = await bytes(name);
      let frames = 0;
      out[name] = await best(
        async () => (frames = (await decodeAudio(file)).sound.length),
      );
      out[`${name} frames`] = frames;
    }

    const frames = 48000 * 600;
    const source = new Sound(48000, [
      tools.sine(48000, frames, [440, 0.3], [5000, 0.2]),
      tools.sine(48000, frames, [1000, 0.3], [15000, 0.2]),
    ]);
    out.resample = await best(() => resampleBandLimited(source, 44100));
    const tone = new Sound(48000, [tools.sine(48000, 48000 * 2, [23000, 0.5])]);
    const aliased = await resampleBandLimited(tone, 44100);
    out.alias = tools.level(
      aliased.channels[0],
      44100,
      44100 - 23000,
      4000,
      aliased.length - 4000,
    );
    const sox = (await decodeAudio(await bytes("sox-alias.wav"))).sound;
    out.soxAlias = tools.level(
      sox.channels[0],
      44100,
      44100 - 23000,
      4000,
      sox.length - 4000,
    );
    // The top of the passband: what is left of a 20 kHz tone.
    const high = await resampleBandLimited(
      new Sound(48000, [tools.sine(48000, 48000 * 2, [20000, 0.5])]),
      44100,
    );
    out.pass = tools.level(
      high.channels[0],
      44100,
      20000,
      4000,
      high.length - 4000,
    );
    const soxHigh = (await decodeAudio(await bytes("sox-pass.wav"))).sound;
    out.soxPass = tools.level(
      soxHigh.channels[0],
      44100,
      20000,
      4000,
      soxHigh.length - 4000,
    );
    // For comparison only: a buffer played at the foreign rate through an offline context.
    const rendering = new OfflineAudioContext(1, 88200, 44100);
    const buffer = rendering.createBuffer(1, tone.length, 48000);
    buffer.copyToChannel(tone.channels[0] as Float32Array<ArrayBuffer>, 0);
    const node = rendering.createBufferSource();
    node.buffer = buffer;
    node.connect(rendering.destination);
    node.start(0);
    const rendered = (await rendering.startRendering()).getChannelData(0);
    out.renderingAlias = tools.level(
      rendered,
      44100,
      44100 - 23000,
      4000,
      rendered.length - 4000,
    );

    out.clip = await best(() =>
      prepareClip(source, { at: 300, secs: 30 }, resampleBandLimited),
    );
    out.clipResampled = await best(() =>
      prepareClip(
        source,
        { at: 300, secs: 30, sample_rate: 44100 },
        resampleBandLimited,
      ),
    );
    return out;
  }, runs);

  const theirs = {
    mp3: timeTool("ffmpeg", [
      "-v",
      "error",
      "-i",
      join(work, "long.mp3"),
      "-f",
      "f32le",
      "-",
    ]),
    flac: timeTool("ffmpeg", [
      "-v",
      "error",
      "-i",
      join(work, "long.flac"),
      "-f",
      "f32le",
      "-",
    ]),
    sox: timeTool("sox", [
      join(work, "in48.wav"),
      "-e",
      "floating-point",
      "-b",
      "32",
      "-t",
      "raw",
      "/dev/null",
      "rate",
      "44100",
    ]),
  };

  const n = (x: unknown) => Number(x);
  const row = (
    job: string,
    page: number,
    ref: number | null,
    refName: string,
    goal: string,
  ) => {
    const ratio = ref === null ? "" : (page / ref).toFixed(2);
    console.log(
      `${job.padEnd(30)} ${page.toFixed(3).padStart(8)} ${ref === null ? "".padStart(8) : ref.toFixed(3).padStart(8)} ${ratio.padStart(6)}  ${refName.padEnd(34)} ${goal}`,
    );
  };
  console.log(
    `Chromium output rate ${ours.contextRate} Hz; best of ${runs} runs; files are 10 minutes of stereo`,
  );
  console.log(
    `${"job".padEnd(30)} ${"page_s".padStart(8)} ${"ref_s".padStart(8)} ${"ratio".padStart(6)}  ${"reference".padEnd(34)} goal`,
  );
  row(
    "decode MP3",
    n(ours["long.mp3"]),
    theirs.mp3,
    "ffmpeg -i x.mp3 -f f32le -",
    "ratio <= 2",
  );
  row(
    "decode FLAC",
    n(ours["long.flac"]),
    theirs.flac,
    "ffmpeg -i x.flac -f f32le -",
    "ratio <= 2",
  );
  row(
    "resample 48 -> 44.1 kHz",
    n(ours.resample),
    theirs.sox,
    "sox in.wav ... rate 44100 (-h)",
    "ratio <= 2",
  );
  row("prepare 30 s clip, 48 kHz", n(ours.clip), null, "", "");
  row("prepare 30 s clip, 44.1 kHz", n(ours.clipResampled), null, "", "");
  console.log(
    `decoded frames: MP3 ${ours["long.mp3 frames"]}, FLAC ${ours["long.flac frames"]}`,
  );
  const db = (x: unknown) => `${n(x).toFixed(1)} dBFS`;
  console.log(
    `alias of a -6 dBFS 23 kHz tone at 21.1 kHz after 48 -> 44.1 kHz: page ${db(ours.alias)}, sox ${db(ours.soxAlias)}; ` +
      `a buffer rendered at the foreign rate (not used) ${db(ours.renderingAlias)}`,
  );
  console.log(
    `a -6 dBFS 20 kHz tone after 48 -> 44.1 kHz: page ${db(ours.pass)}, sox ${db(ours.soxPass)}`,
  );
} finally {
  await browser.close();
  await served.close();
}
