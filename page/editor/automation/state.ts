// The editor as an agent sees it: the answer of get_state and of every edit.

import type { SoundDocument } from "../document";
import type { AutomationHost, ComparisonState } from "./host";
import { rangePeak } from "../peaks";

export interface SoundSummary {
  index: number;
  name: string;
  dirty: boolean;
  sample_rate: number;
  channels: number;
  samples: number;
  seconds: number;
  bit_depth: number;
}

export interface EditorState {
  active_sound: number;
  sounds: SoundSummary[];
  selection: { start: number; end: number; start_sample: number; end_sample: number };
  peak: number;
  history: { index: number; entries: string[] };
  clipboard: { seconds: number; channels: number } | null;
  playing: boolean;
  recording: boolean;
  comparison: ComparisonState;
}

function summary(doc: SoundDocument, index: number): SoundSummary {
  const sound = doc.sound;
  return {
    index,
    name: doc.displayName,
    dirty: doc.dirty,
    sample_rate: sound.sampleRate,
    channels: sound.channelCount,
    samples: sound.length,
    seconds: sound.duration,
    bit_depth: doc.bitDepth,
  };
}

export function editorState(host: AutomationHost): EditorState {
  const doc = host.current();
  const docs = host.documents();
  const rate = doc.sound.sampleRate;
  const clip = host.clip();
  return {
    active_sound: docs.indexOf(doc),
    sounds: docs.map(summary),
    selection: {
      start: doc.sel.start / rate,
      end: doc.sel.end / rate,
      start_sample: doc.sel.start,
      end_sample: doc.sel.end,
    },
    // From the waveform's block summaries: every answer carries the peak, and a scan of an hour takes seconds.
    peak: rangePeak(doc.sound, 0, doc.sound.length),
    history: { index: doc.history.index, entries: doc.history.states.map((state) => state.label) },
    clipboard: clip ? { seconds: clip.duration, channels: clip.channelCount } : null,
    playing: host.player.playing,
    recording: host.recorder() !== null,
    comparison: host.comparison()?.state() ?? host.soloComparisonState(),
  };
}
