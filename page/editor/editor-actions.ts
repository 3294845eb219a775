// The actions the controller carries out itself: edits, effects, channels,
// selection, zoom, layers, the cursor keys' targets and the loop switch.

import type { ActionEntries } from "./actions";
import type { Editor } from "./controller";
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
  return {
    "add-audio-layer": { run: () => editor.addAudioLayer(), enabled: () => layers().length < maxLayers },
    "remove-audio-layer": { run: () => editor.removeAudioLayer(), enabled: () => layers().length > 1 },
    "merge-audio-layers": {
      run: () => editor.mergeAudioLayers(),
      enabled: () => layers().length > 1 && layers().some((layer) => layer.enabled),
    },
    undo: { run: () => editor.undo(), enabled: () => editor.doc.history.canUndo() },
    redo: { run: () => editor.redo(), enabled: () => editor.doc.history.canRedo() },
    cut: { run: () => edits.cut(editor), enabled: selection },
    copy: { run: () => edits.copy(editor), enabled: selection },
    paste: { run: () => edits.paste(editor), enabled: () => editor.clipboardSound !== null },
    delete: { run: () => edits.deleteSelection(editor), enabled: selection },
    trim: { run: () => edits.trim(editor), enabled: selection },
    "silence-selection": { run: () => edits.silenceSelection(editor), enabled: selection },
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
    normalize: { run: () => editor.applyEffect("Normalize", "normalize", { db: -1 }), enabled: frames },
    "fade-in": { run: () => editor.applyEffect("Fade in", "fadeIn"), enabled: frames },
    "fade-out": { run: () => editor.applyEffect("Fade out", "fadeOut"), enabled: frames },
    reverse: { run: () => editor.applyEffect("Reverse", "reverse"), enabled: frames },
    "make-mono": { run: () => edits.makeMono(editor), enabled: () => editor.doc.sound.channelCount > 1 },
    "make-stereo": { run: () => edits.makeStereo(editor), enabled: () => editor.doc.sound.channelCount !== 2 },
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
