// Tooltips of controls with data-tip: one floating element placed inside the
// window, shown after a short hover and gone at the first click or key.

import type { Scope } from "./scope";

export const tooltipDelayMs = 150;
const edge = 4;
const gap = 6;

/** Where a tooltip of a size goes for a control's rectangle: below it, centred, inside the window; above when there is no room below. */
export function tooltipPosition(
  control: { left: number; right: number; top: number; bottom: number },
  tip: { width: number; height: number },
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  const centre = (control.left + control.right) / 2;
  const left = Math.max(edge, Math.min(centre - tip.width / 2, windowWidth - tip.width - edge));
  let top = control.bottom + gap;
  if (top + tip.height > windowHeight - edge) top = Math.max(edge, control.top - gap - tip.height);
  return { left, top };
}

export function setupTooltips(scope: Scope, root: HTMLElement = document.body): void {
  const tip = document.createElement("div");
  tip.className = "tooltip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  root.append(tip);
  scope.add(() => tip.remove());
  let cancelShow: (() => void) | null = null;
  let owner: HTMLElement | null = null;

  const hide = (): void => {
    cancelShow?.();
    cancelShow = null;
    owner = null;
    tip.hidden = true;
  };
  scope.add(hide);

  const show = (control: HTMLElement): void => {
    tip.textContent = control.dataset.tip ?? "";
    tip.hidden = false;
    tip.style.left = "0px";
    tip.style.top = "0px";
    const at = tooltipPosition(
      control.getBoundingClientRect(),
      tip.getBoundingClientRect(),
      window.innerWidth,
      window.innerHeight,
    );
    tip.style.left = `${at.left}px`;
    tip.style.top = `${at.top}px`;
  };

  scope.listen(root, "pointerover", (event) => {
    const control = (event.target as HTMLElement).closest?.<HTMLElement>("[data-tip]") ?? null;
    if (control === owner) return;
    hide();
    if (!control) return;
    owner = control;
    cancelShow = scope.timeout(() => {
      cancelShow = null;
      if (owner === control && control.isConnected) show(control);
    }, tooltipDelayMs);
  });
  scope.listen(root, "pointerleave", hide);
  scope.listen(window, "pointerdown", hide, { capture: true });
  scope.listen(window, "keydown", hide, { capture: true });
  scope.listen(window, "blur", hide);
}
