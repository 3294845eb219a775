// The actions the controller carries out itself: edits, effects, channels,
// selection, zoom, layers, the cursor keys' targets and the loop switch.

import type { ActionDefinition, ActionEntries } from "./actions";
import type { Editor } from "./controller";
import { effectTable } from "../engine/effect-table";
import { maxLayers } from "../engine/project";
import * as edits from "./edits";

export const loopOnText = "Loop on: a selection repeats while it plays";
export const loopOffText = "Loop off";

export function editorActions(editor: Editor): ActionEntries {
  const selection = () => editor.hasSelection();
  const frames = () => editor.doc.sound.length > 0;
  const layers = () => editor.doc.layers;
  const notRecording = () => true; // the registry disables every rule while recording
  const view = editor.view;
  // An edit says it is under way only when its rule holds and it costs
  // enough to be seen; otherwise it runs at once (a no-op it checks for
  // itself when the rule fails: keys and agents reach it regardless).
  const longEdit = (
    text: string,
    enabled: () => boolean,
    work: () => unknown,
    cost: () => number,
  ): ActionDefinition => ({
    run: () => (enabled() ? editor.longEdit(text, work, cost()) : work()),
    enabled,
  });
  // Every effect but one whose level has no default, which its dialog asks
  // for (dialogs.ts). Keys reach an effect whatever its rule: when the rule
  // fails it does nothing (the window silences only a selection).
  const effects = effectTable
    .filter((entry) => !entry.db || entry.db.default !== undefined)
    .map((entry): [string, ActionDefinition] => {
      const enabled = entry.selectionOnly ? selection : frames;
      const options = entry.db ? { db: entry.db.default } : {};
      return [
        entry.action,
        { run: () => (enabled() ? edits.runEffect(editor, entry.name, options) : undefined), enabled },
      ];
    });
  const canUndo = () => editor.doc.history.canUndo();
  const canRedo = () => editor.doc.history.canRedo();
  const clipboard = () => editor.clipboardSound !== null;
  const channels = () => editor.doc.sound.channelCount;
  return {
    ...Object.fromEntries(effects),
    "add-audio-layer": { run: () => editor.addAudioLayer(), enabled: () => layers().length < maxLayers },
    "remove-audio-layer": { run: () => editor.removeAudioLayer(), enabled: () => layers().length > 1 },
    "merge-audio-layers": longEdit(
      "Merging audio layers\u2026",
      () => layers().length > 1 && layers().some((layer) => layer.enabled),
      () => editor.mergeAudioLayers(),
      () => edits.mergeCost(editor),
    ),
    // A step of the history is states already made: nothing to copy.
    undo: { run: () => editor.undo(), enabled: canUndo },
    redo: { run: () => editor.redo(), enabled: canRedo },
    cut: longEdit(
      "Cutting\u2026",
      selection,
      () => edits.cut(editor),
      () => edits.cutCost(editor),
    ),
    copy: { run: () => edits.copy(editor), enabled: selection },
    paste: longEdit(
      "Pasting\u2026",
      clipboard,
      () => edits.paste(editor),
      () => edits.pasteCost(editor),
    ),
    delete: longEdit(
      "Deleting\u2026",
      selection,
      () => edits.deleteSelection(editor),
      () => edits.deleteCost(editor),
    ),
    trim: longEdit(
      "Trimming\u2026",
      selection,
      () => edits.trim(editor),
      () => edits.trimCost(editor),
    ),
    "select-all": { run: () => edits.selectAll(editor), enabled: frames },
    "select-none": { run: () => edits.selectNone(editor) },
    "zoom-in": { run: () => view.zoomBy(2), enabled: notRecording },
    "zoom-out": { run: () => view.zoomBy(0.5), enabled: notRecording },
    "zoom-fit": { run: () => view.fit(), enabled: notRecording },
    "zoom-selection": {
      run: () => {
        if (editor.hasSelection()) view.zoomTo(editor.doc.sel.start, editor.doc.sel.end);
      },
      enabled: selection,
    },
    "make-mono": longEdit(
      "Making mono\u2026",
      () => channels() > 1,
      () => edits.makeMono(editor),
      () => edits.conversionCost(editor, 1),
    ),
    "make-stereo": longEdit(
      "Making stereo\u2026",
      () => channels() !== 2,
      () => edits.makeStereo(editor),
      () => edits.conversionCost(editor, 2),
    ),
    stop: {
      run: () => {
        if (editor.activeRecorder) editor.activeRecorder.stop();
        else editor.stopPlayback(false);
      },
      whileRecording: true,
    },
    "to-start": { run: () => edits.moveCursor(editor, 0) },
    "to-end": { run: () => edits.moveCursor(editor, editor.doc.sound.length) },
    loop: {
      run: () => {
        editor.setLoop(!editor.loopEnabled);
        editor.events.emit("enabling");
        editor.setStatus(editor.loopEnabled ? loopOnText : loopOffText);
      },
    },
  };
}
