// Wiring of the controls that are not actions: the side panel's choosers,
// check box and selection fields, the zoom slider, collapsible boxes and the
// dialogs' close buttons.

import type { Editor } from "./controller";
import type { WavBitDepth } from "../engine/wav";
import { sliderSpp } from "./geometry";
import { byId } from "./dom";
import type { Scope } from "./scope";

/** Seconds typed into a selection field; negative or unreadable values count as 0. */
export function fieldSeconds(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function wireControls(editor: Editor, scope: Scope): void {
  const bitDepth = byId<HTMLSelectElement>("bit-depth");
  scope.listen(bitDepth, "change", () => {
    const value = Number(bitDepth.value);
    if (value === 16 || value === 24 || value === 32) editor.setBitDepth(value as WavBitDepth);
  });

  const layer = byId<HTMLSelectElement>("audio-layer");
  scope.listen(layer, "change", () => editor.chooseLayer(Number(layer.value)));
  const enabled = byId<HTMLInputElement>("audio-layer-enabled");
  scope.listen(enabled, "change", () => editor.setLayerEnabled(enabled.checked));

  const fields: [string, (value: number, start: number, end: number) => [number, number]][] = [
    ["sel-start", (v, _s, e) => [v, Math.max(v, e)]],
    ["sel-end", (v, s) => [Math.min(s, v), v]],
    ["sel-length", (v, s) => [s, s + v]],
  ];
  for (const [id, rule] of fields) {
    const field = byId<HTMLInputElement>(id);
    scope.listen(field, "change", () => {
      const doc = editor.doc;
      const frames = fieldSeconds(field.value) * doc.sound.sampleRate;
      const [start, end] = rule(frames, doc.sel.start, doc.sel.end);
      editor.setSelection({ start, end }, { final: true, reveal: true });
    });
  }

  const slider = byId<HTMLInputElement>("zoom-slider");
  scope.listen(slider, "input", () => {
    const view = editor.view;
    const doc = editor.doc;
    let anchor = editor.hasSelection() || doc.sel.start !== 0 ? view.xOf(doc.sel.start) : 0;
    if (!(anchor >= 0 && anchor <= view.width)) anchor = view.width / 2;
    view.zoom(sliderSpp(Number(slider.value), view.maxSpp), anchor);
  });

  for (const heading of document.querySelectorAll<HTMLElement>(".box-toggle")) {
    scope.listen(heading, "click", () => {
      const box = heading.closest(".box");
      if (!box) return;
      const collapsed = box.classList.toggle("collapsed");
      heading.setAttribute("aria-expanded", String(!collapsed));
    });
  }

  for (const button of document.querySelectorAll<HTMLElement>("[data-close]")) {
    scope.listen(button, "click", () => button.closest("dialog")?.close());
  }
}
