// One test file's built editor in Chromium: the page built and served and a
// browser started before its tests, all of it removed after them.

import { afterAll, beforeAll, expect } from "vitest";
import { rmSync } from "node:fs";
import type { BrowserContext, Page } from "playwright-core";
import { buildPage, launchChromium, serve, type Chromium, type Served } from "./browser";

export interface BuiltEditor {
  readonly served: Served;
  readonly chromium: Chromium;
  /**
   * Opens the editor in a new page of `context` and waits for `ready` on its
   * window; with `failOnPageError`, an error while loading fails the test.
   */
  open(context: BrowserContext, ready?: string, failOnPageError?: boolean): Promise<Page>;
}

export function useBuiltEditor(chromiumArgs: string[] = [], setupMs = 60_000): BuiltEditor {
  let out = "";
  let served: Served | undefined;
  let chromium: Chromium | undefined;
  beforeAll(async () => {
    out = await buildPage();
    served = await serve(out);
    chromium = await launchChromium(chromiumArgs);
  }, setupMs);
  afterAll(async () => {
    await chromium?.close();
    await served?.close();
    if (out) rmSync(out, { recursive: true, force: true });
  });
  return {
    get served() {
      return served!;
    },
    get chromium() {
      return chromium!;
    },
    async open(context, ready = "__ovrasound", failOnPageError = true) {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on("pageerror", (error) => errors.push(error.message));
      await page.goto(served!.url);
      await page.waitForFunction((name) => name in window, ready);
      if (failOnPageError) expect(errors).toEqual([]);
      return page;
    },
  };
}
