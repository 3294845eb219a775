// The editor's form dialogs and what they make: tone, silence, amplify,
// measurements and the clip with its recipe. The texts a dialog shows are
// built by plain functions; the handlers only read fields and call the
// controller's edit operations.

import { analyzeSound, defaultThreshold, type AnalysisResult } from "../engine/analysis";
import { effectEntry, type EffectLevel } from "../engine/effect-table";
import { makeSilence, makeTone, type SilenceOptions, type ToneOptions } from "../engine/effects";
import type { ActionEntries } from "./actions";
import { openPreparedClip } from "./clip-tab";
import type { Editor } from "./controller";
import { byId } from "./dom";
import { runEffect } from "./edits";
import { Scope } from "./scope";

export const clipPrepared = "Prepared a new clip; the source tab is unchanged";

/**
 * Resolves true only when the dialog closed through its OK control. Enter in
 * an input field counts as OK; in a select it keeps its own meaning.
 */
export function runDialog(dialogId: string, okId: string, init?: () => void): Promise<boolean> {
  const dialog = byId<HTMLDialogElement>(dialogId);
  const ok = byId<HTMLButtonElement>(okId);
  init?.();
  return new Promise((resolve) => {
    let accepted = false;
    // What this showing listens for ends with it.
    const scope = new Scope();
    scope.listen(ok, "click", () => {
      accepted = true;
      dialog.close();
    });
    scope.listen(dialog, "keydown", (event) => {
      if (event.key !== "Enter" || !(event.target instanceof HTMLInputElement)) return;
      event.preventDefault();
      ok.click();
    });
    scope.listen(dialog, "close", () => {
      scope.dispose();
      resolve(accepted);
    });
    dialog.showModal();
    const first = dialog.querySelector<HTMLElement>("input, select");
    first?.focus();
    // Selecting an input's text focuses it in the web view: only the focused field is selected.
    if (first instanceof HTMLInputElement) first.select();
  });
}

/** A field's text as a number in min..max; an empty field reads as 0, anything not a number as the fallback. */
export function fieldNumber(text: string, min: number, max: number, fallback: number): number {
  const value = Number(text);
  if (!Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

export function readNumber(id: string, min: number, max: number, fallback: number): number {
  return fieldNumber(byId<HTMLInputElement>(id).value, min, max, fallback);
}

export interface ToneFields {
  waveform: string;
  frequency: string;
  amplitude: string;
  seconds: string;
}

const longestSeconds = 3600;
const shortestSeconds = 0.001;

/** The tone a dialog's fields ask for in a sound of that rate: never above its Nyquist frequency. */
export function toneOptions(fields: ToneFields, sampleRate: number, channelCount: number): ToneOptions {
  return {
    sampleRate,
    channelCount,
    waveform: fields.waveform,
    frequency: fieldNumber(fields.frequency, 1, sampleRate / 2, 440),
    amplitude: fieldNumber(fields.amplitude, 0, 1, 0.8),
    seconds: fieldNumber(fields.seconds, shortestSeconds, longestSeconds, 3),
  };
}

export function silenceOptions(seconds: string, sampleRate: number, channelCount: number): SilenceOptions {
  return { sampleRate, channelCount, seconds: fieldNumber(seconds, shortestSeconds, longestSeconds, 1) };
}

export function amplifyHint(peak: number, selection: boolean): string {
  if (peak <= 0) return selection ? "The selection is silent." : "The sound is silent.";
  const headroom = -20 * Math.log10(peak);
  return `Up to ${headroom.toFixed(1)} dB raises the loudest sample to full scale without clipping. Negative values make it quieter.`;
}

const amplifying = effectEntry("amplify");

export function amplifyLabel(db: number): string {
  return `${amplifying.label} ${db > 0 ? "+" : ""}${db} dB`;
}

function level(db: number | null): string {
  return db === null ? "Silence" : `${db.toFixed(2)} dBFS`;
}

/** The measurement dialog's text. */
export function measurementSummary(result: AnalysisResult, selection: boolean): string {
  const runMs = (result.longest_run / result.sample_rate) * 1000;
  return [
    `${selection ? "Selection" : "Whole sound"}: ${result.seconds.toFixed(3)} s, ${result.sample_rate} Hz, ${result.channels} channel(s)`,
    `Peak: ${level(result.peak_db)}`,
    `RMS: ${level(result.rms_db)}`,
    `Near full scale (|sample| \u2265 ${result.threshold}): ${result.near_full_scale_frames} frames`,
    `Longest consecutive run: ${result.longest_run} frames (${runMs.toFixed(3)} ms)`,
    "",
    "Near-full-scale peaks may already be saturated. Lowering their level cannot recover lost detail. RMS is a sample measurement, not LUFS.",
  ].join("\n");
}

const input = (id: string) => byId<HTMLInputElement>(id);

async function generate(editor: Editor, dialog: "tone" | "silence"): Promise<void> {
  const doc = editor.doc;
  if (!(await runDialog(`${dialog}-dialog`, `${dialog}-ok`)) || !editor.isOpen(doc)) return;
  if (editor.currentDocument !== doc) editor.activateDocument(doc);
  const { sampleRate, channelCount } = doc.sound;
  if (dialog === "tone") {
    const fields: ToneFields = {
      waveform: byId<HTMLSelectElement>("tone-waveform").value,
      frequency: input("tone-frequency").value,
      amplitude: input("tone-amplitude").value,
      seconds: input("tone-seconds").value,
    };
    editor.insertSound("Generate tone", makeTone(toneOptions(fields, sampleRate, channelCount)));
  } else {
    editor.insertSound(
      "Generate silence",
      makeSilence(silenceOptions(input("silence-seconds").value, sampleRate, channelCount)),
    );
  }
}

async function amplify(editor: Editor): Promise<void> {
  const doc = editor.doc;
  if (doc.sound.length === 0) return;
  const [a, b] = editor.selectionOrWhole();
  const hint = amplifyHint(doc.sound.peak(a, b), editor.hasSelection());
  const level = amplifying.db as EffectLevel;
  const shown = () => {
    byId("amplify-hint").textContent = hint;
    Object.assign(input("amplify-db"), { min: String(level.minimum), max: String(level.maximum) });
  };
  if (!(await runDialog("amplify-dialog", "amplify-ok", shown))) return;
  if (!editor.isOpen(doc)) return;
  if (editor.currentDocument !== doc) editor.activateDocument(doc);
  const db = readNumber("amplify-db", level.minimum, level.maximum, 0);
  if (db !== 0) await runEffect(editor, "amplify", { db }, amplifyLabel(db));
}

function measure(editor: Editor): void {
  const sound = editor.doc.sound;
  const [a, b] = editor.selectionOrWhole();
  const rate = sound.sampleRate;
  const result = analyzeSound(sound, { start: a / rate, end: b / rate, bins: 0, threshold: defaultThreshold });
  byId("analysis-summary").textContent = measurementSummary(result, editor.hasSelection());
  byId<HTMLDialogElement>("analysis-dialog").showModal();
}

async function prepare(editor: Editor): Promise<void> {
  const doc = editor.doc;
  const source = doc.sound;
  if (source.length === 0) return;
  const [a, b] = editor.selectionOrWhole();
  const rate = source.sampleRate;
  const recipe = byId<HTMLTextAreaElement>("prepare-recipe");
  const ok = await runDialog("prepare-dialog", "prepare-ok", () => {
    input("prepare-at").value = (a / rate).toFixed(6);
    input("prepare-secs").value = ((b - a) / rate).toFixed(6);
    recipe.value = "";
  });
  if (!ok) return;
  // Plain numbers: the clip's own checks decide what is valid.
  const options = {
    at: Number(input("prepare-at").value),
    secs: Number(input("prepare-secs").value),
    mono: input("prepare-mono").checked,
    sample_rate: Number(byId<HTMLSelectElement>("prepare-rate").value),
    peak_db: Number(input("prepare-peak").value),
    edge: Number(input("prepare-edge").value),
    tail: Number(input("prepare-tail").value),
  };
  const { clip } = await openPreparedClip((sound, tab) => editor.createDocument(sound, tab), doc, options);
  recipe.value = JSON.stringify(clip.recipe, null, 2);
  byId<HTMLDialogElement>("recipe-dialog").showModal();
  editor.setStatus(clipPrepared);
}

/** The actions this module owns. */
export function dialogActions(editor: Editor): ActionEntries {
  const frames = () => editor.doc.sound.length > 0;
  return {
    "generate-tone": { run: () => generate(editor, "tone") },
    "generate-silence": { run: () => generate(editor, "silence") },
    amplify: { run: () => amplify(editor), enabled: frames },
    "analyze-sound": { run: () => measure(editor), enabled: frames },
    "prepare-clip": { run: () => prepare(editor), enabled: frames },
  };
}
