import { describe, expect, it, vi } from "vitest";
import { Scope } from "./scope";
import { Emitter } from "./events";
import { Sound } from "../engine/sound";
import { fakeView } from "./test-support/fake-view";

const listenerCount = (element: { handlers: Map<string, Set<unknown>> }) =>
  [...element.handlers.values()].reduce((sum, set) => sum + set.size, 0);

describe("scopes", () => {
  it("release newest first, once, children with their parent, and anything added afterwards at once", () => {
    const order: string[] = [];
    const root = new Scope();
    root.add(() => order.push("first"));
    const child = root.child();
    child.add(() => order.push("child"));
    root.add(() => order.push("last"));
    root.dispose();
    root.dispose();
    expect(order).toEqual(["last", "child", "first"]);
    root.add(() => order.push("late"));
    expect(order.at(-1)).toBe("late");
  });

  it("a child disposed early leaves its parent, and a timer that fired is no longer released", () => {
    vi.useFakeTimers();
    try {
      const root = new Scope();
      const fired = vi.fn();
      root.timeout(fired, 10);
      const cancelled = vi.fn();
      root.timeout(cancelled, 50);
      vi.advanceTimersByTime(20);
      const child = root.child();
      const released = vi.fn();
      child.add(released);
      child.dispose();
      expect(released).toHaveBeenCalledOnce();
      root.dispose();
      vi.advanceTimersByTime(100);
      expect(fired).toHaveBeenCalledOnce();
      expect(cancelled).not.toHaveBeenCalled();
      expect(released).toHaveBeenCalledOnce();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a timer cancelled or fired leaves the scope, so a hover delay started again and again holds nothing", () => {
    vi.useFakeTimers();
    const clear = vi.spyOn(globalThis, "clearTimeout");
    try {
      const root = new Scope();
      for (let i = 0; i < 1000; i++) root.timeout(() => {}, 150)();
      root.timeout(() => {}, 10);
      vi.advanceTimersByTime(20);
      const pending = vi.fn();
      root.timeout(pending, 50);
      clear.mockClear();
      root.dispose();
      vi.advanceTimersByTime(100);
      expect([clear.mock.calls.length, pending.mock.calls.length]).toEqual([1, 0]);
    } finally {
      clear.mockRestore();
      vi.useRealTimers();
    }
  });

  it("an event's unsubscribe stops it; a listener removed while the event runs still hears that one", () => {
    const events = new Emitter<{ changed: { n: number } }>();
    const heard: number[] = [];
    const off = events.on("changed", ({ n }) => heard.push(n));
    events.on("changed", () => off());
    events.emit("changed", { n: 1 });
    events.emit("changed", { n: 2 });
    expect(heard).toEqual([1]);
  });
});

describe("a dropped view", () => {
  it("leaves no listener on its elements, also in the middle of a drag", () => {
    const { view, stage, canvas } = fakeView(1000);
    view.setSound(new Sound(1000, [new Float32Array(10_000)]));
    canvas.fire("pointerdown", { button: 0, clientX: 100, pointerId: 1 });
    expect(listenerCount(canvas)).toBeGreaterThan(2);
    const reports: unknown[] = [];
    view.events.on("select", ({ sel }) => reports.push(sel));
    view.dispose();
    expect(listenerCount(canvas)).toBe(0);
    expect(listenerCount(stage)).toBe(0);
    canvas.fire("pointermove", { clientX: 300 });
    expect(reports).toEqual([]);
  });
});
