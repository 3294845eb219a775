import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { digest, filesUnder, syncFolder } from "./build.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const folders: string[] = [];
afterEach(() => {
  for (const folder of folders.splice(0)) rmSync(folder, { recursive: true, force: true });
});

function folder(files: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), "page-build-"));
  folders.push(root);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), text);
  }
  return root;
}

const longAgo = new Date("2001-01-01T00:00:00Z");
const modified = (path: string) => statSync(path).mtime.getTime();

describe("the page build", () => {
  it("copies into dist only what changed and removes what is gone, leaving the same bytes untouched", () => {
    const built = folder({ "index.html": "<p>", "assets/index-2.js": "two", "assets/index.css": "b{}" });
    const dist = folder({ "index.html": "<p>", "assets/index-1.js": "one", "assets/index.css": "a{}" });
    utimesSync(join(dist, "index.html"), longAgo, longAgo);
    expect(syncFolder(built, dist)).toEqual(["assets/index-2.js", "assets/index.css", "assets/index-1.js"]);
    expect(filesUnder(dist)).toEqual(["assets/index-2.js", "assets/index.css", "index.html"]);
    expect(readFileSync(join(dist, "assets/index.css"), "utf8")).toBe("b{}");
    expect(modified(join(dist, "index.html"))).toBe(longAgo.getTime());
    expect(syncFolder(built, dist)).toEqual([]);
  });

  it("tells a file's bytes and its name apart, and leaves out the folders it is told to", () => {
    const a = folder({ "x.ts": "1", "node_modules/m.js": "m" });
    const sameBytes = folder({ "x.ts": "1", "node_modules/m.js": "other" });
    const renamed = folder({ "y.ts": "1" });
    const changed = folder({ "x.ts": "2" });
    const of = (root: string) => digest(root, filesUnder(root, ["node_modules"]));
    expect(of(sameBytes)).toBe(of(a));
    expect(of(renamed)).not.toBe(of(a));
    expect(of(changed)).not.toBe(of(a));
  });

  it("the generators leave an output that holds their bytes already as it is", () => {
    const outputs = ["facts.ts", "tool-table.ts", "../agent/tools.json"].map((name) => join(here, name));
    const before = outputs.map((output) => statSync(output));
    try {
      for (const output of outputs) utimesSync(output, longAgo, longAgo);
      execFileSync(process.execPath, [join(here, "gen-facts.mjs")], { stdio: "pipe" });
      execFileSync(process.execPath, [join(here, "gen-tools.mjs")], { stdio: "pipe" });
      expect(outputs.map(modified)).toEqual(outputs.map(() => longAgo.getTime()));
    } finally {
      outputs.forEach((output, i) => utimesSync(output, before[i].atime, before[i].mtime));
    }
  });
});
