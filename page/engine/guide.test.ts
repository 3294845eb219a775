// The agent guide quotes the engine's defaults; keep them the same numbers.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { defaultThreshold, maxAnalysisBins } from "./analysis";

const guide = readFileSync(new URL("../../agent/AGENTS.md", import.meta.url), "utf8");

describe("agent guide numbers", () => {
  it.each([
    [`\`threshold\` sets what counts as near full scale (default ${defaultThreshold})`],
    [`\`bins\` from 0 to ${maxAnalysisBins}`],
    [`\`threshold\` (default ${defaultThreshold})`],
  ])("states %s", (fact) => {
    expect(guide).toContain(fact);
  });
});
