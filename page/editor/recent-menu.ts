// The File ▸ Recent submenu: its panel, one entry per remembered file, most
// recent first; where the panel goes beside its trigger; and how the pointer,
// the focus and the keys open, close and move through it.

import { closeMenus, closeWithMenus, enabled, menuButton, menuItems, moveAmong } from "./menus";
import { isSoundHandle } from "./files";
import { relativeAge, type RecentFileRecord } from "./recent";
import type { Scope } from "./scope";

export const noRecentText = "No recent sounds";

export const recentCloseDelayMs = 150;

export interface RecentMenuDeps {
  list(): Promise<RecentFileRecord[]>;
  reopen(record: RecentFileRecord): unknown;
  closeMenus(): void;
}

/** Returns the renderer of the panel; each call reads the store anew. */
export function recentListRenderer(panel: HTMLElement, deps: RecentMenuDeps, scope: Scope): () => Promise<void> {
  // The entries as last rendered, in the panel's order; the panel listens for all of them.
  let shown: readonly RecentFileRecord[] = [];
  scope.listen(panel, "click", (event) => {
    const item = (event.target as HTMLElement).closest?.("button");
    const record = item ? shown[Array.from(panel.children).indexOf(item)] : undefined;
    if (!record) return;
    event.stopPropagation();
    deps.closeMenus();
    void deps.reopen(record);
  });
  return async () => {
    const records = await deps.list();
    shown = records;
    if (records.length === 0) {
      const empty = document.createElement("div");
      empty.className = "empty";
      empty.textContent = noRecentText;
      panel.replaceChildren(empty);
      return;
    }
    const now = Date.now();
    panel.replaceChildren(
      ...records.map((record) => {
        const item = document.createElement("button");
        item.type = "button";
        item.setAttribute("role", "menuitem");
        item.title = isSoundHandle(record.handle) ? record.handle.nativePath : record.name;
        const name = document.createElement("span");
        name.className = "recent-name";
        name.textContent = record.name;
        const when = document.createElement("span");
        when.className = "when";
        when.textContent = relativeAge(record.time, now);
        item.append(name, when);
        return item;
      }),
    );
  };
}

// ---- Placement

export interface TriggerRect {
  left: number;
  right: number;
  top: number;
}

export interface PanelLimits {
  toLeft: boolean;
  minWidth: number;
  maxWidth: number;
  maxHeight: number;
}

export function recentPanelLimits(trigger: TriggerRect, windowWidth: number, windowHeight: number): PanelLimits {
  const right = windowWidth - trigger.right - 12;
  const left = trigger.left - 12;
  const toLeft = right < 360 && left > right;
  const available = Math.max(0, toLeft ? left : right);
  return {
    toLeft,
    minWidth: Math.min(560, available),
    maxWidth: Math.min(720, available),
    maxHeight: Math.max(0, windowHeight - 24),
  };
}

export function recentPanelPosition(
  trigger: TriggerRect,
  toLeft: boolean,
  panel: { width: number; height: number },
  windowHeight: number,
): { left: number; top: number } {
  const left = toLeft ? trigger.left - panel.width + 1 : trigger.right - 1;
  const top = Math.max(12, Math.min(trigger.top - 4, windowHeight - panel.height - 12));
  return { left, top };
}

// ---- Opening, closing and keys

export interface RecentSubmenu {
  close(focusTrigger?: boolean): void;
  readonly isOpen: boolean;
}

/** The submenu's elements; `fileMenu` is the menu that holds it. */
interface RecentParts {
  container: HTMLElement;
  trigger: HTMLElement;
  panel: HTMLElement;
  fileMenu: HTMLElement | null;
}

function recentParts(): RecentParts | null {
  const container = document.getElementById("recent-submenu");
  const trigger = document.getElementById("recent-trigger");
  const panel = document.getElementById("recent-list");
  if (!container || !trigger || !panel) return null;
  return { container, trigger, panel, fileMenu: container.closest<HTMLElement>(".menu") };
}

/** Puts the panel beside its trigger, within the window. */
function placeRecentPanel({ trigger, panel }: RecentParts): void {
  const t = trigger.getBoundingClientRect();
  const limits = recentPanelLimits(t, window.innerWidth, window.innerHeight);
  panel.style.minWidth = `${limits.minWidth}px`;
  panel.style.maxWidth = `${limits.maxWidth}px`;
  panel.style.maxHeight = `${limits.maxHeight}px`;
  const size = panel.getBoundingClientRect();
  const { left, top } = recentPanelPosition(t, limits.toLeft, size, window.innerHeight);
  panel.style.left = `${left}px`;
  panel.style.top = `${top}px`;
}

/** Opening and closing the submenu: the list is drawn on each opening, and a close can wait a moment. */
class RecentSubmenuState {
  /** The list being drawn, so keys can wait for its entries. */
  rendering: Promise<void> = Promise.resolve();
  /** Set while the trigger takes the focus back, so that focus does not open it again. */
  keepClosedOnFocus = false;
  private cancelClose: (() => void) | null = null;

  constructor(
    private readonly parts: RecentParts,
    private readonly renderRecent: () => Promise<void>,
    private readonly scope: Scope,
  ) {}

  get isOpen(): boolean {
    return this.parts.container.classList.contains("open");
  }

  open(): void {
    this.cancelTimer();
    if (!this.parts.fileMenu?.classList.contains("open") || this.isOpen) return;
    this.parts.container.classList.add("open");
    this.parts.trigger.setAttribute("aria-expanded", "true");
    placeRecentPanel(this.parts);
    this.rendering = this.renderRecent().then(
      () => {
        if (this.isOpen) placeRecentPanel(this.parts);
      },
      () => undefined,
    );
  }

  close(focusTrigger = false): void {
    this.cancelTimer();
    this.parts.container.classList.remove("open");
    this.parts.trigger.setAttribute("aria-expanded", "false");
    if (focusTrigger) {
      this.keepClosedOnFocus = true;
      this.parts.trigger.focus();
      this.keepClosedOnFocus = false;
    }
  }

  closeSoon(): void {
    this.cancelTimer();
    this.cancelClose = this.scope.timeout(() => {
      this.cancelClose = null;
      this.close();
    }, recentCloseDelayMs);
  }

  entries(): HTMLElement[] {
    return Array.from(this.parts.panel.querySelectorAll<HTMLElement>("button")).filter(enabled);
  }

  private cancelTimer(): void {
    this.cancelClose?.();
    this.cancelClose = null;
  }
}

/** The pointer and the focus open it; leaving it closes it after a moment. */
function listenToRecentPointer(parts: RecentParts, submenu: RecentSubmenuState, scope: Scope): void {
  const { container, trigger } = parts;
  scope.listen(container, "pointerenter", () => submenu.open());
  scope.listen(container, "pointerleave", () => submenu.closeSoon());
  scope.listen(trigger, "focus", () => {
    if (!submenu.keepClosedOnFocus) submenu.open();
  });
  scope.listen(trigger, "click", (event) => {
    event.stopPropagation();
    submenu.open();
  });
  scope.listen(window, "resize", () => {
    if (submenu.isOpen) placeRecentPanel(parts);
  });
}

/** The keys inside the submenu: open it, choose or move among its entries, leave it. */
function listenToRecentKeys({ container, trigger }: RecentParts, submenu: RecentSubmenuState, scope: Scope): void {
  scope.listen(container, "keydown", (event) => {
    const key = event.key;
    const onTrigger = event.target === trigger;
    const entry = (event.target as HTMLElement).closest?.(".recent-panel") ? (event.target as HTMLElement) : null;
    const handled = (): void => {
      event.preventDefault();
      event.stopPropagation();
    };
    if (key === "ArrowRight" || (onTrigger && (key === "ArrowDown" || key === "Enter" || key === " "))) {
      handled();
      submenu.open();
      void submenu.rendering.then(() => submenu.entries()[0]?.focus());
    } else if (entry && (key === "Enter" || key === " ")) {
      handled();
      entry.click();
    } else if ((key === "ArrowLeft" || key === "Escape") && submenu.isOpen) {
      handled();
      submenu.close(true);
    } else if (entry && (key === "ArrowDown" || key === "ArrowUp" || key === "Home" || key === "End")) {
      handled();
      moveAmong(submenu.entries(), key);
    }
  });
}

/** What the menubar and the submenu leave: keys while no menu is open, and the focus leaving the menu. */
function listenToFileMenuKeys(fileMenu: HTMLElement, submenu: RecentSubmenuState, scope: Scope): void {
  scope.listen(fileMenu, "keydown", (event) => {
    const key = event.key;
    const button = menuButton(fileMenu);
    if (key === "Escape") {
      event.preventDefault();
      closeMenus();
      button?.focus();
    } else if (key === "ArrowDown" || key === "ArrowUp") {
      event.preventDefault();
      if (!fileMenu.classList.contains("open")) button?.click();
      submenu.close();
      moveAmong(menuItems(fileMenu), key);
    }
  });
  scope.listen(fileMenu, "focusout", (event) => {
    const next = event.relatedTarget as Node | null;
    if (!next || !fileMenu.contains(next)) closeMenus();
  });
}

export function setupRecentSubmenu(renderRecent: () => Promise<void>, scope: Scope): RecentSubmenu {
  const parts = recentParts();
  if (!parts) return { close() {}, isOpen: false };
  const submenu = new RecentSubmenuState(parts, renderRecent, scope);
  scope.add(closeWithMenus(() => submenu.close()));
  listenToRecentPointer(parts, submenu, scope);
  listenToRecentKeys(parts, submenu, scope);
  if (parts.fileMenu) listenToFileMenuKeys(parts.fileMenu, submenu, scope);
  return {
    close: (focusTrigger) => submenu.close(focusTrigger),
    get isOpen() {
      return submenu.isOpen;
    },
  };
}
