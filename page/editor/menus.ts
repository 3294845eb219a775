// The menubar drawn by the page does what a native menu would: pointer
// opening and switching, Alt + letter, arrows, Home, End, Escape and Tab,
// letters inside dialogs, and shortcut labels written for a Mac keyboard.
// The Recent submenu inside the File menu is recent-menu.ts.

import { anyDialogOpen } from "./dom";
import type { Scope } from "./scope";

export function menus(root: ParentNode = document): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(".menubar .menu"));
}

export function menuButton(menu: HTMLElement): HTMLElement | null {
  return menu.querySelector<HTMLElement>(".menu-btn");
}

export function openMenu(root: ParentNode = document): HTMLElement | null {
  return menus(root).find((menu) => menu.classList.contains("open")) ?? null;
}

/** The Recent submenu's close, so every way of closing the menus closes it too. */
let closeRecent: (() => void) | null = null;

/** Registers the Recent submenu's close with the menus; returns its removal. */
export function closeWithMenus(close: () => void): () => void {
  closeRecent = close;
  return () => {
    if (closeRecent) closeRecent = null;
  };
}

export function closeMenus(root: ParentNode = document): void {
  closeRecent?.();
  for (const menu of menus(root)) {
    menu.classList.remove("open");
    menuButton(menu)?.setAttribute("aria-expanded", "false");
  }
}

function showMenu(menu: HTMLElement): void {
  menu.classList.add("open");
  menuButton(menu)?.setAttribute("aria-expanded", "true");
}

function rendered(element: HTMLElement): boolean {
  return !element.hidden && element.getClientRects().length > 0;
}

export function enabled(element: HTMLElement): boolean {
  return !(element as HTMLButtonElement).disabled;
}

/** The enabled items of a menu in order, the Recent trigger among them, the entries of the Recent panel not. */
export function menuItems(menu: HTMLElement): HTMLElement[] {
  return Array.from(menu.querySelectorAll<HTMLElement>(".dropdown button")).filter(
    (item) => !item.closest(".recent-panel") && enabled(item) && !item.hidden,
  );
}

export function moveAmong(items: HTMLElement[], key: string): void {
  if (items.length === 0) return;
  const index = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (key === "Home") next = 0;
  else if (key === "End") next = items.length - 1;
  else if (index < 0) next = key === "ArrowDown" ? 0 : items.length - 1;
  else next = (index + (key === "ArrowDown" ? 1 : -1) + items.length) % items.length;
  items[next].focus();
}

// ---- Mac labels

export function isMacPlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return platform.startsWith("Mac");
}

export function macShortcutText(text: string, mac: boolean = isMacPlatform()): string {
  if (!mac) return text;
  return text.replaceAll("Ctrl+Shift+", "\u21e7\u2318").replaceAll("Ctrl+", "\u2318");
}

function rewriteShortcutLabels(mac: boolean): void {
  if (!mac) return;
  for (const element of document.querySelectorAll<HTMLElement>("kbd, [data-shortcut-label]")) {
    const text = element.textContent ?? "";
    if (text.includes("Ctrl+")) element.textContent = macShortcutText(text, mac);
  }
  for (const attribute of ["data-tip", "title", "aria-label"]) {
    for (const element of document.querySelectorAll<HTMLElement>(`[${attribute}*="Ctrl+"]`)) {
      element.setAttribute(attribute, macShortcutText(element.getAttribute(attribute) ?? "", mac));
    }
  }
}

// ---- Menubar pointer and keyboard

export interface MenubarHooks {
  /** Before a menu opens by a click or Alt + letter: the enabling rules and the Recent list. */
  beforeOpen(): void;
  focusWaveform(): void;
}

function menuLetter(menu: HTMLElement): string {
  return (menuButton(menu)?.dataset.mnemonic ?? "").toLowerCase();
}

/** The letter a key event stands for: its key, or the key position when Alt turned it into another character. */
function eventLetter(event: KeyboardEvent): string {
  const key = event.key.toLowerCase();
  if (key.length === 1 && key >= "a" && key <= "z") return key;
  const code = /^Key([A-Z])$/.exec(event.code);
  return code ? code[1].toLowerCase() : key;
}

export function setupMenuKeyboard(hooks: MenubarHooks, scope: Scope, mac: boolean = isMacPlatform()): void {
  rewriteShortcutLabels(mac);
  for (const menu of menus()) {
    const button = menuButton(menu);
    button?.setAttribute("aria-haspopup", "menu");
    button?.setAttribute("aria-keyshortcuts", `Alt+${menuLetter(menu).toUpperCase()}`);
  }

  const openByKey = (menu: HTMLElement): void => {
    closeMenus();
    const button = menuButton(menu);
    button?.focus();
    button?.click();
    menuItems(menu)[0]?.focus();
  };

  scope.listen(
    window,
    "keydown",
    (event) => {
      if (event.defaultPrevented || event.isComposing || event.ctrlKey || event.metaKey || anyDialogOpen()) return;
      const all = menus();
      if (event.altKey) {
        const letter = eventLetter(event);
        const menu = all.find((m) => menuLetter(m) === letter);
        if (menu) {
          event.preventDefault();
          event.stopPropagation();
          openByKey(menu);
          return;
        }
      }
      const menu = openMenu();
      if (!menu) return;
      const target = event.target as HTMLElement | null;
      const key = event.key;
      if (target?.closest?.(".recent-panel")) return;
      if (
        target?.id === "recent-trigger" &&
        ["ArrowDown", "ArrowRight", "Enter", " ", "Escape", "ArrowLeft"].includes(key)
      )
        return;
      const items = menuItems(menu);
      const letter = event.altKey ? "" : key.toLowerCase();
      const lettered = items.find((item) => (item.dataset.mnemonic ?? "").toLowerCase() === letter && letter !== "");
      const navigation = ["ArrowDown", "ArrowUp", "ArrowLeft", "ArrowRight", "Home", "End", "Escape", "Tab"].includes(
        key,
      );
      if (!lettered && !navigation) return;
      event.preventDefault();
      event.stopPropagation();
      if (lettered) {
        lettered.focus();
        lettered.click();
      } else if (key === "Escape") {
        closeMenus();
        menuButton(menu)?.focus();
      } else if (key === "Tab") {
        closeMenus();
        hooks.focusWaveform();
      } else if (key === "ArrowLeft" || key === "ArrowRight") {
        const index = all.indexOf(menu);
        openByKey(all[(index + (key === "ArrowRight" ? 1 : -1) + all.length) % all.length]);
      } else {
        moveAmong(items, key);
      }
    },
    { capture: true },
  );
}

export function setupMenuPointer(hooks: Pick<MenubarHooks, "beforeOpen">, scope: Scope): void {
  for (const menu of menus()) {
    const button = menuButton(menu);
    if (!button) continue;
    scope.listen(button, "click", (event) => {
      event.stopPropagation();
      const wasOpen = menu.classList.contains("open");
      closeMenus();
      if (wasOpen) return;
      hooks.beforeOpen();
      showMenu(menu);
    });
    scope.listen(menu, "pointerenter", () => {
      const other = menus().find((m) => m !== menu && m.classList.contains("open"));
      if (!other) return;
      closeMenus();
      showMenu(menu);
    });
  }
  scope.listen(window, "click", () => closeMenus());
}

// ---- Letters in dialogs

/** Marks a control's letter: its underline and its Alt shortcut. */
export function applyMnemonic(element: HTMLElement, letter: string = element.dataset.mnemonic ?? ""): void {
  if (!letter) return;
  element.dataset.mnemonic = letter.toLowerCase();
  const label = element instanceof HTMLLabelElement ? element : null;
  const control = label ? (label.control ?? element) : element;
  control.setAttribute("aria-keyshortcuts", `Alt+${letter.toUpperCase()}`);
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  const wanted = letter.toLowerCase();
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const text = node.data;
    const at = text.toLowerCase().indexOf(wanted);
    if (at < 0) continue;
    const mark = document.createElement("u");
    mark.textContent = text[at];
    const pieces: Node[] = [
      document.createTextNode(text.slice(0, at)),
      mark,
      document.createTextNode(text.slice(at + 1)),
    ];
    if (label && node.parentNode === label) {
      const caption = document.createElement("span");
      caption.className = "dialog-caption";
      caption.append(...pieces);
      node.replaceWith(caption);
    } else {
      node.replaceWith(...pieces);
    }
    return;
  }
}

function topmostDialog(): HTMLDialogElement | null {
  const open = Array.from(document.querySelectorAll<HTMLDialogElement>("dialog[open]")).filter((dialog) =>
    dialog.matches(":modal"),
  );
  return open.length ? open[open.length - 1] : null;
}

export function setupDialogMnemonics(scope: Scope): void {
  for (const element of document.querySelectorAll<HTMLElement>("dialog [data-mnemonic]")) applyMnemonic(element);
  scope.listen(
    window,
    "keydown",
    (event) => {
      if (!event.altKey || event.ctrlKey || event.metaKey || event.isComposing || event.defaultPrevented) return;
      const dialog = topmostDialog();
      if (!dialog) return;
      const letter = eventLetter(event);
      const element = Array.from(dialog.querySelectorAll<HTMLElement>("[data-mnemonic]")).find((candidate) => {
        if (candidate.dataset.mnemonic !== letter || !rendered(candidate)) return false;
        const control = candidate instanceof HTMLLabelElement ? candidate.control : candidate;
        return !!control && enabled(control as HTMLElement);
      });
      if (!element) return;
      event.preventDefault();
      event.stopPropagation();
      const control = (element instanceof HTMLLabelElement ? element.control : element) as HTMLElement;
      control.focus();
      if (control instanceof HTMLButtonElement) control.click();
      else if (control instanceof HTMLInputElement) {
        if (control.type === "checkbox" || control.type === "radio") control.click();
        else if (control.type === "number" || control.type === "text" || control.type === "search") control.select();
      }
    },
    { capture: true },
  );
}
