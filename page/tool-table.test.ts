import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  catalogueText,
  effectProblems,
  guideProblems,
  readEffectTable,
  tableProblems,
  type EffectEntry,
  type TableTool,
} from "./gen-tools.mjs";
import { effectTable } from "./engine/effect-table";

const agentFile = (name: string) => fileURLToPath(new URL(`../agent/${name}`, import.meta.url));
const table = JSON.parse(readFileSync(agentFile("tool-table.json"), "utf8")) as TableTool[];
const guide = readFileSync(agentFile("AGENTS.md"), "utf8");

describe("the tool table", () => {
  it("the committed catalogue and page module are what the generator makes of it", () => {
    const generator = fileURLToPath(new URL("./gen-tools.mjs", import.meta.url));
    expect(() => execFileSync(process.execPath, [generator, "--check"], { stdio: "pipe" })).not.toThrow();
    expect(catalogueText(table)).toBe(readFileSync(agentFile("tools.json"), "utf8"));
  });

  it("the guide's command reference agrees with it", () => {
    expect(guideProblems(guide, table)).toEqual([]);
  });

  const row = (name: string) => guide.split("\r\n").find((line) => line.startsWith(`| \`${name}\` |`))!;
  it.each([
    ["a row left out", guide.replace(row("view") + "\r\n", ""), "the guide lists the tools"],
    [
      "two rows swapped",
      guide.replace(row("view"), "@").replace(row("edit"), row("view")).replace("@", row("edit")),
      "the guide lists the tools",
    ],
    [
      "an argument left out",
      guide.replace(row("new_sound"), row("new_sound").replace("`channels`", "channels")),
      "does not name channels",
    ],
    [
      "a required mark lost",
      guide.replace(row("channels"), row("channels").replace(" (required)", "")),
      "marks count optional",
    ],
    [
      "an argument it does not take",
      guide.replace(row("view"), row("view").replace("or out", "or `zoom`")),
      "names zoom",
    ],
  ])("finds %s", (_case, changed, text) => {
    expect(guideProblems(changed, table).join("\n")).toContain(text);
  });

  const newSound = table.find((tool) => tool.name === "new_sound")!;
  const highRate = { type: "integer", minimum: 8000, maximum: 96000 };
  it.each([
    ["a page tool that names a page command", { ...table[1], pageCommand: "x" }, "only a native handler"],
    ["a tool that runs nowhere", { ...table[1], runs: "browser" }, "runs neither"],
    ["a tool without a handler", { ...table[0], handler: undefined }, "names no handler"],
    ["a name twice", table[2], "is in the table twice"],
    [
      "a sample rate bound of its own",
      { ...newSound, name: "other", inputSchema: { ...newSound.inputSchema, properties: { sample_rate: highRate } } },
      "other: sample_rate must run from minSampleRate to maxSampleRate",
    ],
  ])("refuses %s", (_case, entry, text) => {
    expect(tableProblems([...table, entry]).join("\n")).toContain(text);
  });
});

describe("the effect table", () => {
  it("is what the generator reads, and the effect tool and the guide agree with it", () => {
    expect(readEffectTable()).toEqual(effectTable);
    expect(effectProblems(table, guide)).toEqual([]);
  });

  const effectTool = table.find((tool) => tool.name === "effect")!;
  const withEffect = (properties: Record<string, unknown>) =>
    table.map((tool) =>
      tool === effectTool
        ? {
            ...tool,
            inputSchema: { ...tool.inputSchema, properties: { ...tool.inputSchema.properties, ...properties } },
          }
        : tool,
    );
  const names = effectTable.map((entry) => entry.name);
  const echo = { name: "echo", action: "echo", label: "Echo", progress: "Echoing\u2026" };
  it.each<[string, TableTool[], string, EffectEntry[], string[]]>([
    [
      "a tool without an effect",
      withEffect({ action: { type: "string", enum: names.slice(1) } }),
      guide,
      [...effectTable],
      ["the effect tool offers normalize"],
    ],
    [
      "a tool whose db is narrower",
      withEffect({ db: { type: "number", minimum: -60, maximum: 0 } }),
      guide,
      [...effectTable],
      ["the effect tool's db must run from -60 to 60"],
    ],
    [
      "a guide row in another order",
      table,
      guide.replace("fadeIn, fadeOut", "fadeOut, fadeIn"),
      [...effectTable],
      ["the guide's effect row lists amplify, normalize, fadeOut, fadeIn"],
    ],
    [
      "a new effect only in the engine",
      table,
      guide,
      [...effectTable, echo],
      ["the effect tool offers", "the guide's effect row lists"],
    ],
  ])("finds %s", (_case, tools, text, effects, starts) => {
    const found = effectProblems(tools, text, effects);
    expect(found).toHaveLength(starts.length);
    starts.forEach((start, i) => expect(found[i]).toContain(start));
  });
});
