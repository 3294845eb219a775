import { describe, expect, it } from "vitest";
import { Sound } from "../engine/sound";
import { Editor } from "./controller";
import { fakeView } from "./test-support/fake-view";
import { handleEditorKey, shortcutAction, type KeyEventLike } from "./keyboard";
import type { ActionName } from "./actions";

interface Press {
  key: string;
  ctrl?: boolean;
  meta?: boolean;
  shift?: boolean;
  alt?: boolean;
  composing?: boolean;
  prevented?: boolean;
  target?: Target;
}

/** A focused element as the key handler sees it. */
interface Target {
  tagName: string;
  type?: string;
  isContentEditable?: boolean;
}

function setup(options: { dialog?: boolean; menu?: boolean; recording?: boolean; length?: number } = {}) {
  const { view } = fakeView(1040);
  const editor = new Editor(
    view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => Promise.reject(new Error("none")),
    },
    { links: () => ({ transport: { playing: false, stopPlayback: () => {} } }) },
  );
  const length = options.length ?? 100_000;
  editor.createDocument(new Sound(44_100, [new Float32Array(length)]), { label: "Open" });
  view.zoom(10); // 10 frames a pixel: a plain arrow moves 100 frames, Shift + arrow 10
  if (options.recording) editor.beginRecording({ duration: 0, stop() {} });
  const ran: ActionName[] = [];
  let closed = 0;
  const host = {
    editor,
    dialogOpen: () => !!options.dialog,
    menuOpen: () => !!options.menu,
    closeMenus: () => void closed++,
    trigger: async (name: ActionName) => void ran.push(name),
  };
  const press = (p: Press) => {
    let prevented = p.prevented ?? false;
    const event: KeyEventLike = {
      key: p.key,
      ctrlKey: !!p.ctrl,
      metaKey: !!p.meta,
      shiftKey: !!p.shift,
      altKey: !!p.alt,
      isComposing: !!p.composing,
      defaultPrevented: prevented,
      target: (p.target ?? null) as EventTarget | null,
      preventDefault: () => void (prevented = true),
    };
    handleEditorKey(event, host);
    return prevented;
  };
  return { editor, press, ran, closes: () => closed, sel: () => ({ ...editor.doc.sel }) };
}

describe("shortcut tables", () => {
  it.each([
    ["w", false, "close"],
    ["s", false, "save"],
    ["o", false, "open"],
    ["n", false, "new"],
    ["z", false, "undo"],
    ["y", false, "redo"],
    ["x", false, "cut"],
    ["c", false, "copy"],
    ["v", false, "paste"],
    ["a", false, "select-all"],
    ["t", false, "trim"],
    ["l", false, "silence-selection"],
    ["1", false, "zoom-in"],
    ["3", false, "zoom-out"],
    ["f", false, "zoom-fit"],
    ["e", false, "zoom-selection"],
    ["s", true, "save-as"],
    ["i", true, "import"],
    ["z", true, "redo"],
    ["+", false, "zoom-in"],
    ["=", true, "zoom-in"],
    ["-", false, "zoom-out"],
    ["1", true, null],
    ["a", true, null],
    ["q", false, null],
    ["constructor", false, null],
  ] as const)("Ctrl %s (Shift %s) is %s", (key, shift, action) => {
    expect(shortcutAction(key, shift)).toBe(action);
  });

  it("Ctrl or Cmd runs the action, closes the menus and takes the key; an unbound key passes on", () => {
    const { press, ran, closes } = setup({ menu: true });
    expect(press({ key: "Z", ctrl: true, shift: true })).toBe(true);
    expect(press({ key: "a", meta: true })).toBe(true);
    expect(press({ key: "q", ctrl: true })).toBe(false);
    expect(ran).toEqual(["redo", "select-all"]);
    expect(closes()).toBe(2);
  });
});

describe("text fields keep their editing keys", () => {
  it.each([
    ["a text input", { tagName: "INPUT", type: "text" }],
    ["an input without a type", { tagName: "INPUT" }],
    ["a number field", { tagName: "INPUT", type: "number" }],
    ["a search field", { tagName: "INPUT", type: "search" }],
    ["a text area", { tagName: "TEXTAREA", type: "textarea" }],
    ["an editable element", { tagName: "DIV", isContentEditable: true }],
  ] as [string, Target][])("in %s", (_, target) => {
    const { press, ran, editor } = setup();
    editor.setSelection({ start: 10, end: 500 });
    for (const key of ["z", "y", "x", "c", "v", "a"]) expect(press({ key, ctrl: true, target }), key).toBe(false);
    expect(press({ key: "z", ctrl: true, shift: true, target })).toBe(false);
    for (const key of ["Delete", "Backspace", "ArrowLeft", "Home", " ", "Escape"])
      expect(press({ key, target }), key).toBe(false);
    // Saving still works from a field.
    expect(press({ key: "s", ctrl: true, target })).toBe(true);
    expect(ran).toEqual(["save"]);
    expect(editor.doc.sel).toEqual({ start: 10, end: 500 });
  });
});

describe("form controls keep the plain keys, buttons leave them to the editor; Ctrl shortcuts are the editor's on both", () => {
  const plain = [" ", "Delete", "Backspace", "ArrowLeft", "ArrowRight", "ArrowUp", "Home", "End"];
  it.each([
    ["the volume slider", { tagName: "INPUT", type: "range" }],
    ["a check box", { tagName: "INPUT", type: "checkbox" }],
    ["a radio button", { tagName: "INPUT", type: "radio" }],
    ["an input button", { tagName: "INPUT", type: "submit" }],
    ["the WAV format select", { tagName: "SELECT", type: "select-one" }],
  ] as [string, Target][])("%s keeps them", (_, target) => {
    const { press, ran, editor, sel } = setup();
    editor.setSelection({ start: 1000, end: 3000 });
    // Every Ctrl shortcut acts, the text-editing ones too, and the browser's meaning is taken away.
    for (const key of ["z", "y", "x", "c", "v", "a", "s"]) expect(press({ key, ctrl: true, target }), key).toBe(true);
    expect(press({ key: "z", ctrl: true, shift: true, target })).toBe(true);
    expect(ran).toEqual(["undo", "redo", "cut", "copy", "paste", "select-all", "save", "redo"]);
    for (const key of plain) expect(press({ key, target }), key).toBe(false);
    expect(ran).toHaveLength(8);
    expect(sel()).toEqual({ start: 1000, end: 3000 });
  });

  it.each([
    ["a toolstrip button", { tagName: "BUTTON", type: "button" }, {}],
    ["a menu item in an open menu", { tagName: "BUTTON", type: "button" }, { menu: true }],
    ["the waveform", { tagName: "CANVAS" }, {}],
  ] as [string, Target, { menu?: boolean }][])("Space on %s plays and is never the control's", (_, target, options) => {
    const { press, ran, closes } = setup(options);
    expect(press({ key: " ", target })).toBe(true);
    expect(ran).toEqual(["play"]);
    expect(closes()).toBe(1);
  });

  it("a button leaves every plain key to the editor, Enter excepted", () => {
    const target: Target = { tagName: "BUTTON", type: "button" };
    const { press, ran, editor, sel } = setup();
    editor.setSelection({ start: 1000, end: 3000 });
    expect(press({ key: "Enter", target })).toBe(false);
    expect(press({ key: "ArrowRight", target })).toBe(true);
    expect(sel()).toEqual({ start: 3000, end: 3000 });
    editor.setSelection({ start: 1000, end: 3000 });
    for (const key of ["Delete", "Home", "End"]) expect(press({ key, target }), key).toBe(true);
    expect(ran).toEqual(["delete", "to-start", "to-end"]);
  });
});

describe("nothing acts", () => {
  it.each([
    ["with a dialog open", { dialog: true }, {}],
    ["when the default was prevented", {}, { prevented: true }],
    ["during composition", {}, { composing: true }],
  ] as const)("%s", (_, options, event) => {
    const { press, ran, sel, editor } = setup(options);
    editor.setSelection({ start: 10, end: 500 });
    for (const key of ["Delete", " ", "Home", "ArrowRight", "Escape"]) press({ key, ...event });
    press({ key: "x", ctrl: true, ...event });
    expect(ran).toEqual([]);
    expect(sel()).toEqual({ start: 10, end: 500 });
  });

  it("with Alt held or a menu open, plain keys are left to others; Space is the editor's with a menu open", () => {
    const { press, ran } = setup({ menu: true });
    expect(press({ key: "ArrowRight" })).toBe(false);
    expect(press({ key: "Home" })).toBe(false);
    expect(press({ key: " ", alt: true })).toBe(false);
    expect(ran).toEqual([]);
  });
});

describe("while recording", () => {
  it("only Space acts, and it stops the recording, also from the button just clicked", () => {
    const { press, ran } = setup({ recording: true });
    expect(press({ key: "s", ctrl: true })).toBe(false);
    expect(press({ key: "Home" })).toBe(false);
    expect(press({ key: " " })).toBe(true);
    expect(press({ key: " ", target: { tagName: "BUTTON", type: "button" } })).toBe(true);
    expect(ran).toEqual(["stop", "stop"]);
  });
});

describe("plain keys", () => {
  const rows: { keys: Press[]; from: [number, number]; to: [number, number]; ran?: ActionName[] }[] = [
    { keys: [{ key: "ArrowRight" }], from: [1000, 1000], to: [1100, 1100] },
    { keys: [{ key: "ArrowLeft" }], from: [50, 50], to: [0, 0] },
    { keys: [{ key: "ArrowRight" }], from: [99_950, 99_950], to: [100_000, 100_000] },
    { keys: [{ key: "ArrowLeft" }], from: [1000, 3000], to: [1000, 1000] },
    { keys: [{ key: "ArrowRight" }], from: [1000, 3000], to: [3000, 3000] },
    { keys: [{ key: "ArrowRight", shift: true }], from: [1000, 3000], to: [1000, 3010] },
    { keys: [{ key: "ArrowLeft", shift: true }], from: [1000, 1005], to: [1000, 1000] },
    { keys: [{ key: "ArrowLeft", shift: true }], from: [1000, 1000], to: [1000, 1000] },
    { keys: [{ key: "ArrowRight", shift: true }], from: [5, 100_000], to: [5, 100_000] },
    { keys: [{ key: "Home", shift: true }], from: [1000, 3000], to: [0, 3000] },
    { keys: [{ key: "End", shift: true }], from: [1000, 3000], to: [1000, 100_000] },
    { keys: [{ key: "Escape" }], from: [1000, 3000], to: [1000, 1000] },
    { keys: [{ key: "Home" }], from: [1000, 3000], to: [1000, 3000], ran: ["to-start"] },
    { keys: [{ key: "End" }], from: [1000, 3000], to: [1000, 3000], ran: ["to-end"] },
    {
      keys: [{ key: "Delete" }, { key: "Backspace" }],
      from: [1000, 3000],
      to: [1000, 3000],
      ran: ["delete", "delete"],
    },
    { keys: [{ key: "Delete" }, { key: "Backspace" }], from: [1000, 1000], to: [1000, 1000], ran: [] },
    { keys: [{ key: " " }], from: [1000, 3000], to: [1000, 3000], ran: ["play"] },
  ];
  it.each(rows)("$keys.0.key (Shift $keys.0.shift) from $from", ({ keys, from, to, ran: expected = [] }) => {
    const { press, ran, sel, editor } = setup();
    editor.setSelection({ start: from[0], end: from[1] });
    for (const key of keys) press(key);
    expect(sel()).toEqual({ start: to[0], end: to[1] });
    expect(ran).toEqual(expected);
  });

  it("a step is at least one frame when zoomed in beyond a frame a pixel", () => {
    const { press, sel, editor } = setup();
    editor.view.zoom(0.01);
    editor.setSelection({ start: 10, end: 10 });
    press({ key: "ArrowRight", shift: true });
    press({ key: "ArrowRight" });
    expect(sel()).toEqual({ start: 11, end: 11 });
  });
});
