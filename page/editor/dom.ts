/** The element with an id; a missing one is a fault of the markup, reported at once. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) throw new Error(`The page has no element #${id}`);
  return element as T;
}

/** Scrolls a container just enough to show a child (nearest edge), without moving anything else. */
export function revealChild(container: HTMLElement, child: HTMLElement, axis: "x" | "y"): void {
  if (axis === "x") {
    const left = child.offsetLeft - container.offsetLeft;
    const right = left + child.offsetWidth;
    if (left < container.scrollLeft) container.scrollLeft = left;
    else if (right > container.scrollLeft + container.clientWidth) container.scrollLeft = right - container.clientWidth;
  } else {
    const top = child.offsetTop;
    const bottom = top + child.offsetHeight;
    if (top < container.scrollTop) container.scrollTop = top;
    else if (bottom > container.scrollTop + container.clientHeight) container.scrollTop = bottom - container.clientHeight;
  }
}

/** True while any dialog of the page is open. */
export function anyDialogOpen(): boolean {
  return document.querySelector("dialog[open]") !== null;
}
