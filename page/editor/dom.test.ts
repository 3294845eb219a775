import { afterEach, describe, expect, it, vi } from "vitest";
import { afterFirstPaint } from "./dom";

describe("afterFirstPaint", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  // frameAt: when the page's first frame comes (ms), or null when it never does;
  // undefined stands for a page without frame callbacks at all.
  const cases: { name: string; frameAt: number | null | undefined; runsAt: number }[] = [
    { name: "in the task after the first frame", frameAt: 30, runsAt: 31 },
    { name: "after the fallback when no frame comes", frameAt: null, runsAt: 1000 },
    { name: "after the fallback without frame callbacks", frameAt: undefined, runsAt: 1000 },
  ];
  it.each(cases)("runs the work once, $name", ({ frameAt, runsAt }) => {
    vi.useFakeTimers();
    if (frameAt === undefined) {
      vi.stubGlobal("requestAnimationFrame", undefined);
    } else {
      vi.stubGlobal("cancelAnimationFrame", () => {});
      vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
        if (frameAt === null) return 1;
        setTimeout(() => {
          callback(frameAt);
          // The frame's own callback runs before that frame paints: not yet.
          expect(work).not.toHaveBeenCalled();
        }, frameAt);
        return 1;
      });
    }
    const work = vi.fn();
    afterFirstPaint(work);
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(runsAt - 1);
    expect(work).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(work).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(5000);
    expect(work).toHaveBeenCalledTimes(1);
  });
});
