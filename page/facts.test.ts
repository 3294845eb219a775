import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

describe("shared facts", () => {
  it("the committed module is what the generator makes of facts.json", () => {
    const generator = fileURLToPath(new URL("./gen-facts.mjs", import.meta.url));
    expect(() => execFileSync(process.execPath, [generator, "--check"], { stdio: "pipe" })).not.toThrow();
  });
});
