// The built page in Chromium: layout and names, pointer selection, wheel
// zoom, one action per click, and a screenshot against a stored reference.
// UPDATE_REFERENCE=1 rewrites the reference image deliberately.

import { beforeAll, describe, expect, it } from "vitest";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page, Route } from "playwright-core";
import { useBuiltEditor } from "./test-support/editor-fixture";
import { actionNames } from "./actions";
import { updateFeedUrl } from "./update-feed";

const referencePath = join(__dirname, "test-support", "editor-reference.png");

const editor = useBuiltEditor();
let context: BrowserContext;

beforeAll(async () => {
  context = await editor.chromium.context({ width: 1100, height: 680 });
});

const openEditor = (target: BrowserContext = context): Promise<Page> => editor.open(target);

/** Loads a 6 s stereo sound, made the same way every time, as a new tab. */
async function loadTake(page: Page): Promise<void> {
  await page.evaluate(() => {
    const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
    const rate = 44_100;
    const n = rate * 6;
    const left = new Float32Array(n);
    const right = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const t = i / rate;
      const envelope = Math.min(1, t * 3) * Math.exp(-(t % 1.5) * 1.2);
      left[i] = envelope * (0.6 * Math.sin(2 * Math.PI * 220 * t) + 0.25 * Math.sin(2 * Math.PI * 1330 * t));
      right[i] = envelope * 0.7 * Math.sin(2 * Math.PI * 330 * t + 1);
    }
    debug.load(new debug.Sound(rate, [left, right]), { name: "Take 1" });
  });
}

const view = (page: Page) =>
  page.evaluate(() => {
    const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
    const w = debug.waveform;
    return {
      spp: w.spp as number,
      viewStart: w.viewStart as number,
      fitted: w.fitted as boolean,
      sel: debug.sel,
      index: debug.history.index as number,
    };
  });

describe("layout", () => {
  it("every region and control is there with its label and accessible name", async () => {
    const page = await openEditor();
    const named: [Parameters<Page["getByRole"]>[0], string][] = [
      ["region", "Audio recording"],
      ["combobox", "Recording input device"],
      ["tablist", "Open sounds"],
      ["slider", "Zoom"],
      ["slider", "Playback volume"],
      ["combobox", "WAV export format"],
      ["spinbutton", "Selection start in seconds"],
      ["spinbutton", "Selection end in seconds"],
      ["spinbutton", "Selection length in seconds"],
      ["img", "Waveform. Click to place the cursor, drag to select."],
      ["button", "Refresh inputs"],
      ["button", "Undo (Ctrl+Z)"],
      ["button", "Go to start (Home)"],
      ["button", "Play (Space)"],
      ["button", "Record audio"],
      ["tab", "Untitled"],
      ["button", "Close Untitled"],
    ];
    for (const [role, name] of named)
      expect(await page.getByRole(role, { name, exact: true }).count(), `${role} ${name}`).toBe(1);
    const texts: [string, string][] = [
      ["#version-badge", "v0.1.4 (7)"],
      ["#doc-title", "Untitled"],
      ["#info-rate", "44,100 Hz"],
      ["#info-channels", "Stereo"],
      ["#info-length", "0:00.000"],
      ["#info-peak", "\u2014"],
      ["#time-readout", "0:00.000"],
      ["#status-selection", "Cursor 0:00.000"],
      ["#record-input option", "System default input"],
      ['[data-action="save-as"] kbd', "Ctrl+Shift+S"],
      ['[data-action="zoom-out"] kbd', "Ctrl+\u2212"],
      ['[data-action="trim"] .item-label', "Trim to selection \u2014 keep it"],
      ['[data-action="make-mono"] u', "m"],
      ["#history-list .current", "New sound"],
    ];
    for (const [selector, text] of texts)
      expect(await page.locator(selector).first().textContent(), selector).toBe(text);
    expect(await page.title()).toBe("Untitled \u2014 Ovra Sound");
    // A browser has no Exit item; a new tab cannot play, select all or take effects.
    expect(await page.locator('[data-action="exit"]').isHidden()).toBe(true);
    for (const action of ["play", "select-all", "normalize", "make-stereo", "undo"]) {
      expect(await page.locator(`[data-action="${action}"]`).first().isDisabled(), action).toBe(true);
    }
    expect(await page.locator('[data-action="make-mono"]').isDisabled()).toBe(false);
    await page.close();
  });

  it("while the script loads nothing of the editor shows; then its first tab shows with Play disabled", async () => {
    const page = await context.newPage();
    const held: Route[] = [];
    let holding = true;
    await page.route(/\.js$/, (route) => void (holding ? held.push(route) : route.continue()));
    await page.goto(editor.served.url, { waitUntil: "commit" });
    await page.locator("#status-msg").waitFor({ state: "attached" });
    await expect.poll(() => held.length).toBeGreaterThan(0);
    // What a frame painted now would show: every control that is laid out and visible.
    const shown = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll<HTMLElement>("button, input, select, [role=tab]"))
          .filter(
            (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible",
          )
          .map((element) => element.id || element.dataset.action || element.textContent),
      );
    expect(await shown()).toEqual([]);
    holding = false;
    for (const route of held) await route.continue();
    await page.waitForFunction(() => "__ovrasound" in window);
    expect(await shown()).toContain("play-btn");
    expect(await page.locator("#sound-tabs [role=tab]").allTextContents()).toEqual(["Untitled"]);
    expect(await page.locator("#play-btn").isDisabled()).toBe(true);
    await page.close();
  });

  it("the canvas is sharp on a HiDPI screen and the layout does not move when a sound opens", async () => {
    const hidpi = await editor.chromium.context({ width: 1000, height: 640, scale: 2 });
    const page = await openEditor(hidpi);
    const box = () => page.locator("#stage").boundingBox();
    const before = await box();
    await loadTake(page);
    await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.select(44_100, 88_200));
    expect(await box()).toEqual(before);
    const size = await page.evaluate(() => {
      const canvas = document.getElementById("wave") as HTMLCanvasElement;
      return { backing: canvas.width, css: canvas.clientWidth, height: canvas.height, cssHeight: canvas.clientHeight };
    });
    expect(size.backing).toBe(size.css * 2);
    expect(size.height).toBe(size.cssHeight * 2);
    await hidpi.close();
  });

  it("on a small screen the side panel scrolls, and the WAV format reads whole and the volume slider stays usable", async () => {
    // 1168 × 736 is what a 1200 × 800 screen leaves the window.
    for (const [width, height] of [
      [1168, 736],
      [900, 560],
      [800, 560],
    ]) {
      const small = await editor.chromium.context({ width, height });
      const page = await openEditor(small);
      await loadTake(page);
      const seen = await page.evaluate(() => {
        // The web view's scroll bar takes this room from the panel's content; headless Chromium's takes none.
        document.getElementById("panel")!.style.paddingRight = "12px";
        const panel = document.getElementById("panel")!;
        const select = document.getElementById("bit-depth") as HTMLSelectElement;
        // The width each label needs: the same select beside it, unconstrained.
        const clipped: string[] = [];
        for (const option of Array.from(select.options)) {
          const free = select.cloneNode(true) as HTMLSelectElement;
          free.value = option.value;
          free.style.cssText = "position: absolute; width: auto; max-width: none;";
          select.parentElement!.append(free);
          const needed = free.getBoundingClientRect().width;
          free.remove();
          if (select.getBoundingClientRect().width + 0.5 < needed) clipped.push(option.text);
        }
        return {
          panelScrolls: panel.scrollHeight > panel.clientHeight,
          clipped,
          volume: document.getElementById("volume")!.getBoundingClientRect().width,
          volumeShown:
            document.getElementById("volume")!.getBoundingClientRect().right <=
            document.querySelector(".toolstrip")!.getBoundingClientRect().right,
        };
      });
      expect(seen.panelScrolls, `${width} × ${height}`).toBe(true);
      expect(seen.clipped, `${width} × ${height}`).toEqual([]);
      expect(seen.volume, `${width} × ${height}`).toBeGreaterThanOrEqual(56);
      expect(seen.volumeShown, `${width} × ${height}`).toBe(true);
      await small.close();
    }
  });

  it("a file opened as bytes becomes a tab beside the first one, with its waveform", async () => {
    const page = await openEditor();
    const result = await page.evaluate(async () => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      const samples = new Float32Array(4800).map((_, i) => Math.sin(i / 10) * 0.5);
      debug.load(new debug.Sound(48_000, [samples]), { name: "tmp" });
      const bytes = debug.encode(24);
      await debug.openBytes(bytes, "Tone.wav");
      return {
        tabs: debug.documents.length,
        name: debug.doc.name,
        bitDepth: debug.doc.bitDepth,
        handle: debug.doc.handle,
      };
    });
    expect(result).toEqual({ tabs: 3, name: "Tone", bitDepth: 24, handle: null });
    expect(await page.getByRole("tab", { name: "Tone", exact: true }).getAttribute("aria-selected")).toBe("true");
    expect(await page.locator("#info-rate").textContent()).toBe("48,000 Hz");
    expect(await page.locator("#info-channels").textContent()).toBe("Mono");
    expect(await page.locator("#status-msg").textContent()).toBe("Opened Tone.wav");
    await page.close();
  });
});

describe("pointer and wheel", () => {
  it("a drag on the waveform selects, and the selection reaches the panel and the undo state", async () => {
    const page = await openEditor();
    await loadTake(page);
    const canvas = (await page.locator("#wave").boundingBox())!;
    const spp = (await view(page)).spp;
    const y = canvas.y + canvas.height / 2;
    await page.mouse.move(canvas.x + 100, y);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 250, y, { steps: 5 });
    await page.mouse.move(canvas.x + 400, y, { steps: 5 });
    await page.mouse.up();
    const state = await view(page);
    expect(state.sel.start).toBeCloseTo(100 * spp, -1);
    expect(state.sel.end).toBeCloseTo(400 * spp, -1);
    const stored = await page.evaluate(
      () => (window as unknown as { __ovrasound: any }).__ovrasound.history.current.sel,
    );
    expect(stored).toEqual(state.sel);
    expect(await page.locator("#status-selection").textContent()).toMatch(
      /^Selection 0:00\.\d{3} \u2013 0:0\d\.\d{3} \(0:0\d\.\d{3}\)$/,
    );
    expect(Number(await page.locator("#sel-start").inputValue())).toBeCloseTo(state.sel.start / 44_100, 3);
    expect(await page.locator('[data-action="cut"]').first().isDisabled()).toBe(false);
    // Shift+click nearer the end moves the end.
    await page.keyboard.down("Shift");
    await page.mouse.click(canvas.x + 500, y);
    await page.keyboard.up("Shift");
    const extended = await view(page);
    expect(extended.sel.start).toBe(state.sel.start);
    expect(extended.sel.end).toBeCloseTo(500 * spp, -1);
    await page.close();
  });

  it("Ctrl+wheel zooms about the pointer and the wheel scrolls; the scroll bar's end is the sound's end", async () => {
    const page = await openEditor();
    await loadTake(page);
    const canvas = (await page.locator("#wave").boundingBox())!;
    await page.mouse.move(canvas.x + 300, canvas.y + 100);
    const before = await view(page);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await page.waitForFunction(
      (spp) => (window as unknown as { __ovrasound: any }).__ovrasound.waveform.spp !== spp,
      before.spp,
    );
    const zoomed = await view(page);
    expect(zoomed.spp).toBeCloseTo(before.spp / Math.exp(0.25), 6);
    expect(zoomed.viewStart + 300 * zoomed.spp).toBeCloseTo(before.viewStart + 300 * before.spp, 0);
    expect(zoomed.fitted).toBe(false);
    await page.mouse.wheel(0, 50);
    await page.waitForFunction(
      (start) => (window as unknown as { __ovrasound: any }).__ovrasound.waveform.viewStart !== start,
      zoomed.viewStart,
    );
    expect((await view(page)).viewStart).toBeCloseTo(zoomed.viewStart + 50 * zoomed.spp, 0);

    // Deepest zoom on a timeline far beyond the scroll cap, then the scroll bar to its end.
    const scrolledFrom = await page.evaluate(() => {
      const w = (window as unknown as { __ovrasound: any }).__ovrasound.waveform;
      w.setTimelineDuration(2 ** 31 / 44_100);
      w.zoom(1 / 64);
      const stage = document.getElementById("stage")!;
      stage.scrollLeft = stage.scrollWidth - stage.clientWidth;
      return w.viewStart as number;
    });
    // The view follows the scroll bar when its scroll event arrives.
    await page.waitForFunction(
      (start) => (window as unknown as { __ovrasound: any }).__ovrasound.waveform.viewStart !== start,
      scrolledFrom,
    );
    const end = await page.evaluate(() => {
      const w = (window as unknown as { __ovrasound: any }).__ovrasound.waveform;
      return { spacer: document.getElementById("stage")!.scrollWidth, right: w.xOf(w.timelineLength), width: w.width };
    });
    expect(end.spacer).toBe(8_000_000);
    expect(end.right).toBeCloseTo(end.width - 40, 3);
    await page.close();
  });
});

describe("actions", () => {
  it("the registry runs every action of the page's controls, and no other name", async () => {
    const page = await openEditor();
    const found = await page.evaluate(() => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      const controls = [...document.querySelectorAll<HTMLElement>("[data-action]")].map(
        (element) => element.dataset.action as string,
      );
      return { controls: [...new Set(controls)].sort(), registered: Object.keys(debug.actions).sort() };
    });
    const markup = readFileSync(join(__dirname, "..", "index.html"), "utf8");
    const inMarkup = [...new Set([...markup.matchAll(/data-action="([^"]+)"/g)].map((m) => m[1]))].sort();
    expect(found.controls).toEqual(inMarkup);
    expect(inMarkup).toEqual([...actionNames].sort());
    expect(found.registered).toEqual(inMarkup);
    const failure = await page.evaluate(() =>
      (window as unknown as { __ovrasound: any }).__ovrasound.call("check-for-updates").then(
        () => "ran",
        (error: Error) => error.message,
      ),
    );
    expect(failure).toBe("Unknown action: check-for-updates");
    await page.close();
  });

  it("in a browser, Check for Updates says where checks run, and Tip opens the feed's page in a new tab or says why not", async () => {
    const page = await openEditor();
    const feeds: string[] = [];
    let donation = "";
    await context.route(updateFeedUrl, (route) => {
      feeds.push(`${route.request().method()} ${route.request().url()}`);
      return route.fulfill({ status: 200, contentType: "application/json", body: donation });
    });
    await page.getByRole("button", { name: "Help", exact: true }).click();
    await page.getByRole("menuitem", { name: /^Check for Updates/ }).click();
    const dialog = page.locator("#updates-dialog");
    await expect.poll(() => dialog.getAttribute("aria-busy")).toBe("false");
    expect(await page.locator("#updates-status").textContent()).toBe(
      "Update checks are available in the Windows desktop app.",
    );
    expect(await page.locator("#updates-current").textContent()).toBe("Installed: Ovra Sound 0.1.4 (7)");
    expect(feeds).toEqual([]);
    await page.keyboard.press("Escape");
    expect(await dialog.evaluate((element: HTMLDialogElement) => element.open)).toBe(false);

    const visits: { url: string; referer: string | null }[] = [];
    await context.route("https://example.com/**", async (route) => {
      visits.push({ url: route.request().url(), referer: (await route.request().allHeaders()).referer ?? null });
      return route.fulfill({ status: 200, contentType: "text/html", body: "<p>Thank you</p>" });
    });
    donation = JSON.stringify({ schema_version: 1, donation_url: "https://Example.com:443/give/../coffee?x=1" });
    const opened = context.waitForEvent("page");
    await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.call("tip-fenmark"));
    const tab = await opened;
    await tab.waitForLoadState();
    // The normalised address, with neither the opener nor the referrer behind it.
    expect(visits).toEqual([{ url: "https://example.com/coffee?x=1", referer: null }]);
    expect(await tab.evaluate(() => window.opener)).toBeNull();
    await tab.close();
    await context.unroute("https://example.com/**");

    donation = JSON.stringify({ schema_version: 1, donation_url: "http://example.com/coffee" });
    await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.call("tip-fenmark"));
    expect(await page.locator("#status-msg").textContent()).toBe(
      "Could not open the donation page. Check your internet connection and try again.",
    );
    expect(feeds).toEqual([`GET ${updateFeedUrl}`, `GET ${updateFeedUrl}`]);
    await context.unroute(updateFeedUrl);
    await page.close();
  });

  it("one click on a control that mirrors a menu item runs its action once", async () => {
    const page = await openEditor();
    await loadTake(page);
    const start = await view(page);
    await page.locator("#zoom-in-btn").click();
    expect((await view(page)).spp).toBeCloseTo(start.spp / 2, 9);
    await page.getByRole("button", { name: "View", exact: true }).click();
    await page.getByRole("menuitem", { name: /^Zoom in/ }).click();
    expect((await view(page)).spp).toBeCloseTo(start.spp / 4, 9);
    expect(await page.locator(".menu.open").count()).toBe(0);
    await page.evaluate(() => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      const doc = debug.doc;
      for (const label of ["One", "Two", "Three"]) {
        doc.history.commit(label);
      }
    });
    expect((await view(page)).index).toBe(3);
    await page.locator("#menubar-undo").click();
    expect((await view(page)).index).toBe(2);
    await page.locator("#history-undo").click();
    expect((await view(page)).index).toBe(1);
    await page.locator("#history-redo").click();
    expect((await view(page)).index).toBe(2);
    // A long history keeps its current step in view.
    const shown = await page.evaluate(() => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      for (let i = 0; i < 40; i++) debug.doc.history.commit(`Step ${i}`);
      const list = document.getElementById("history-list")!.getBoundingClientRect();
      // The side panel scrolls too: the list itself can sit below its fold.
      const panel = document.getElementById("panel")!.getBoundingClientRect();
      const current = document.querySelector("#history-list .current")!.getBoundingClientRect();
      return {
        inside: current.top >= list.top && current.bottom <= list.bottom,
        inPanel: current.top >= panel.top && current.bottom <= panel.bottom,
        scrolled: document.getElementById("history-list")!.scrollTop > 0,
      };
    });
    expect(shown).toEqual({ inside: true, inPanel: true, scrolled: true });
    await page.close();
  });

  it("leaving the page with a dirty tab asks the browser to confirm", async () => {
    const page = await openEditor();
    await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.doc.history.markDirty());
    await page.mouse.click(5, 300); // the page needs a user gesture before it may ask
    const asked = new Promise<string>((resolve) =>
      page.once("dialog", async (dialog) => {
        resolve(dialog.type());
        await dialog.accept();
      }),
    );
    await page.close({ runBeforeUnload: true });
    expect(await asked).toBe("beforeunload");
  });
});

const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    return element ? element.id || element.textContent?.trim() || element.tagName : null;
  });

describe("keyboard", () => {
  it("the menus are walked by keyboard alone, into and out of Recent, and Tab reaches the waveform with its ring", async () => {
    const page = await openEditor();
    await loadTake(page);
    // Two more remembered files, above the take just opened: the list holds a.wav, b.wav, Tone.wav.
    await page.evaluate(async () => {
      const recent = (window as any).__ovrasound.recent;
      for (const name of ["b.wav", "a.wav"]) {
        await recent.add({ name, handle: null, data: null });
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    });
    const focusedRecent = () =>
      page.evaluate(() => document.activeElement?.querySelector(".recent-name")?.textContent ?? null);
    await page.keyboard.press("Alt+f");
    expect(await page.locator(".menu.open .menu-btn").textContent()).toBe("File");
    expect(await focused(page)).toBe("New");
    await page.keyboard.press("r");
    expect(await page.locator("#recent-trigger").getAttribute("aria-expanded")).toBe("true");
    await page.keyboard.press("ArrowRight");
    // The first entry takes the focus once the list has been read from the store.
    await expect.poll(focusedRecent).toBe("a.wav");
    await page.keyboard.press("ArrowDown");
    expect(await focusedRecent()).toBe("b.wav");
    await page.keyboard.press("ArrowDown");
    expect(await focusedRecent()).toBe("Tone.wav");
    await page.keyboard.press("ArrowDown");
    expect(await focusedRecent()).toBe("a.wav");
    await page.keyboard.press("ArrowLeft");
    expect(await focused(page)).toBe("recent-trigger");
    expect(await page.locator("#recent-trigger").getAttribute("aria-expanded")).toBe("false");
    // The panel sits inside the window.
    await page.keyboard.press("ArrowRight");
    const panel = (await page.locator("#recent-list").boundingBox())!;
    expect(panel.x + panel.width).toBeLessThanOrEqual(1100);
    expect(panel.y + panel.height).toBeLessThanOrEqual(680);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect(await page.locator(".menu.open").count()).toBe(0);
    expect(await focused(page)).toBe("File");
    // ArrowRight on the last menu opens the first; a letter runs its item.
    await page.keyboard.press("Alt+h");
    await page.keyboard.press("ArrowRight");
    expect(await page.locator(".menu.open .menu-btn").textContent()).toBe("File");
    await page.keyboard.press("ArrowRight");
    expect(await page.locator(".menu.open .menu-btn").textContent()).toBe("Edit");
    await page.keyboard.press("a");
    expect(await page.locator(".menu.open").count()).toBe(0);
    expect((await view(page)).sel).toEqual({ start: 0, end: 44_100 * 6 });
    await page.keyboard.press("Alt+v");
    await page.keyboard.press("Tab");
    expect(await page.locator(".menu.open").count()).toBe(0);
    expect(await focused(page)).toBe("wave");
    expect(await page.evaluate(() => getComputedStyle(document.getElementById("wave")!).outlineStyle)).toBe("solid");
    // Escape on the waveform collapses the selection; arrows move the cursor.
    await page.keyboard.press("Escape");
    await page.keyboard.press("End");
    expect((await view(page)).sel).toEqual({ start: 44_100 * 6, end: 44_100 * 6 });
    await page.close();
  });

  it("drag, Ctrl+X, click elsewhere, Ctrl+V: the material moves there and the History lists both steps", async () => {
    const page = await openEditor();
    await loadTake(page);
    const canvas = (await page.locator("#wave").boundingBox())!;
    const y = canvas.y + canvas.height / 2;
    // The take's first channel, kept in the page: the check runs there, not over the wire.
    const length = await page.evaluate(() => {
      const w = window as unknown as { __ovrasound: any; before: Float32Array };
      w.before = w.__ovrasound.sound.channels[0];
      return w.before.length;
    });
    await page.mouse.move(canvas.x + 100, y);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 300, y, { steps: 6 });
    await page.mouse.up();
    const cut = (await view(page)).sel;
    await page.keyboard.press("Control+x");
    expect((await view(page)).sel).toEqual({ start: cut.start, end: cut.start });
    await page.mouse.click(canvas.x + 600, y);
    const at = (await view(page)).sel.start;
    await page.keyboard.press("Control+v");
    const after = await page.evaluate(
      ([start, end, at]) => {
        const w = window as unknown as { __ovrasound: any; before: Float32Array };
        const before = w.before;
        const rest = [...before.subarray(0, start), ...before.subarray(end)];
        const expected = [...rest.slice(0, at), ...before.subarray(start, end), ...rest.slice(at)];
        const samples: Float32Array = w.__ovrasound.sound.channels[0];
        let wrong = samples.length === expected.length ? 0 : -1;
        for (let i = 0; i < expected.length && wrong >= 0; i++) if (samples[i] !== expected[i]) wrong++;
        return { wrong, sel: w.__ovrasound.sel };
      },
      [cut.start, cut.end, at],
    );
    expect(after.sel).toEqual({ start: at, end: at + cut.end - cut.start });
    expect(after.wrong).toBe(0);
    expect(await page.locator("#history-list button").allTextContents()).toEqual(["Open", "Cut", "Paste"]);
    expect(await page.locator("#history-list .current").textContent()).toBe("Paste");
    // Ctrl+Z twice by keyboard brings the take back whole.
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+z");
    expect(await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.sound.length)).toBe(
      length,
    );
    await page.close();
  });

  it("Ctrl+A selects the sound, not the page's text; a number field keeps its own keys", async () => {
    const page = await openEditor();
    await loadTake(page);
    await page.locator("body").click({ position: { x: 5, y: 300 } });
    await page.keyboard.press("Control+a");
    expect(await page.evaluate(() => String(window.getSelection()))).toBe("");
    expect((await view(page)).sel).toEqual({ start: 0, end: 44_100 * 6 });
    const field = page.locator("#sel-start");
    await field.click();
    await field.press("Control+a");
    await field.press("Backspace");
    await field.press("Delete");
    expect(await field.inputValue()).toBe("");
    expect(await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.sound.length)).toBe(
      44_100 * 6,
    );
    expect((await view(page)).sel).toEqual({ start: 0, end: 44_100 * 6 });
    // Ctrl+S still saves from the field; a browser download says so.
    await page.close();
  });

  it("Space plays, and pauses with the cursor at the playhead", async () => {
    const page = await openEditor();
    await loadTake(page);
    await page.locator("#wave").focus();
    await page.keyboard.press(" ");
    await page.waitForFunction(() => (window as unknown as { __ovrasound: any }).__ovrasound.player.position > 0);
    await page.keyboard.press(" ");
    const after = await page.evaluate(() => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      return { playing: debug.player.playing as boolean, sel: debug.sel };
    });
    expect(after.playing).toBe(false);
    expect(after.sel.start).toBeGreaterThan(0);
    expect(after.sel.end).toBe(after.sel.start);
    await page.close();
  });

  it("on a Mac platform the labels show the Mac symbols", async () => {
    const page = await context.newPage();
    await page.addInitScript(() => Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" }));
    await page.goto(editor.served.url);
    await page.waitForFunction(() => "__ovrasound" in window);
    expect(await page.locator('[data-action="save-as"] kbd').textContent()).toBe("\u21e7\u2318S");
    expect(await page.locator('[data-action="undo"] kbd').first().textContent()).toBe("\u2318Z");
    expect(await page.locator("#menubar-undo").getAttribute("data-tip")).toBe("Undo (\u2318Z)");
    expect(await page.locator("#menubar-undo").getAttribute("aria-label")).toBe("Undo (\u2318Z)");
    expect(await page.locator('[data-action="delete"] kbd').textContent()).toBe("Del");
    // Cmd works as Ctrl.
    await loadTake(page);
    await page.locator("#wave").focus();
    await page.keyboard.press("Meta+a");
    expect((await view(page)).sel).toEqual({ start: 0, end: 44_100 * 6 });
    await page.close();
  });

  it("a tooltip stays inside the window and goes at a click", async () => {
    const page = await openEditor();
    const control = page.locator("#menubar-redo");
    await control.hover();
    const tip = page.locator(".tooltip");
    await tip.waitFor({ state: "visible" });
    expect(await tip.textContent()).toBe("Redo (Ctrl+Y)");
    // The control nearest the window's right edge: its tip is moved left to stay inside.
    const edge = await page.evaluate(() => {
      const boxes = [...document.querySelectorAll<HTMLElement>("[data-tip]")]
        .map((element) => element.getBoundingClientRect())
        .filter((box) => box.width > 0);
      const box = boxes.reduce((a, b) => (b.right > a.right ? b : a));
      return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    });
    await page.mouse.move(edge.x, edge.y);
    await page.waitForFunction(
      () =>
        !document.querySelector<HTMLElement>(".tooltip")!.hidden &&
        document.querySelector(".tooltip")!.textContent !== "Redo (Ctrl+Y)",
    );
    const box = (await tip.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(1100);
    await page.mouse.down();
    expect(await tip.isHidden()).toBe(true);
    await page.mouse.up();
    await page.close();
  });
});

describe("look", () => {
  it("the editor with a loaded sound matches the stored reference", async () => {
    const target = await editor.chromium.context({ width: 900, height: 560 });
    const page = await openEditor(target);
    await loadTake(page);
    await page.evaluate(() => (window as unknown as { __ovrasound: any }).__ovrasound.select(52_920, 105_840));
    await page.mouse.move(450, 545);
    // The peak readout measures a moment after the selection changes.
    await page.waitForFunction(() => document.getElementById("info-peak")!.title === "Loudest sample in the selection");
    const shot = await page.screenshot();
    if (process.env.UPDATE_REFERENCE) writeFileSync(referencePath, shot);
    expect(existsSync(referencePath), "no reference image: run with UPDATE_REFERENCE=1 and look at it").toBe(true);
    const reference = readFileSync(referencePath);
    const diff = await page.evaluate(
      async ([a, b]) => {
        const load = async (base64: string) => {
          const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext("2d")!;
          ctx.drawImage(bitmap, 0, 0);
          return ctx.getImageData(0, 0, bitmap.width, bitmap.height);
        };
        const [x, y] = [await load(a), await load(b)];
        if (x.width !== y.width || x.height !== y.height) return { sizes: false, share: 1 };
        let off = 0;
        for (let i = 0; i < x.data.length; i += 4) {
          const d = Math.max(
            Math.abs(x.data[i] - y.data[i]),
            Math.abs(x.data[i + 1] - y.data[i + 1]),
            Math.abs(x.data[i + 2] - y.data[i + 2]),
          );
          if (d > 40) off++;
        }
        return { sizes: true, share: off / (x.width * x.height) };
      },
      [shot.toString("base64"), reference.toString("base64")] as const,
    );
    expect(diff.sizes).toBe(true);
    expect(diff.share).toBeLessThan(0.005);
    await target.close();
  });
});
