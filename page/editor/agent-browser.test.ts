// The built page in Chromium: the automation entry point as an agent reaches
// it, and the agent dialog's browser edition.

import { beforeAll, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltEditor } from "./test-support/editor-fixture";
import { encodeProject } from "../engine/project";
import { Sound } from "../engine/sound";
import { bytesToBase64 } from "./base64";

const agentDir = join(__dirname, "..", "..", "agent");
const tools = JSON.parse(readFileSync(join(agentDir, "tools.json"), "utf8")) as { name: string; description: string }[];
const guide = readFileSync(join(agentDir, "AGENTS.md"), "utf8");

const editor = useBuiltEditor([], 120_000);
let context: BrowserContext;

beforeAll(async () => {
  context = await editor.chromium.context({ width: 1100, height: 760 });
});

const openEditor = (): Promise<Page> => editor.open(context, "__ovrasoundAutomation", false);

const call = (page: Page, name: string, args?: unknown) =>
  page.evaluate(([n, a]) => (window as unknown as { __ovrasoundAutomation: any }).__ovrasoundAutomation.call(n, a), [
    name,
    args,
  ] as const);

describe("automation in the browser", () => {
  it("refuses what is no command or no arguments, and answers the browser's FFmpeg note", async () => {
    const page = await openEditor();
    expect(await call(page, "toString", {})).toEqual({ ok: false, error: "Unknown command: toString" });
    expect(await call(page, "get_state", null)).toEqual({ ok: false, error: "Arguments must be an object" });
    const ffmpeg = await call(page, "ffmpeg_info", {});
    expect(ffmpeg).toMatchObject({ ok: true, value: { available: false, engine: "Web Audio OfflineAudioContext" } });
    await page.close();
  });

  it("a project's bytes are no sound to open", async () => {
    const page = await openEditor();
    const sound = new Sound(8000, [new Float32Array(800).fill(0.25)]);
    const project = bytesToBase64(
      encodeProject({ layers: [{ name: "Audio", enabled: true, sound }], activeIndex: 0, bitDepth: 16 }),
    );
    expect(await call(page, "open_sound", { name: "song.ovrs", base64: project })).toEqual({
      ok: false,
      error: "This file is not a sound OvraSound can read",
    });
    expect((await call(page, "get_state", {})).value.sounds.length).toBe(1);
    await page.close();
  });

  it("while the agent dialog is open an edit is refused and get_state still answers", async () => {
    const page = await openEditor();
    await call(page, "generate", { seconds: 0.5 });
    await page
      .getByRole("menuitem", { name: "Connect an AI agent…", includeHidden: true })
      .evaluate((item: HTMLElement) => item.click());
    await page.waitForSelector("#ai-dialog[open]");
    expect(await call(page, "effect", { action: "reverse" })).toEqual({
      ok: false,
      error: "Finish recording or close the open dialog before automating edits",
    });
    expect((await call(page, "get_state", {})).value.history.entries).toEqual(["New sound", "Generate tone"]);
    await page.keyboard.press("Escape");
    expect((await call(page, "effect", { action: "reverse" })).value.history.entries).toEqual([
      "New sound",
      "Generate tone",
      "Agent reverse",
    ]);
    await page.close();
  });
});

describe("the agent dialog in a browser", () => {
  it("shows the web note, the command-line lines, the catalogue and the guide, and calls no native command", async () => {
    const page = await openEditor();
    const requests: string[] = [];
    page.on("request", (request) => requests.push(request.url()));
    const open = () => page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.call("ai-help"));
    await open();
    await open(); // already open: nothing happens
    const shown = await page.evaluate(() => {
      const text = (id: string) => document.getElementById(id)?.textContent ?? null;
      const dialog = document.getElementById("ai-dialog") as HTMLDialogElement;
      return {
        dialogs: document.querySelectorAll("#ai-dialog").length,
        open: dialog.open,
        focused: document.activeElement?.textContent,
        webNote: !(document.getElementById("ai-web-note") as HTMLElement).hidden,
        desktop: !(document.getElementById("ai-desktop") as HTMLElement).hidden,
        cli: text("ai-cli"),
        cliName: document.getElementById("ai-cli")?.getAttribute("aria-label"),
        tools: [...document.querySelectorAll("#ai-tools li")].map((li) => li.textContent),
        guide: text("ai-guide"),
        guidePathShown: !(document.getElementById("ai-guide-path") as HTMLElement).hidden,
      };
    });
    expect(shown).toEqual({
      dialogs: 1,
      open: true,
      focused: "Close",
      webNote: true,
      desktop: false,
      cli: "ovra-cli -Help\novra-cli -Tool get_state",
      cliName: "Command-line client examples",
      tools: tools.map((tool) => `${tool.name} — ${tool.description}`),
      guide,
      guidePathShown: false,
    });
    expect(requests.filter((url) => url.includes("__cmd"))).toEqual([]);
    await page.close();
  });
});

describe("the agent dialog in the desktop program", () => {
  it("names a port other than the default in the command line, and follows a switch made elsewhere while open", async () => {
    const page = await openEditor();
    // The built dialog module, given the desktop program's commands as a stand-in that the test steers.
    await page.evaluate(async () => {
      const entry = document.querySelector<HTMLScriptElement>("script[type=module]")!.src;
      const chunk = /assets\/agent-dialog-[\w-]+\.js/.exec(await (await fetch(entry)).text())![0];
      // Written as text: the test runner would rewrite an import() in this function's source.
      const load = new Function("url", "return import(url)") as (url: string) => Promise<any>;
      const module = await load(new URL(`/${chunk}`, location.href).href);
      const state = { running: false, reads: 0 };
      const timers: (() => void)[] = [];
      const scope = {
        listen: (target: EventTarget, type: string, handler: EventListener) => target.addEventListener(type, handler),
        interval: (callback: () => void, ms: number) => {
          const id = setInterval(callback, ms);
          const stop = () => clearInterval(id);
          timers.push(stop);
          return stop;
        },
      };
      const invoke = async (name: string) => {
        if (name !== "automation_info") throw new Error(`unexpected ${name}`);
        state.reads += 1;
        return {
          exe_path: "/opt/ovrasound/bin/ovrasound",
          guide_path: null,
          http_error: null,
          http_running: state.running,
          http_url: "http://127.0.0.1:47900/mcp",
          stdio: false,
        };
      };
      (window as unknown as { __agent: unknown }).__agent = {
        state,
        open: () => module.showAIHelp({ invoke, isDesktop: () => true, scope }),
      };
    });
    const shown = () =>
      page.evaluate(() => ({
        status: document.getElementById("ai-status")!.textContent,
        checked: (document.getElementById("ai-http") as HTMLInputElement).checked,
        cli: document.getElementById("ai-cli")!.textContent,
      }));
    await page.evaluate(() => (window as any).__agent.open());
    expect(await shown()).toEqual({
      status: "Local access is off.",
      checked: false,
      cli: "ovra-cli -Help\novra-cli -Tool get_state -Port 47900",
    });
    // Another program switches local access on: the open dialog says so without being reopened.
    await page.evaluate(() => void ((window as any).__agent.state.running = true));
    await expect.poll(shown, { timeout: 5000 }).toMatchObject({ status: "Local access is on.", checked: true });
    // Closed, it reads nothing more.
    await page.keyboard.press("Escape");
    const reads = await page.evaluate(() => (window as any).__agent.state.reads);
    await page.waitForTimeout(2500);
    expect(await page.evaluate(() => (window as any).__agent.state.reads)).toBe(reads);
    await page.close();
  });
});
