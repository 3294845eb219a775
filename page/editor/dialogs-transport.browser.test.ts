// The built page in Chromium with a fake microphone: the form dialogs by
// keyboard, recording into new tabs, playback with its playhead, and two
// sounds compared on one time scale.

import { beforeAll, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltEditor } from "./test-support/editor-fixture";

const editor = useBuiltEditor([
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--autoplay-policy=no-user-gesture-required",
]);
let context: BrowserContext;

beforeAll(async () => {
  context = await editor.chromium.context({ width: 1100, height: 680 });
});

const openEditor = (): Promise<Page> => editor.open(context);

/** A stereo tone of some seconds at a rate, as a new tab. */
function loadTone(page: Page, name: string, seconds: number, rate: number): Promise<void> {
  return page.evaluate(
    ({ name, seconds, rate }) => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      const n = Math.round(seconds * rate);
      const samples = new Float32Array(n);
      for (let i = 0; i < n; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * 330 * i) / rate) * (1 - i / n);
      debug.load(new debug.Sound(rate, [samples, samples]), { name });
    },
    { name, seconds, rate },
  );
}

const tabNames = (page: Page) => page.locator("#sound-tabs .tab-label").allTextContents();

describe("recording", () => {
  it("two takes of the fake input become Recording 1 and Recording 2, and the strip is back to idle after each", async () => {
    const page = await openEditor();
    await page.evaluate(() => {
      const status = document.getElementById("record-status")!;
      const seen: string[] = [];
      (window as any).__recordStatus = seen;
      new MutationObserver(() => seen.push(status.textContent ?? "")).observe(status, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    for (const n of [1, 2]) {
      await page.click("#record-btn");
      await page.waitForFunction(() => ((window as any).__ovrasound.recorder?.duration ?? 0) >= 2, null, {
        timeout: 20_000,
      });
      // While recording: the button is pressed, the tabs and Play are off, the status runs.
      expect(await page.locator("#record-btn").getAttribute("aria-pressed")).toBe("true");
      expect(await page.locator("#play-btn").isDisabled()).toBe(true);
      expect(await page.locator("#sound-tabs .tab-label").first().isDisabled()).toBe(true);
      expect(await page.locator("#record-status").textContent()).toMatch(
        /^Recording 0:0\d\.\d{3} \u2014 press Stop to finish$/,
      );
      await page.click('[data-action="stop"]');
      await page.waitForFunction((name) => (window as any).__ovrasound.doc?.name === name, `Recording ${n}`, {
        timeout: 10_000,
      });
      const take = await page.evaluate(() => {
        const debug = (window as any).__ovrasound;
        return {
          seconds: debug.sound.duration as number,
          labels: debug.history.states.map((s: { label: string }) => s.label),
          dirty: debug.doc.dirty as boolean,
          sel: debug.sel,
          length: debug.sound.length as number,
          recording: debug.recorder !== null,
        };
      });
      expect(take.seconds).toBeGreaterThanOrEqual(2);
      expect(take.seconds).toBeLessThan(8);
      expect(take.labels).toEqual(["New recording", "Record audio"]);
      expect(take.dirty).toBe(true);
      expect(take.sel).toEqual({ start: 0, end: take.length });
      expect(take.recording).toBe(false);
      expect(await page.locator("#status-msg").textContent()).toBe("Recording ready to edit or save");
      expect(await page.locator("#record-btn").getAttribute("aria-pressed")).toBe("false");
      expect(await page.locator("#record-status").textContent()).toBe("");
      expect(await page.locator("#play-btn").isDisabled()).toBe(false);
    }
    expect(await tabNames(page)).toEqual(["Untitled", "Recording 1 \u2022", "Recording 2 \u2022"]);
    // The moment capture starts, before any duration is known.
    expect((await page.evaluate(() => (window as any).__recordStatus)).slice(0, 2)).toEqual([
      "Opening input\u2026",
      "Recording \u2014 press Stop to finish",
    ]);
    await page.close();
  }, 60_000);
});

describe("playback", () => {
  it("Play advances the playhead and the readout; pausing keeps the place and the next Play goes on from it", async () => {
    const page = await openEditor();
    await loadTone(page, "Tone", 20, 44_100);
    await page.click("#play-btn");
    await page.waitForFunction(() => ((window as any).__ovrasound.player.position ?? 0) > 44_100 * 0.3, null, {
      timeout: 10_000,
    });
    const first = await page.evaluate(() => (window as any).__ovrasound.player.position as number);
    // Until the playhead has moved on and the readout and the view show it.
    await page.waitForFunction(
      (from) => {
        const debug = (window as any).__ovrasound;
        return (
          debug.player.position > from &&
          debug.waveform.playhead > 0 &&
          document.getElementById("time-readout")!.textContent !== "0:00.000"
        );
      },
      first,
      { timeout: 10_000 },
    );
    const playing = await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      return {
        position: debug.player.position as number,
        playhead: debug.waveform.playhead as number,
        button: document.getElementById("play-btn")!.className,
        tip: document.getElementById("play-btn")!.dataset.tip,
        readout: document.getElementById("time-readout")!.textContent,
      };
    });
    expect(playing.position).toBeGreaterThan(first);
    expect(playing.playhead).toBeGreaterThan(0);
    expect(playing.button).toContain("playing");
    expect(playing.tip).toBe("Pause (Space)");
    expect(playing.readout).not.toBe("0:00.000");

    // Play again pauses: the cursor stays at the playhead, and playing again starts there.
    await page.click("#play-btn");
    const paused = await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      return {
        sel: debug.sel,
        playing: debug.player.playing as boolean,
        tip: document.getElementById("play-btn")!.dataset.tip,
      };
    });
    expect(paused.playing).toBe(false);
    expect(paused.tip).toBe("Play (Space)");
    expect(paused.sel.start).toBeGreaterThan(playing.position);
    expect(paused.sel.end).toBe(paused.sel.start);
    await page.click("#play-btn");
    await page.waitForFunction(() => (window as any).__ovrasound.player.playing);
    const resumed = await page.evaluate(() => (window as any).__ovrasound.player.position as number);
    expect(resumed).toBeGreaterThanOrEqual(paused.sel.start - 1);
    expect(resumed).toBeLessThan(paused.sel.start + 44_100);

    // Stop leaves the cursor where it was.
    await page.click('[data-action="stop"]');
    const stopped = await page.evaluate(() => (window as any).__ovrasound.sel);
    expect(stopped).toEqual(paused.sel);
    expect(await page.evaluate(() => (window as any).__ovrasound.waveform.playhead)).toBeNull();
    await page.close();
  }, 60_000);
});

describe("comparison", () => {
  it("two sounds at 44,100 and 48,000 Hz show the same seconds at the same x through zoom and scroll of either view", async () => {
    const page = await openEditor();
    await loadTone(page, "Long", 30, 44_100);
    await loadTone(page, "Short", 12, 48_000);
    await page.click('#toolstrip [data-action="compare-waveforms"]');
    expect(await page.locator("#comparison-pane").isVisible()).toBe(true);
    expect(await page.locator("#primary-name").textContent()).toBe("Short");
    // The empty first tab was the reference already when Long opened; choose Long.
    expect(await page.locator("#compare-sound option:checked").textContent()).toBe("Untitled");
    await page.selectOption("#compare-sound", { label: "Long" });
    expect(await page.locator("#compare-sound option:checked").textContent()).toBe("Long");

    const secondsAt = () =>
      page.evaluate(() => {
        const debug = (window as any).__ovrasound;
        const views = [debug.waveform, debug.comparison.other];
        return [0, 250, 700].map((x) => views.map((v) => (v.viewStart + x * v.spp) / v.sound.sampleRate));
      });
    const same = async () => {
      for (const [main, other] of await secondsAt()) expect(other).toBeCloseTo(main, 6);
    };
    await same();
    // The shared time scale spans the longer sound.
    const spans = await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      return [debug.waveform.timelineLength / 48_000, debug.comparison.other.timelineLength / 44_100];
    });
    expect(spans[0]).toBeCloseTo(30, 6);
    expect(spans[1]).toBeCloseTo(30, 6);

    await page.evaluate(() => {
      const w = (window as any).__ovrasound.waveform;
      w.zoomBy(8);
      w.scrollTo(5 * 48_000);
    });
    await same();
    await page.locator("#compare-stage").hover();
    await page.mouse.wheel(0, 300);
    await page.waitForFunction(() => {
      const w = (window as any).__ovrasound.waveform;
      return w.viewStart / w.sound.sampleRate > 5;
    });
    const moved = await secondsAt();
    expect(moved[0][0]).toBeGreaterThan(5);
    await same();

    // Edit this sound swaps the panes.
    await page.click("#edit-comparison");
    expect(await page.locator("#primary-name").textContent()).toBe("Long");
    expect(await page.locator("#compare-sound option:checked").textContent()).toBe("Short");
    await same();
    await page.close();
  }, 60_000);
});

const steps = (page: Page) =>
  page.evaluate(() => (window as any).__ovrasound.history.states.map((s: { label: string }) => s.label) as string[]);
/** A menu item, as the mouse reaches it. */
async function choose(page: Page, menu: string, action: string): Promise<void> {
  await page.click(`.menu-btn:has-text("${menu}")`);
  await page.click(`.dropdown [data-action="${action}"]`);
}
const openDialog = (page: Page) => page.evaluate(() => document.querySelector("dialog[open]")?.id ?? "");

describe("dialogs", () => {
  it("the tone dialog: first control focused, Enter in a field generates, Enter on the select does not, Escape cancels, values kept", async () => {
    const page = await openEditor();
    await loadTone(page, "Base", 1, 44_100);
    await choose(page, "Generate", "generate-tone");
    expect(await openDialog(page)).toBe("tone-dialog");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("tone-waveform");
    await page.keyboard.press("Enter");
    expect(await openDialog(page)).toBe("tone-dialog");
    await page.fill("#tone-frequency", "30000");
    await page.fill("#tone-seconds", "");
    await page.press("#tone-frequency", "Enter");
    expect(await openDialog(page)).toBe("");
    // 30,000 Hz asked of a 44,100 Hz sound: made at 22,050 Hz, a 1 ms tone of alternating signs.
    const made = await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      const samples = debug.sound.channels[0].slice(0, 4);
      return {
        sel: debug.sel,
        length: debug.sound.length,
        signs: Array.from(samples as Float32Array, (v) => Math.sign(Math.round(v * 1e3))),
      };
    });
    expect(made.sel).toEqual({ start: 0, end: 44 });
    expect(made.length).toBe(44_100 + 44);
    expect(await steps(page)).toEqual(["Open", "Generate tone"]);

    await choose(page, "Generate", "generate-tone");
    expect(await page.inputValue("#tone-frequency")).toBe("30000");
    await page.keyboard.press("Escape");
    expect(await openDialog(page)).toBe("");
    expect(await steps(page)).toEqual(["Open", "Generate tone"]);
    await page.close();
  });

  it("Amplify by 0 dB adds no step; a silent selection says so; a clip from an unnamed tab opens as Untitled-clip with its recipe", async () => {
    const page = await openEditor();
    await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      const samples = new Float32Array(48_000);
      for (let i = 0; i < 24_000; i++) samples[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48_000);
      debug.load(new debug.Sound(48_000, [samples]));
      debug.select(30_000, 40_000);
    });
    await choose(page, "Effect", "amplify");
    expect(await page.locator("#amplify-hint").textContent()).toBe("The selection is silent.");
    await page.fill("#amplify-db", "0");
    await page.click("#amplify-ok");
    expect(await steps(page)).toEqual(["Open"]);

    await page.evaluate(() => (window as any).__ovrasound.select(0, 24_000));
    await choose(page, "Effect", "prepare-clip");
    expect([await page.inputValue("#prepare-at"), await page.inputValue("#prepare-secs")]).toEqual([
      "0.000000",
      "0.500000",
    ]);
    await page.click("#prepare-ok");
    await page.waitForFunction(() => document.querySelector("dialog[open]")?.id === "recipe-dialog");
    const clip = await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      return {
        name: debug.doc.displayName,
        rate: debug.sound.sampleRate,
        dirty: debug.doc.dirty,
        labels: debug.history.states.map((s: { label: string }) => s.label),
        recipe: JSON.parse((document.getElementById("prepare-recipe") as HTMLTextAreaElement).value),
        source: debug.documents[1].history.states.map((s: { label: string }) => s.label),
        status: document.getElementById("status-msg")!.textContent,
      };
    });
    expect(clip).toMatchObject({
      name: "Untitled-clip",
      rate: 48_000,
      dirty: true,
      labels: ["Prepared clip"],
      recipe: { at: 0, secs: 0.5, mono: true, sample_rate: 48_000, peak_db: -2 },
      source: ["Open"],
      status: "Prepared a new clip; the source tab is unchanged",
    });
    await page.close();
  }, 60_000);
});

describe("long work", () => {
  it("a whole-sound Amplify of a long sound shows its status and busy cursor, drawn before it starts; a Cut and Play of it run at once, Play of a long mix says it starts", async () => {
    const page = await openEditor();
    // Long enough that a pass over every sample counts as long work; an hour blocks the same way, only longer.
    await loadTone(page, "Long", 200, 44_100);
    await page.evaluate(() => {
      const debug = (window as any).__ovrasound;
      const probe = { frames: 0, seen: [] as unknown[] };
      (window as any).__probe = probe;
      const count = (): void => {
        probe.frames += 1;
        requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
      // What the screen could show when the work itself begins.
      let framesAtBusy = 0;
      new MutationObserver(() => {
        if (document.body.classList.contains("busy")) framesAtBusy = probe.frames;
      }).observe(document.body, { attributes: true, attributeFilter: ["class"] });
      const note = (work: string): void =>
        void probe.seen.push({
          work,
          status: document.getElementById("status-msg")!.textContent,
          cursor: getComputedStyle(document.getElementById("wave")!).cursor,
          dialog: document.querySelector("dialog[open]")?.id ?? "",
          drawn: probe.frames > framesAtBusy,
        });
      const history = debug.history;
      const commit = history.commit.bind(history);
      history.commit = (label: string) => (note(label), commit(label));
      const play = debug.player.play.bind(debug.player);
      debug.player.play = (...args: unknown[]) => (note("play"), play(...args));
    });
    const seen = (count: number) =>
      page.waitForFunction((count) => (window as any).__probe.seen.length === count, count, { timeout: 30_000 });
    await choose(page, "Effect", "amplify");
    await page.fill("#amplify-db", "-3");
    await page.click("#amplify-ok");
    await seen(1);
    await page.waitForFunction(() => !document.body.classList.contains("busy"), null, { timeout: 30_000 });
    await page.evaluate(() => (window as any).__ovrasound.select(44_100, 88_200));
    await choose(page, "Edit", "cut");
    await seen(2);
    await page.click("#play-btn");
    await seen(3);
    await page.click("#play-btn");
    // Two sounds compared and heard together: their mix is made before Play can start.
    await loadTone(page, "Other", 200, 44_100);
    await page.evaluate(() => (window as any).__ovrasound.comparison.configure({ enabled: true, index: 0 }));
    await page.click("#play-btn");
    await seen(4);
    await page.waitForFunction(() => !document.body.classList.contains("busy"), null, { timeout: 30_000 });
    const at = (work: string, status: string) => ({ work, status, cursor: "wait", dialog: "", drawn: true });
    // Work run at once: its text of work under way never shown, no busy cursor.
    const now = (work: string, text: string) => ({
      work,
      status: expect.not.stringMatching(text),
      cursor: expect.not.stringMatching(/^wait$/),
      dialog: "",
      drawn: expect.any(Boolean),
    });
    expect(await page.evaluate(() => (window as any).__probe.seen)).toEqual([
      at("Amplify -3 dB", "Amplifying\u2026"),
      now("Cut", "Cutting"),
      now("play", "Starting playback"),
      at("play", "Starting playback\u2026"),
    ]);
    expect(await page.evaluate(() => getComputedStyle(document.getElementById("wave")!).cursor)).not.toBe("wait");
    await page.close();
  }, 60_000);

  it("Save of a long sound says it is saving, with the busy cursor, until it is written", async () => {
    const page = await openEditor();
    await loadTone(page, "Long", 200, 44_100);
    await page.evaluate(() => {
      // No save picker here: the browser edition downloads the file.
      delete (window as any).showSaveFilePicker;
      const seen: unknown[] = [];
      (window as any).__seen = seen;
      const status = document.getElementById("status-msg")!;
      new MutationObserver(() =>
        seen.push({
          status: status.textContent,
          cursor: getComputedStyle(document.getElementById("wave")!).cursor,
        }),
      ).observe(status, { childList: true, characterData: true, subtree: true });
    });
    await choose(page, "File", "save");
    await expect
      .poll(() => page.locator("#status-msg").textContent(), { timeout: 30_000 })
      .toBe("Downloaded Long.ovrs");
    expect(await page.evaluate(() => (window as any).__seen)).toEqual([
      { status: "Saving Long\u2026", cursor: "wait" },
      { status: "Downloaded Long.ovrs", cursor: "text" },
    ]);
    await page.close();
  }, 60_000);
});
