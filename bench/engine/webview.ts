// The engine's WAV jobs inside WebKitGTK, the desktop program's web view, on
// the bench's file: each job's median time in the page beside sox doing the same
// job as a whole process (from sox.txt, measured in the same run).
// Usage (from bench/engine/run): vite-node webview.ts <work folder> [label harness-folder]...
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  buildHarness,
  buildWebkitRunner,
  serve,
} from "../../page/browser/support";

const [work, ...builds] = process.argv.slice(2);
const runs = Number(process.env.RUNS ?? 3);
const goals: Record<string, number> = {
  decode: 1,
  encode16: 1.5,
  encode24: 1.5,
  normalize: 1.5,
  analysis: 1.5,
};

/** Runs in the page: the median time in seconds of each job. */
async function jobs(repeat: number): Promise<void> {
  const { decodeWav, encodeWav, effects, analyzeSound } = window.ovra;
  const file = new Uint8Array(
    await (await fetch("/files/in.wav")).arrayBuffer(),
  );
  const out: Record<string, number | string> = {};
  const median = async (job: () => unknown) => {
    const times: number[] = [];
    for (let i = 0; i < repeat; i++) {
      // a pause lets the collector take the last run's garbage
      await new Promise((done) => setTimeout(done, 300));
      const t0 = performance.now();
      job();
      times.push((performance.now() - t0) / 1000);
    }
    return times.sort((a, b) => a - b)[(repeat - 1) >> 1];
  };
  try {
    out.decode = await median(() => decodeWav(file));
    const sound = decodeWav(file).sound;
    out.encode16 = await median(() => encodeWav(sound, 16));
    out.encode24 = await median(() => encodeWav(sound, 24));
    out.normalize = await median(() =>
      encodeWav(
        sound.process(0, sound.length, (c) => effects.normalize(c, { db: -1 })),
        24,
      ),
    );
    out.analysis = await median(() => analyzeSound(sound, { bins: 2000 }));
  } catch (error) {
    out.failed = String(error);
  }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
  document.title = "done";
}

async function inWebView(
  label: string,
  harness: string | undefined,
): Promise<Record<string, number>> {
  const page = join(work, `webview-${label}`);
  mkdirSync(page, { recursive: true });
  await buildHarness(page, harness);
  const index = readFileSync(join(page, "index.html"), "utf8");
  writeFileSync(
    join(page, "jobs.html"),
    index.replace(
      "</body>",
      `<script type="module">(${jobs.toString()})(${runs});</script></body>`,
    ),
  );
  let report: Record<string, number> = {};
  const served = await serve({ "/files/": work, "/": page }, (path, body) => {
    if (path === "/report") report = JSON.parse(body) as Record<string, number>;
  });
  try {
    const home = join(work, "home");
    mkdirSync(home, { recursive: true });
    const child = spawn(
      "xvfb-run",
      ["-a", join(work, "webkit-runner"), `${served.url}/jobs.html`, "900"],
      {
        env: { ...process.env, HOME: home, XDG_RUNTIME_DIR: home },
        stdio: ["ignore", "ignore", "inherit"],
      },
    );
    const code = await new Promise<number | null>((done) =>
      child.on("exit", done),
    );
    if (code !== 0) throw new Error(`the WebKitGTK runner ended with ${code}`);
  } finally {
    await served.close();
  }
  if ("failed" in report) throw new Error(`${label}: ${report.failed}`);
  return report;
}

await buildWebkitRunner(join(work, "webkit-runner"));
const sox = Object.fromEntries(
  readFileSync(join(work, "sox.txt"), "utf8")
    .trim()
    .split("\n")
    .map((line) => line.split(" "))
    .map(([job, s]) => [job, Number(s)]),
);
const labels = ["ours", ...builds.filter((_, i) => i % 2 === 0)];
const results: Record<string, Record<string, number>> = {};
results.ours = await inWebView("ours", undefined);
for (let i = 0; i < builds.length; i += 2)
  results[builds[i]] = await inWebView(builds[i], builds[i + 1]);

console.log(
  `web view (WebKitGTK under Xvfb), median of ${runs} runs in the page, beside sox as a whole process`,
);
const head = labels.flatMap((l) => [`${l}_s`, `${l}_ratio`]);
console.log(
  [
    "job".padEnd(10),
    ...head.map((h) => h.padStart(12)),
    "sox_s".padStart(8),
    "goal".padStart(8),
  ].join(" "),
);
for (const job of Object.keys(goals)) {
  const cells = labels.flatMap((l) => [
    results[l][job].toFixed(3),
    (results[l][job] / sox[job]).toFixed(2),
  ]);
  console.log(
    [
      job.padEnd(10),
      ...cells.map((c) => c.padStart(12)),
      sox[job].toFixed(3).padStart(8),
      `<= ${goals[job].toFixed(1)}`.padStart(8),
    ].join(" "),
  );
}
