// Work that blocks the page for long enough to be seen is announced before
// it starts: whatever closed (a dialog) is gone from the screen, the status
// bar says what is being done and the cursor is busy, until the work ends.
// What counts is the work's own cost, the samples it reads or makes, never
// the length of the sound it works on: an edit of blocks costs its edges.

import { Scope } from "./scope";

/** Work over fewer samples than this ends soon enough to run at once. */
export const longWorkSamples = 1 << 23;

/**
 * Runs work that may take long; its text says what is being done, and
 * `samples` how many samples it reads or makes.
 */
export type LongWork = <T>(text: string, work: () => T | Promise<T>, samples: number) => T | Promise<T>;

/** Short work, and every editor without a window: run it now. */
export const runNow: LongWork = (_text, work) => work();

export interface BusyDeps {
  /** Shows the text until the returned function is called. */
  progress(text: string): () => void;
  /** The element whose class `busy` makes the cursor busy. */
  root: HTMLElement;
  /** Resolves once the screen shows what was changed before. */
  painted?: () => Promise<void>;
}

/**
 * Resolves after the next frame was drawn and the cursor brought up to date,
 * or after a while when no frame comes (a hidden window draws none).
 */
export function afterPaint(): Promise<void> {
  // The web view updates the cursor on a timer of its own after the style changed.
  const cursorSettleMs = 60;
  const fallbackMs = 250;
  return new Promise((resolve) => {
    const scope = new Scope();
    const done = (): void => {
      scope.dispose();
      resolve();
    };
    scope.timeout(done, fallbackMs);
    scope.frame(() => scope.timeout(done, cursorSettleMs));
  });
}

export function createLongWork(deps: BusyDeps): LongWork {
  const painted = deps.painted ?? afterPaint;
  let running = 0;
  return <T>(text: string, work: () => T | Promise<T>, samples: number): T | Promise<T> => {
    if (samples < longWorkSamples) return work();
    const end = deps.progress(text);
    running += 1;
    deps.root.classList.add("busy");
    const finish = (): void => {
      running -= 1;
      if (running === 0) deps.root.classList.remove("busy");
      end();
    };
    return painted()
      .then(() => work())
      .finally(finish);
  };
}
