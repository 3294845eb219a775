// Builds the page into dist/, doing only what a change asks for. The
// generators run first (each rewrites only an output whose bytes change);
// then the type checks and Vite run only when the page's files, or what was
// built from them, differ from the last build's; and Vite's output is copied
// into dist/ only where its bytes changed, so that the program that embeds
// dist/ is not rebuilt for an identical page. `--force` builds in any case.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "dist");
const cache = join(here, "node_modules", ".cache");
const stampFile = join(cache, "ovra-page-build.json");
const staging = join(cache, "ovra-page-dist");

/** The files under `root`, as sorted paths relative to it, leaving out the folders named in `skip`. */
export function filesUnder(root, skip = []) {
  const found = [];
  const walk = (relative) => {
    for (const entry of readdirSync(join(root, relative), { withFileTypes: true })) {
      const path = relative ? `${relative}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        if (!skip.includes(path)) walk(path);
      } else if (entry.isFile()) {
        found.push(path);
      }
    }
  };
  if (existsSync(root)) walk("");
  return found.sort();
}

/** One digest of the files' names and bytes. */
export function digest(root, names) {
  const hash = createHash("sha256");
  for (const name of names)
    hash
      .update(`${name}\0`)
      .update(readFileSync(join(root, name)))
      .update("\0");
  return hash.digest("hex");
}

/**
 * Makes `target` hold exactly the files of `source`: a file whose bytes are
 * the same is left as it is. Returns the paths written or removed.
 */
export function syncFolder(source, target) {
  const changed = [];
  const wanted = filesUnder(source);
  for (const name of wanted) {
    const from = join(source, name);
    const to = join(target, name);
    if (existsSync(to) && readFileSync(to).equals(readFileSync(from))) continue;
    mkdirSync(dirname(to), { recursive: true });
    copyFileSync(from, to);
    changed.push(name);
  }
  const keep = new Set(wanted);
  for (const name of filesUnder(target)) {
    if (keep.has(name)) continue;
    rmSync(join(target, name));
    changed.push(name);
  }
  return changed;
}

function run(command, args) {
  execFileSync(command, args, { cwd: here, stdio: "inherit" });
}

function main() {
  const bin = (name) => join(here, "node_modules", ".bin", name);
  run(process.execPath, ["gen-facts.mjs"]);
  run(process.execPath, ["gen-tools.mjs"]);
  const state = () => ({
    inputs: digest(here, filesUnder(here, ["node_modules", "dist"])),
    outputs: digest(dist, filesUnder(dist)),
  });
  const before = state();
  const last = existsSync(stampFile) ? JSON.parse(readFileSync(stampFile, "utf8")) : null;
  if (!process.argv.includes("--force") && last?.inputs === before.inputs && last?.outputs === before.outputs) {
    console.log("page: up to date");
    return;
  }
  // A build that stops half-way must not pass for a finished one.
  rmSync(stampFile, { force: true });
  run(bin("tsc"), ["-p", "tsconfig.json"]);
  run(bin("tsc"), ["-p", "tsconfig.engine.json"]);
  run(bin("vite"), ["build", "--outDir", staging, "--emptyOutDir", "--logLevel", "warn"]);
  const changed = syncFolder(staging, dist);
  console.log(
    changed.length === 0 ? "page: built, dist/ unchanged" : `page: built, ${changed.length} files of dist/ changed`,
  );
  mkdirSync(cache, { recursive: true });
  writeFileSync(stampFile, JSON.stringify(state()));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
