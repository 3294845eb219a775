// The edit operations behind the Edit and Effect menus. Each checks its own
// condition and silently does nothing when it is not met: keys and automation
// reach them without looking at any control's disabled state.

import type { Editor } from "./controller";
import { effectEntry } from "../engine/effect-table";
import type { EffectName, EffectOptions } from "../engine/effects";
import { mixLayersCost } from "../engine/mix";

// What each of them costs, in samples copied or made, decides whether it
// says it is under way first (see busy.ts).

export function cutCost(editor: Editor): number {
  const { start, end } = editor.doc.sel;
  return editor.doc.sound.sliceCost(start, end) + editor.removeCost(start, end);
}

export function pasteCost(editor: Editor): number {
  return editor.clipboardSound ? editor.insertCost(editor.clipboardSound) : 0;
}

export function deleteCost(editor: Editor): number {
  const { start, end } = editor.doc.sel;
  return editor.removeCost(start, end);
}

export function trimCost(editor: Editor): number {
  const { start, end } = editor.doc.sel;
  return editor.doc.sound.sliceCost(start, end);
}

export function conversionCost(editor: Editor, channelCount: number): number {
  const sound = editor.doc.sound;
  return sound.conformCost(sound.sampleRate, channelCount);
}

export function mergeCost(editor: Editor): number {
  return mixLayersCost(editor.doc.layers).cost;
}

export function cut(editor: Editor): void {
  if (!editor.copySelection()) return;
  const { start, end } = editor.doc.sel;
  editor.removeRange("Cut", start, end);
}

export function copy(editor: Editor): void {
  if (editor.copySelection()) editor.setStatus(editor.copiedText());
}

export function paste(editor: Editor): void {
  if (editor.clipboardSound) editor.insertSound("Paste", editor.clipboardSound);
}

export function deleteSelection(editor: Editor): void {
  if (!editor.hasSelection()) return;
  const { start, end } = editor.doc.sel;
  editor.removeRange("Delete", start, end);
}

export function trim(editor: Editor): void {
  if (!editor.hasSelection()) return;
  const { start, end } = editor.doc.sel;
  editor.commitSound("Trim to selection", editor.doc.sound.slice(start, end), { start: 0, end: end - start });
}

/**
 * An effect over the selection, or the whole sound without one, as one undo
 * step: the window and agents both apply effects here, so both say so first
 * when the work is long.
 */
export function runEffect(
  editor: Editor,
  name: EffectName,
  options: EffectOptions = {},
  label = effectEntry(name).label,
): void | Promise<void> {
  const work = () => editor.applyEffect(label, name, options);
  return editor.longEdit(effectEntry(name).progress, work, editor.effectCost());
}

export function makeMono(editor: Editor): void {
  const sound = editor.doc.sound;
  if (sound.channelCount > 1) editor.commitSound("Make mono", sound.conform(sound.sampleRate, 1));
}

export function makeStereo(editor: Editor): void {
  const sound = editor.doc.sound;
  if (sound.channelCount !== 2) editor.commitSound("Make stereo", sound.conform(sound.sampleRate, 2));
}

export function selectAll(editor: Editor): void {
  editor.setSelection({ start: 0, end: editor.doc.sound.length });
}

export function selectNone(editor: Editor): void {
  const start = editor.doc.sel.start;
  editor.setSelection({ start, end: start });
}

/** Stops playback, puts the cursor at a frame and shows it. */
export function moveCursor(editor: Editor, frame: number): void {
  editor.stopPlayback(false);
  editor.setSelection({ start: frame, end: frame });
  editor.reveal(editor.doc.sel.start);
}
