// What an edit of the active sound makes of it, and what it costs: an
// insertion refused before it could outgrow the memory limit, a removal, an
// effect over the selection or the whole sound.

import type { Sound } from "../engine/sound";
import type { Selection } from "../engine/history";
import { sampleRoomBytes, tooLargeText } from "../engine/budget";
import { effects, type EffectName, type EffectOptions } from "../engine/effects";
import type { SoundDocument } from "./document";
import type { SetStatus } from "./status";

/** What these edits need of the editor. */
export interface SoundEditTarget {
  readonly doc: SoundDocument;
  readonly setStatus: SetStatus;
  selectionOrWhole(): [number, number];
  commitSound(label: string, sound: Sound, sel?: Selection): void;
  reveal(frame: number): void;
}

/** Replaces the selection (or inserts at the cursor) with a sound conformed to the active one; it ends up selected. */
export function insertSound(editor: SoundEditTarget, label: string, sound: Sound): void {
  const doc = editor.doc;
  const target = doc.sound;
  // Refused before it is converted: that alone may need as much again.
  const frames = Math.ceil((sound.length * target.sampleRate) / sound.sampleRate);
  const growth = (frames - (doc.sel.end - doc.sel.start)) * target.channelCount * 4;
  const room = sampleRoomBytes();
  if (growth > room) {
    editor.setStatus(tooLargeText(label, growth, room, "add"), { failure: true });
    return;
  }
  const conformed = sound.conform(target.sampleRate, target.channelCount);
  const [start, end] = target.range(doc.sel.start, doc.sel.end);
  const result = target.replace(start, end, conformed);
  editor.commitSound(label, result, { start, end: start + conformed.length });
  editor.reveal(doc.sel.end);
}

/** Removes frames start … end − 1 of the active sound, leaving the cursor at start. */
export function removeRange(editor: SoundEditTarget, label: string, start: number, end: number): void {
  const target = editor.doc.sound;
  const [from, to] = target.range(start, end);
  const result = target.remove(from, to);
  editor.commitSound(label, result, { start, end: start });
}

/** Runs an effect over the selection, or the whole sound without one, keeping the selection. */
export function applyEffect(editor: SoundEditTarget, label: string, name: EffectName, options: EffectOptions): void {
  const doc = editor.doc;
  if (doc.sound.length === 0) return;
  const target = doc.sound;
  const [a, b] = target.range(...editor.selectionOrWhole());
  const effect = effects[name];
  const result = target.process(a, b, (channels) => effect(channels, options));
  editor.commitSound(label, result);
}

/** Samples `removeRange` copies: the blocks at its edges. */
export function removeCost(editor: SoundEditTarget, start: number, end: number): number {
  return editor.doc.sound.replaceCost(start, end, null);
}

/** Samples `insertSound` copies or makes. */
export function insertCost(editor: SoundEditTarget, sound: Sound): number {
  const doc = editor.doc;
  return doc.sound.replaceCost(doc.sel.start, doc.sel.end, sound);
}

/** Samples `applyEffect` goes over and copies. */
export function effectCost(editor: SoundEditTarget): number {
  return editor.doc.sound.processCost(...editor.selectionOrWhole());
}
