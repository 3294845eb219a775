// The page-wide keyboard: the shortcut tables and the plain editing keys.
// It runs after the menu and dialog handlers, which stop what they take.

import type { ActionName } from "./actions";
import type { Editor } from "./controller";

/** Ctrl (or Cmd) + lower-case key. */
export const ctrlShortcuts: Readonly<Record<string, ActionName>> = {
  w: "close",
  s: "save",
  o: "open",
  n: "new",
  z: "undo",
  y: "redo",
  x: "cut",
  c: "copy",
  v: "paste",
  a: "select-all",
  t: "trim",
  l: "silence-selection",
  "1": "zoom-in",
  "3": "zoom-out",
  f: "zoom-fit",
  e: "zoom-selection",
};

/** Ctrl (or Cmd) + Shift + lower-case key. */
export const ctrlShiftShortcuts: Readonly<Record<string, ActionName>> = {
  s: "save-as",
  i: "import",
  z: "redo",
};

/** Inside a text field these keys keep their text-editing meaning. */
const fieldEditingActions: ReadonlySet<ActionName> = new Set(["cut", "copy", "paste", "select-all", "undo", "redo"]);

export function shortcutAction(key: string, shift: boolean): ActionName | null {
  if (key === "+" || key === "=") return "zoom-in";
  if (key === "-") return "zoom-out";
  const table = shift ? ctrlShiftShortcuts : ctrlShortcuts;
  return Object.hasOwn(table, key) ? table[key] : null;
}

export interface KeyEventLike {
  readonly key: string;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly shiftKey: boolean;
  readonly altKey: boolean;
  readonly isComposing: boolean;
  readonly defaultPrevented: boolean;
  readonly target: EventTarget | null;
  preventDefault(): void;
}

export interface KeyboardHost {
  readonly editor: Editor;
  dialogOpen(): boolean;
  menuOpen(): boolean;
  closeMenus(): void;
  /** Runs an action; a failure becomes a status message. */
  trigger(name: ActionName): Promise<void>;
}

/** Input types that are controls rather than places to type text. */
const controlInputTypes: ReadonlySet<string> = new Set([
  "button",
  "checkbox",
  "color",
  "file",
  "image",
  "radio",
  "range",
  "reset",
  "submit",
]);

/**
 * Who keeps the plain keys of the focused element: a text field keeps every
 * key but the editor's own shortcuts, a form control (any other input, a
 * select) keeps the plain keys, and anything else (buttons, tabs, menu items,
 * the waveform) leaves them to the editor, so Space never presses a button.
 */
type KeyOwner = "text" | "control" | null;

function keyOwner(target: EventTarget | null): KeyOwner {
  const element = target as { tagName?: unknown; type?: unknown; isContentEditable?: unknown } | null;
  if (element?.isContentEditable === true) return "text";
  const tag = element?.tagName;
  if (tag === "TEXTAREA") return "text";
  if (tag === "SELECT") return "control";
  if (tag !== "INPUT") return null;
  const type = typeof element?.type === "string" ? element.type.toLowerCase() : "text";
  return controlInputTypes.has(type) ? "control" : "text";
}

export function handleEditorKey(event: KeyEventLike, host: KeyboardHost): void {
  if (event.defaultPrevented || event.isComposing || host.dialogOpen()) return;
  const editor = host.editor;
  const k = event.key.toLowerCase();
  const owner = keyOwner(event.target);
  const typing = owner === "text";
  const recording = editor.recording;
  if (recording && event.key !== " ") return;

  if (event.ctrlKey || event.metaKey) {
    const action = shortcutAction(k, event.shiftKey);
    if (!action || (typing && fieldEditingActions.has(action))) return;
    event.preventDefault();
    host.closeMenus();
    void host.trigger(action);
    return;
  }
  if (owner !== null || event.altKey) return;
  if (event.key === " ") {
    // Space is the transport's from a button or a menu item too; an open menu closes as for a shortcut.
    event.preventDefault();
    host.closeMenus();
    void host.trigger(recording ? "stop" : "play");
    return;
  }
  if (host.menuOpen() || !editor.currentDocument) return;

  const doc = editor.doc;
  const { start, end } = doc.sel;
  const hasSelection = end > start;
  const step = Math.max(1, Math.round(editor.view.spp * (event.shiftKey ? 1 : 10)));
  switch (event.key) {
    case "Home":
      event.preventDefault();
      if (event.shiftKey) editor.setSelection({ start: 0, end }, { reveal: true });
      else void host.trigger("to-start");
      return;
    case "End":
      event.preventDefault();
      if (event.shiftKey) editor.setSelection({ start, end: doc.sound.length }, { reveal: true });
      else void host.trigger("to-end");
      return;
    case "ArrowLeft":
    case "ArrowRight": {
      event.preventDefault();
      const sign = event.key === "ArrowLeft" ? -1 : 1;
      if (event.shiftKey) {
        editor.setSelection({ start, end: Math.max(start, end + sign * step) }, { reveal: true });
        return;
      }
      const cursor = hasSelection ? (sign < 0 ? start : end) : start + sign * step;
      editor.setSelection({ start: cursor, end: cursor });
      editor.reveal(editor.doc.sel.start);
      return;
    }
    case "Delete":
    case "Backspace":
      if (!hasSelection) return;
      event.preventDefault();
      void host.trigger("delete");
      return;
    case "Escape":
      if (!hasSelection) return;
      event.preventDefault();
      editor.setSelection({ start, end: start });
      return;
  }
}
