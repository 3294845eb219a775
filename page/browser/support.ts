// Node side of the browser tests and the audio bench: builds the harness page
// with Vite, serves it on 127.0.0.1 and drives Debian's Chromium through
// playwright-core with fake media devices.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { build } from "vite";
import { chromiumFlags, chromiumPath } from "./chromium";

const harnessRoot = fileURLToPath(new URL("./harness/", import.meta.url));

/**
 * Builds the harness with the page's own build (the worklet becomes an asset of
 * its own); `root` is another copy of the harness folder, as a bench builds one
 * over an older engine.
 */
export async function buildHarness(outDir: string, root: string = harnessRoot): Promise<void> {
  await build({
    root,
    base: "./",
    configFile: false,
    logLevel: "warn",
    build: { outDir, emptyOutDir: true },
  });
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".wav": "audio/wav",
  ".mp3": "audio/mpeg",
  ".flac": "audio/flac",
  ".ogg": "audio/ogg",
  ".opus": "audio/ogg",
  ".m4a": "audio/mp4",
};

export interface Served {
  url: string;
  close(): Promise<void>;
}

/**
 * Serves the files under each mount (URL prefix → folder) on a loopback port;
 * a POST body goes to `receive` with its path.
 */
export async function serve(
  mounts: Record<string, string>,
  receive?: (path: string, body: string) => void,
): Promise<Served> {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    if (request.method === "POST" && receive) {
      let body = "";
      request.setEncoding("utf8");
      request.on("data", (piece: string) => (body += piece));
      request.on("end", () => {
        receive(path, body);
        response.writeHead(204).end();
      });
      return;
    }
    for (const [prefix, folder] of Object.entries(mounts)) {
      if (!path.startsWith(prefix)) continue;
      const root = resolve(folder);
      let file = resolve(root, normalize("." + path.slice(prefix.length - 1)));
      if (file !== root && !file.startsWith(root + "/")) break;
      try {
        if (statSync(file).isDirectory()) file = join(file, "index.html");
        const body = readFileSync(file);
        response.writeHead(200, {
          "content-type": types[extname(file)] ?? "application/octet-stream",
          "cache-control": "no-store",
        });
        response.end(body);
        return;
      } catch {
        break;
      }
    }
    response.writeHead(404).end();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no loopback port");
  return {
    url: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

/** One headless Chromium with a fresh profile; `captureFile` is what the fake microphone plays. */
export async function launchChromium(options: { captureFile?: string; extraArgs?: string[] } = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "ovra-chromium-"));
  const args = ["--headless", ...chromiumFlags, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"];
  if (options.captureFile) args.push(`--use-file-for-fake-audio-capture=${options.captureFile}`);
  args.push(...(options.extraArgs ?? []));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    close: async () => {
      await context.close().catch(() => undefined);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Runs a tool (ffmpeg, sox, cc) and fails with its own message when it does; resolves with its output. */
export function run(tool: string, args: string[]): Promise<string> {
  return new Promise((done, fail) => {
    const child = spawn(tool, args, { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    let errors = "";
    child.stdout.on("data", (piece) => (output += piece));
    child.stderr.on("data", (piece) => (errors += piece));
    child.on("error", (error) => fail(new Error(`${tool} could not run: ${error.message}`)));
    child.on("close", (code) =>
      code === 0 ? done(output) : fail(new Error(`${tool} ${args.join(" ")} failed: ${errors}`)),
    );
  });
}

/** Two-second 440 Hz tones in every compressed format the page opens, and WAV files. */
export async function makeFixtures(folder: string): Promise<void> {
  const tone = (rate: number) => [
    "-v",
    "error",
    "-y",
    "-f",
    "lavfi",
    "-i",
    `sine=frequency=440:sample_rate=${rate}:duration=2`,
    "-ac",
    "2",
  ];
  writeFileSync(
    join(folder, "noise.bin"),
    Uint8Array.from({ length: 4096 }, (_, i) => (i * 7919) & 255),
  );
  await Promise.all([
    run("ffmpeg", [...tone(48000), "-c:a", "libmp3lame", "-b:a", "192k", join(folder, "tone.mp3")]),
    run("ffmpeg", [...tone(44100), "-c:a", "flac", join(folder, "tone.flac")]),
    run("ffmpeg", [...tone(44100), "-c:a", "libvorbis", join(folder, "tone.ogg")]),
    run("ffmpeg", [...tone(48000), "-c:a", "libopus", join(folder, "tone.opus")]),
    run("ffmpeg", [...tone(44100), "-c:a", "aac", join(folder, "tone.m4a")]),
    run("sox", [
      "-D",
      "-n",
      "-r",
      "22050",
      "-c",
      "1",
      "-b",
      "24",
      join(folder, "tone24.wav"),
      "synth",
      "2",
      "sine",
      "440",
      "vol",
      "0.5",
    ]),
    run("sox", [
      "-D",
      "-n",
      "-r",
      "44100",
      "-c",
      "10",
      "-b",
      "16",
      join(folder, "ten.wav"),
      "synth",
      "1",
      "sine",
      "440",
      "vol",
      "0.5",
    ]),
  ]);
}

/** Compiles the WebKitGTK runner (webkit-runner.c) to `path`. */
export async function buildWebkitRunner(path: string): Promise<void> {
  const source = fileURLToPath(new URL("./webkit-runner.c", import.meta.url));
  const flags = (await run("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1"])).split(/\s+/).filter(Boolean);
  await run("cc", ["-O1", "-Wall", "-Wextra", source, "-o", path, ...flags]);
}

export function tempFolder(prefix: string): string {
  return mkdtempSync(join(tmpdir(), prefix));
}
