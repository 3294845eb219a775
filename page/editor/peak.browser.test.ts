// The built page in Chromium: the Sound box's Peak after edits of a sound long
// enough to count as long work, against the edited sound's own samples.

import { beforeAll, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltEditor } from "./test-support/editor-fixture";

const editor = useBuiltEditor();
let context: BrowserContext;

beforeAll(async () => {
  context = await editor.chromium.context({ width: 1100, height: 680 });
});

const rate = 48_000;
/** The loud part that the edits amplify, cut, silence and fade. */
const loud = { start: 60 * rate, end: 70 * rate };

async function choose(page: Page, menu: string, action: string): Promise<void> {
  await page.click(`.menu-btn:has-text("${menu}")`);
  await page.click(`.dropdown [data-action="${action}"]`);
}

async function amplify(page: Page, db: string): Promise<void> {
  await choose(page, "Effect", "amplify");
  await page.fill("#amplify-db", db);
  await page.click("#amplify-ok");
}

const select = (page: Page, start: number, end: number) =>
  page.evaluate(([a, b]) => (window as any).__ovrasound.select(a, b), [start, end] as const);

const historyIndex = (page: Page) => page.evaluate(() => (window as any).__ovrasound.history.index as number);

/** Runs an edit and waits for it to move the history and end. */
async function step(page: Page, edit: () => Promise<unknown>): Promise<void> {
  const before = await historyIndex(page);
  await edit();
  await page.waitForFunction(
    (index) => (window as any).__ovrasound.history.index !== index && !document.body.classList.contains("busy"),
    before,
    { timeout: 30_000 },
  );
}

/** The peak the box shows for the whole sound, and the one measured from its samples. */
async function shownAndTrue(page: Page): Promise<{ shown: string; truth: string }> {
  await select(page, 0, 0);
  const truth = await page.evaluate(() => {
    const peak = (window as any).__ovrasound.sound.peak() as number;
    return peak > 0 ? `${(20 * Math.log10(peak)).toFixed(1)} dBFS` : "\u2014";
  });
  // The box measures a moment after the selection changed; give it ample time to.
  await page
    .waitForFunction((want) => document.getElementById("info-peak")!.textContent === want, truth, { timeout: 5_000 })
    .catch(() => undefined);
  return { shown: (await page.locator("#info-peak").textContent()) ?? "", truth };
}

describe("the Sound box's Peak on a long sound", () => {
  // [what, the edit, after the loud part was amplified by 6 dB]
  it.each<[string, (page: Page) => Promise<void>]>([
    [
      "a cut of the loudest part",
      async (page) => {
        await select(page, loud.start, loud.end);
        await choose(page, "Edit", "cut");
      },
    ],
    [
      "silence over the loudest part",
      async (page) => {
        await select(page, loud.start, loud.end);
        await choose(page, "Edit", "silence-selection");
      },
    ],
    [
      "a fade out over the loudest part",
      async (page) => {
        await select(page, loud.start - rate, loud.end);
        await choose(page, "Effect", "fade-out");
      },
    ],
    ["an undo of the amplify", (page) => page.click("#menubar-undo")],
  ])(
    "after %s, it is the edited sound's",
    async (_name, edit) => {
      const page = await editor.open(context);
      await page.evaluate(
        ({ seconds, rate }) => {
          const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
          const n = seconds * rate;
          const samples = new Float32Array(n);
          for (let i = 0; i < n; i++) samples[i] = 0.25 * Math.sin((2 * Math.PI * 330 * i) / rate);
          debug.load(new debug.Sound(rate, [samples, samples]), { name: "Long" });
        },
        { seconds: 200, rate },
      );
      expect(await shownAndTrue(page)).toEqual({ shown: "-12.0 dBFS", truth: "-12.0 dBFS" });
      await select(page, loud.start, loud.end);
      await step(page, () => amplify(page, "6"));
      const amplified = await shownAndTrue(page);
      expect(amplified.shown).toBe(amplified.truth);
      expect(amplified.shown).not.toBe("-12.0 dBFS");
      await step(page, () => edit(page));
      const after = await shownAndTrue(page);
      expect(after.shown).toBe(after.truth);
      await page.close();
    },
    90_000,
  );
});
