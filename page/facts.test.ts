import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { windowBackground } from "./facts";

describe("shared facts", () => {
  it("the committed module is what the generator makes of facts.json", () => {
    const generator = fileURLToPath(new URL("./gen-facts.mjs", import.meta.url));
    expect(() => execFileSync(process.execPath, [generator, "--check"], { stdio: "pipe" })).not.toThrow();
  });

  it("the window's first colour is the page's own background", () => {
    const css = readFileSync(fileURLToPath(new URL("./styles/editor.css", import.meta.url)), "utf8");
    expect(css).toMatch(/^body \{[^}]*background: var\(--bg-0\);/m);
    expect(css.match(/--bg-0:\s*([^;]+);/)?.[1]).toBe(windowBackground);
  });
});
