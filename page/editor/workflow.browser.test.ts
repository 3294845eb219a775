// The built page in Chromium: files dropped on the window, and the Recent
// list kept in the browser's own IndexedDB.

import { describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltEditor } from "./test-support/editor-fixture";

const editor = useBuiltEditor();

/** A 16-bit mono WAV of a quiet ramp, built in the page. */
const wavScript = `window.__wav = (frames) => {
  const bytes = new Uint8Array(44 + frames * 2);
  const v = new DataView(bytes.buffer);
  const text = (at, s) => { for (let i = 0; i < 4; i++) bytes[at + i] = s.charCodeAt(i); };
  text(0, "RIFF"); v.setUint32(4, 36 + frames * 2, true); text(8, "WAVE"); text(12, "fmt ");
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, 44100, true);
  v.setUint32(28, 88200, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, "data"); v.setUint32(40, frames * 2, true);
  for (let i = 0; i < frames; i++) v.setInt16(44 + i * 2, (i % 200) * 10, true);
  return bytes;
};`;

/** A fresh profile each time, so no test sees another's recent files. */
async function openEditor(): Promise<{ page: Page; context: BrowserContext }> {
  const context = await editor.chromium.context({ width: 1000, height: 640 });
  await context.addInitScript(wavScript);
  return { page: await editor.open(context, "__ovrasound", false), context };
}

/** Drags files over the stage and drops them; each file is [name, type, WAV frames or text]. */
function drop(page: Page, files: [string, string, number | string][]) {
  return page.evaluate(async (files) => {
    const transfer = new DataTransfer();
    for (const [name, type, content] of files) {
      const bytes = typeof content === "number" ? (window as any).__wav(content) : new TextEncoder().encode(content);
      transfer.items.add(new File([bytes], name, { type }));
    }
    const stage = document.getElementById("stage") as HTMLElement;
    stage.dispatchEvent(new DragEvent("dragenter", { bubbles: true, cancelable: true, dataTransfer: transfer }));
    const over = new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: transfer });
    stage.dispatchEvent(over);
    const marked = stage.classList.contains("drop-target");
    const dropped = new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer });
    stage.dispatchEvent(dropped);
    return {
      marked,
      prevented: over.defaultPrevented && dropped.defaultPrevented,
      after: stage.classList.contains("drop-target"),
    };
  }, files);
}

const tabs = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __ovrasound: any }).__ovrasound.documents.map((d: any) => [d.name, d.handle]),
  );
const status = (page: Page) => page.locator("#status-msg").textContent();

describe("dropping files", () => {
  it("a WAV and a text file dropped together open only the WAV, without a handle", async () => {
    const { page, context } = await openEditor();
    const result = await drop(page, [
      ["take.wav", "audio/wav", 4410],
      ["notes.txt", "text/plain", "not a sound"],
    ]);
    expect(result).toEqual({ marked: true, prevented: true, after: false });
    await page.waitForFunction(() => (window as unknown as { __ovrasound: any }).__ovrasound.documents.length === 2);
    expect(await tabs(page)).toEqual([
      ["", null],
      ["take", null],
    ]);
    // The tab appears before the status line settles.
    await expect.poll(() => status(page)).toBe("Opened take.wav");
    await context.close();
  });

  it("a drop of only a text file opens nothing and says what can be dropped", async () => {
    const { page, context } = await openEditor();
    await drop(page, [["notes.txt", "text/plain", "not a sound"]]);
    await expect.poll(() => status(page)).toBe("Drop an Ovra Sound project or an audio file to open it");
    expect(await tabs(page)).toEqual([["", null]]);
    await context.close();
  });

  it("a file that cannot be opened says so in the danger colour, as an alert; a success after it looks like one", async () => {
    const { page, context } = await openEditor();
    const look = () =>
      page.locator("#status-msg").evaluate((el) => {
        const root = getComputedStyle(document.documentElement);
        const paint = (variable: string) => {
          const probe = document.createElement("span");
          probe.style.color = root.getPropertyValue(variable);
          document.body.append(probe);
          const color = getComputedStyle(probe).color;
          probe.remove();
          return color;
        };
        const color = getComputedStyle(el).color;
        return {
          text: el.textContent,
          colour: color === paint("--danger") ? "danger" : color === paint("--accent") ? "accent" : color,
          role: el.getAttribute("role"),
          live: el.getAttribute("aria-live"),
        };
      });
    await drop(page, [["broken.wav", "audio/wav", "not a sound"]]);
    await expect.poll(() => status(page)).toMatch(/^Could not open broken\.wav: /);
    expect(await look()).toMatchObject({ colour: "danger", role: "alert", live: "assertive" });
    // The user's click lets the failure go; the next open reads as a success.
    await page.mouse.click(5, 5);
    await drop(page, [["take.wav", "audio/wav", 4410]]);
    await expect.poll(() => status(page)).toBe("Opened take.wav");
    expect(await look()).toEqual({ text: "Opened take.wav", colour: "accent", role: "status", live: "polite" });
    await context.close();
  });
});

describe("recent files", () => {
  it("keeps eight records, most recent first, and shows them in File ▸ Recent", async () => {
    const { page, context } = await openEditor();
    await page.locator(".menu-btn", { hasText: "File" }).click();
    await expect.poll(() => page.locator("#recent-list .empty").textContent()).toBe("No recent sounds");
    await page.keyboard.press("Escape");
    await page.mouse.click(500, 400);
    for (let i = 1; i <= 9; i++) {
      await page.evaluate((i) => {
        const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
        return debug.openBytes((window as any).__wav(100 + i), `take${i}.wav`);
      }, i);
      await page.waitForTimeout(2); // distinct keys
    }
    await page.locator(".menu-btn", { hasText: "File" }).click();
    const names = page.locator("#recent-list .recent-name");
    await expect
      .poll(() => names.allTextContents())
      .toEqual([
        "take9.wav",
        "take8.wav",
        "take7.wav",
        "take6.wav",
        "take5.wav",
        "take4.wav",
        "take3.wav",
        "take2.wav",
      ]);
    expect(await page.locator("#recent-list .when").first().textContent()).toBe("now");
    expect(await page.locator("#recent-list button").first().getAttribute("title")).toBe("take9.wav");
    await context.close();
  });

  it("stores a copy of exactly 32 MiB and drops one byte more; a listed file moves to the top", async () => {
    const { page, context } = await openEditor();
    const lists = await page.evaluate(async () => {
      const recent = (window as unknown as { __ovrasound: any }).__ovrasound.recent;
      const shown = async () =>
        (await recent.list()).map((r: any) => [
          r.name,
          r.data ? r.data.byteLength : null,
          r.handle?.nativePath ?? null,
        ]);
      const limit = 32 * 1024 * 1024;
      const pause = () => new Promise((r) => setTimeout(r, 2));
      await recent.add({ name: "big.wav", handle: null, data: new Uint8Array(limit) });
      await pause();
      await recent.add({ name: "bigger.wav", handle: null, data: new Uint8Array(limit + 1) });
      const first = await shown();
      await pause();
      await recent.add({
        name: "big.wav",
        handle: { nativePath: "/m/big.wav", name: "big.wav" },
        data: new Uint8Array(3),
      });
      return [first, await shown()];
    });
    expect(lists).toEqual([
      [
        ["bigger.wav", null, null],
        ["big.wav", 32 * 1024 * 1024, null],
      ],
      [
        ["big.wav", 3, "/m/big.wav"],
        ["bigger.wav", null, null],
      ],
    ]);
    await context.close();
  });

  it("a record without handle reopens from its copy", async () => {
    const { page, context } = await openEditor();
    await page.evaluate(async () => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      await debug.recent.add({ name: "kept.wav", handle: null, data: (window as any).__wav(2205) });
    });
    await page.locator(".menu-btn", { hasText: "File" }).click();
    await page.evaluate(() => document.getElementById("recent-submenu")?.classList.add("open"));
    await page.locator("#recent-list button").first().click();
    await expect.poll(() => status(page)).toBe("Opened the copy of kept.wav kept when it was last used");
    expect(await tabs(page)).toEqual([
      ["", null],
      ["kept", null],
    ]);
    expect(await page.locator(".menu.open").count()).toBe(0);
    await context.close();
  });
});
