// Which audio layer is edited, and the steps that change the layers: muting,
// adding one from a file, removing one, merging them into one mix.

import type { Selection } from "../engine/history";
import { mixLayers, type Layer } from "../engine/mix";
import { maxLayers } from "../engine/project";
import type { SoundDocument } from "./document";
import type { EditorEvents, EditorServices } from "./editor-links";
import type { Emitter } from "./events";
import { displayNameOf } from "./files";

/** What the layer steps need of the editor. */
export interface LayerEditTarget {
  readonly doc: SoundDocument;
  readonly currentDocument: SoundDocument | null;
  readonly services: EditorServices;
  readonly recording: boolean;
  readonly events: Pick<Emitter<EditorEvents>, "emit">;
  isOpen(doc: SoundDocument): boolean;
  activateDocument(doc: SoundDocument): void;
  showActiveSound(sel?: Selection): void;
  commitLayers(label: string, layers: readonly Layer[], activeIndex: number, sel?: Selection): void;
}

/**
 * Another layer becomes the one edited. No undo step: the current state is
 * patched in place, its active layer and its selection alike, so a later
 * undo brings back the layer that was active with that selection.
 */
export function chooseLayer(editor: LayerEditTarget, index: number): void {
  const doc = editor.doc;
  if (!Number.isInteger(index) || index < 0 || index >= doc.layers.length) return;
  doc.activeIndex = index;
  editor.showActiveSound({ start: 0, end: 0 });
  doc.history.amend({ activeIndex: index });
  doc.history.touchSelection(doc.sel);
}

export function setLayerEnabled(editor: LayerEditTarget, enabled: boolean): void {
  const doc = editor.doc;
  const layers = doc.layers.slice();
  const old = layers[doc.activeIndex];
  layers[doc.activeIndex] = { name: old.name, enabled, sound: old.sound };
  editor.commitLayers(enabled ? "Enable audio layer" : "Mute audio layer", layers, doc.activeIndex);
}

export async function addAudioLayer(editor: LayerEditTarget): Promise<void> {
  const doc = editor.doc;
  const picked = await editor.services.pickSoundToImport();
  if (!picked) return;
  const decoded = await editor.services.decodeAudio(new Uint8Array(await picked.file.arrayBuffer()), picked.file.name);
  if (!editor.isOpen(doc) || editor.recording || doc.layers.length >= maxLayers) return;
  if (doc !== editor.currentDocument) editor.activateDocument(doc);
  const layer: Layer = { name: displayNameOf(picked.file.name), enabled: true, sound: decoded.sound };
  const fresh = doc.layers.length === 1 && doc.sound.length === 0 && doc.name === "" && !doc.history.canUndo();
  const layers = fresh ? [layer] : [...doc.layers, layer];
  editor.commitLayers("Add audio layer", layers, layers.length - 1, { start: 0, end: 0 });
  editor.events.emit("fit");
}

export function removeAudioLayer(editor: LayerEditTarget): void {
  const doc = editor.doc;
  if (doc.layers.length < 2) return;
  const layers = doc.layers.filter((_, i) => i !== doc.activeIndex);
  editor.commitLayers("Remove audio layer", layers, Math.min(doc.activeIndex, layers.length - 1), { start: 0, end: 0 });
}

export function mergeAudioLayers(editor: LayerEditTarget): void {
  const doc = editor.doc;
  if (doc.layers.length < 2 || !doc.layers.some((layer) => layer.enabled)) return;
  const mixed = mixLayers(doc.layers);
  editor.commitLayers("Merge audio layers", [{ name: "Mix", enabled: true, sound: mixed }], 0, { start: 0, end: 0 });
}
