import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/** Runs sox (or soxi) and fails with its own message when it does. */
export function sox(args: string[], tool = "sox"): string {
  const run = spawnSync(tool, args, { encoding: "utf8" });
  if (run.error) throw new Error(`${tool} could not run: ${run.error.message}`);
  if (run.status !== 0) throw new Error(`${tool} ${args.join(" ")} failed: ${run.stderr}`);
  return run.stdout + run.stderr;
}

/** What sox itself decodes from a file, as interleaved 32-bit floats (no dither). */
export function soxFloats(path: string): Float32Array {
  const raw = execFileSync("sox", ["-D", path, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-"], {
    maxBuffer: 1 << 30,
  });
  const copy = new Uint8Array(raw.length);
  copy.set(raw);
  return new Float32Array(copy.buffer);
}

export function tempFolder(prefix: string): { path: string; file: (name: string) => string; remove: () => void } {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, file: (name) => join(path, name), remove: () => rmSync(path, { recursive: true, force: true }) };
}

export const readBytes = (path: string) => new Uint8Array(readFileSync(path));
