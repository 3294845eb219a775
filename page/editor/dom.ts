import { Scope } from "./scope";

/** The element with an id; a missing one is a fault of the markup, reported at once. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`The page has no element #${id}`);
  return element as T;
}

/** Scrolls a container just enough to show a child (nearest edge), without moving anything else. */
export function revealChild(container: HTMLElement, child: HTMLElement, axis: "x" | "y"): void {
  const outer = container.getBoundingClientRect();
  const inner = child.getBoundingClientRect();
  if (axis === "x") {
    const left = inner.left - outer.left + container.scrollLeft;
    const right = left + inner.width;
    if (left < container.scrollLeft) container.scrollLeft = left;
    else if (right > container.scrollLeft + container.clientWidth) container.scrollLeft = right - container.clientWidth;
  } else {
    const top = inner.top - outer.top + container.scrollTop;
    const bottom = top + inner.height;
    if (top < container.scrollTop) container.scrollTop = top;
    else if (bottom > container.scrollTop + container.clientHeight)
      container.scrollTop = bottom - container.clientHeight;
  }
}

/** True while any dialog of the page is open. */
export function anyDialogOpen(): boolean {
  return document.querySelector("dialog[open]") !== null;
}

/**
 * Runs `work` once the page has shown its first frame, so that start-up work
 * the first paint does not need stays out of its way. A page that never paints
 * (a hidden tab) runs it after `fallbackMs`.
 */
export function afterFirstPaint(work: () => void, fallbackMs = 1000): void {
  // Whichever way comes first ends the other.
  const scope = new Scope();
  const run = (): void => {
    if (scope.isDisposed) return;
    scope.dispose();
    work();
  };
  scope.timeout(run, fallbackMs);
  // The frame callback runs before that frame paints; the task after it, once it has.
  if (typeof requestAnimationFrame === "function") scope.frame(() => scope.timeout(run, 0));
}
