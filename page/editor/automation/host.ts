// What the automation commands may use of the editor: the same controller
// operations and actions as the menus, so agent and user share one state and
// one history.

import type { Sound } from "../../engine/sound";
import type { Selection } from "../../engine/history";
import type { EffectName, EffectOptions } from "../../engine/effects";
import type { ActionName, ActionRegistry } from "../actions";
import type { Editor } from "../controller";
import type { RecorderLink } from "../editor-links";
import type { DocumentOptions, SoundDocument } from "../document";
import { anyDialogOpen } from "../dom";
import type { ComparisonState } from "../comparison";

export type { ComparisonState };

/** The comparison as automation reads and switches it. */
export interface ComparisonControl {
  state(): ComparisonState;
  configure(options: { enabled: boolean; index?: number }): void;
  setPlayback(doc: SoundDocument, included: boolean): void;
  readonly reference: SoundDocument | null;
}

export interface AutomationHost {
  current(): SoundDocument;
  documents(): readonly SoundDocument[];
  clip(): Sound | null;
  comparison(): ComparisonControl | null;
  /** The comparison's state when no comparison is installed: the main view alone. */
  soloComparisonState(): ComparisonState;
  recorder(): RecorderLink | null;
  player: { readonly playing: boolean };
  load(sound: Sound, options: DocumentOptions): SoundDocument;
  activate(doc: SoundDocument): void;
  isOpen(doc: SoundDocument): boolean;
  insert(label: string, sound: Sound): void;
  select(sel: Selection): void;
  effect(label: string, name: EffectName, options?: EffectOptions): void;
  edit(label: string, sound: Sound): void;
  undo(): void;
  redo(): void;
  jump(index: number): void;
  /** Runs one action by name, as a menu item would. */
  call(name: ActionName): Promise<unknown>;
  /** Whether the action has arrived in this editor. */
  available(name: ActionName): boolean;
  stop(keepPosition: boolean): void;
  /** Any dialog of the page is open, the agent dialog included. */
  dialogOpen(): boolean;
}

/** The comparison, once that module is installed, registers itself here. */
export interface ComparisonSource {
  comparison?: ComparisonControl | null;
}

export function editorHost(editor: Editor, registry: ActionRegistry, source: ComparisonSource = {}): AutomationHost {
  return {
    current: () => editor.doc,
    documents: () => editor.openDocuments,
    clip: () => editor.clipboardSound,
    comparison: () => source.comparison ?? null,
    soloComparisonState: () => {
      const rate = editor.doc.sound.sampleRate;
      const index = editor.openDocuments.indexOf(editor.doc);
      return {
        enabled: false,
        visible: false,
        reference_sound: null,
        playback_sounds: [index],
        start: editor.view.viewStart / rate,
        seconds_per_pixel: editor.view.spp / rate,
      };
    },
    recorder: () => editor.activeRecorder,
    player: {
      get playing() {
        return editor.transport.playing;
      },
    },
    load: (sound, options) => editor.createDocument(sound, options),
    activate: (doc) => editor.activateDocument(doc),
    isOpen: (doc) => editor.isOpen(doc),
    insert: (label, sound) => editor.insertSound(label, sound),
    select: (sel) => editor.setSelection(sel, { final: true }),
    effect: (label, name, options) => editor.applyEffect(label, name, options),
    edit: (label, sound) => editor.commitSound(label, sound),
    undo: () => editor.undo(),
    redo: () => editor.redo(),
    jump: (index) => editor.jumpTo(index),
    call: (name) => registry.run(name),
    available: (name) => registry.has(name),
    stop: (keepPosition) => editor.stopPlayback(keepPosition),
    dialogOpen: anyDialogOpen,
  };
}
