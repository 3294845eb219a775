// The automation command table. Every command checks all of its arguments, in
// order, before it changes anything; an edit is one undo step of the active tab.
// The tool table (agent/tool-table.json) names the commands the tools reach and
// gives each argument's bounds; the page's own, narrower bounds are written here,
// an effect's level in the effect table.

import { analyzeSound } from "../../engine/analysis";
import { effectEntry, effectNames } from "../../engine/effect-table";
import { makeSilence, makeTone } from "../../engine/effects";
import { round } from "../../engine/numbers";
import { Sound } from "../../engine/sound";
import { encodeWav } from "../../engine/wav";
import { defaultSampleRate } from "../../facts";
import { native } from "../../page-commands";
import { isDesktop } from "../../shim";
import { toolArguments, type ToolPageCommand } from "../../tool-table";
import type { ActionName } from "../actions";
import { bytesToBase64 } from "../base64";
import { openPreparedClip } from "../clip-tab";
import {
  AutomationError,
  automationByteLimit,
  automationByteLimitText,
  checkArgument,
  checkBoolean,
  checkChoice,
  checkName,
  checkRange,
  checkSampleBudget,
  checkSampleCap,
  decodeAutomationAudio,
} from "./checks";
import type { AutomationHost } from "./host";
import { editorState, type EditorState } from "./state";

export type Args = Record<string, unknown>;
export type Command = (args: Args) => unknown;
/** Every page command the tool table names, and ffmpeg_info, which only direct calls reach. */
export type PageCommand = ToolPageCommand | "ffmpeg_info";

/** Commands an agent may run while recording or while a dialog is open: they change nothing. */
export const readOnlyCommands: ReadonlySet<string> = new Set([
  "get_state",
  "export_sound",
  "analyze_sound",
  "ffmpeg_info",
]);

/** Each tool's arguments as the catalogue bounds them. */
const tools = toolArguments;

const given = (args: Args, key: string): boolean => args[key] !== undefined;
const orDefault = <T>(args: Args, key: string, fallback: T): unknown => (given(args, key) ? args[key] : fallback);

/** A file name without its last extension: "take.wav" → "take", ".wav" → "". */
export function withoutExtension(name: string): string {
  return name.replace(/\.[^.]+$/, "");
}

export function automationCommands(host: AutomationHost): Map<string, Command> {
  const state = (): EditorState => editorState(host);
  const doc = () => host.current();
  const selectionLength = () => doc().sel.end - doc().sel.start;
  // Everything an agent adds counts against one budget for all tabs; judged
  // before decoding or preparing too, so that a full page refuses at once.
  const checkBudget = (growth: number) => checkSampleBudget(host.documents(), growth);
  const samples = (sound: Sound) => sound.length * sound.channelCount;

  // A GUI action that has not arrived in this editor yet is refused, never skipped.
  const action = async (name: ActionName): Promise<void> => {
    if (!host.available(name)) throw new AutomationError(`This editor cannot run ${name} yet`);
    await host.call(name);
  };

  const tabIndex = (value: unknown, name: string): number =>
    checkRange(value, name, 0, host.documents().length - 1, true);

  const table: Record<PageCommand, Command> = {
    get_state: () => state(),

    analyze_sound: (args) => analyzeSound(doc().sound, args),

    ffmpeg_info: () =>
      isDesktop()
        ? native.ffmpeg_info()
        : {
            available: false,
            engine: "Web Audio OfflineAudioContext",
            note: "The browser uses its own band-limited resampler. FFmpeg is a separate desktop program.",
          },

    prepare_clip: async (args) => {
      const { name, ...options } = args;
      const tabName = name === undefined ? "" : checkName(name);
      checkBudget(0);
      const { clip } = await openPreparedClip(
        (sound, tab) => host.load(sound, tab),
        doc(),
        options,
        tabName,
        (sound) => checkBudget(samples(sound)),
      );
      return {
        ...state(),
        recipe: clip.recipe,
        source_analysis: clip.source_analysis,
        analysis: analyzeSound(clip.sound),
      };
    },

    new_sound: (args) => {
      const rate = checkArgument(
        orDefault(args, "sample_rate", defaultSampleRate),
        "sample_rate",
        tools.new_sound.sample_rate,
      );
      const channels = checkArgument(orDefault(args, "channels", 2), "channels", tools.new_sound.channels);
      const name = checkName(orDefault(args, "name", ""));
      checkBudget(0);
      host.load(Sound.empty(rate, channels), { name, bitDepth: 16, label: "New sound" });
      return state();
    },

    open_sound: async (args) => {
      if (typeof args.name !== "string") throw new AutomationError("name must be a string");
      const name = withoutExtension(args.name);
      checkBudget(0);
      const decoded = await decodeAutomationAudio(args);
      checkBudget(samples(decoded.sound));
      host.load(decoded.sound, { name, bitDepth: decoded.bitDepth, label: "Open" });
      return state();
    },

    import_sound: async (args) => {
      const target = doc();
      checkBudget(0);
      const decoded = await decodeAutomationAudio(args);
      if (!host.isOpen(target)) throw new AutomationError("The destination tab was closed during decoding");
      host.activate(target);
      const inserted = round((decoded.sound.length * target.sound.sampleRate) / decoded.sound.sampleRate);
      checkSampleCap(target.sound.length - selectionLength() + inserted, target.sound.channelCount);
      checkBudget((inserted - selectionLength()) * target.sound.channelCount);
      host.insert("Agent import", decoded.sound);
      return state();
    },

    export_sound: (args) => {
      const sound = doc().sound;
      const bitDepth = checkChoice(
        orDefault(args, "bit_depth", doc().bitDepth),
        tools.save_sound.bit_depth.enum,
        "bit_depth",
      );
      if ((sound.length * sound.channelCount * bitDepth) / 8 + 64 > automationByteLimit) {
        throw new AutomationError(`Automation WAV exports are limited to ${automationByteLimitText}`);
      }
      return { base64: bytesToBase64(encodeWav(sound, bitDepth)), bit_depth: bitDepth };
    },

    activate_sound: (args) => {
      host.activate(host.documents()[tabIndex(args.index, "index")]);
      return state();
    },

    compare_waveforms: (args) => {
      const enabled = checkBoolean(args.enabled, "enabled");
      const count = host.documents().length;
      if (enabled && count < 2) throw new AutomationError("Open at least two sounds to compare");
      let index: number | undefined;
      if (given(args, "reference_sound")) {
        index = tabIndex(args.reference_sound, "reference_sound");
        if (host.documents()[index] === doc()) throw new AutomationError("Choose a different sound for comparison");
      }
      if (given(args, "play_active")) checkBoolean(args.play_active, "play_active");
      if (given(args, "play_reference")) {
        checkBoolean(args.play_reference, "play_reference");
        if (count < 2) throw new AutomationError("Open a second sound first");
      }
      const comparison = host.comparison();
      if (!comparison) throw new AutomationError("This editor cannot compare sounds yet");
      comparison.configure(index === undefined ? { enabled } : { enabled, index });
      if (given(args, "play_active")) comparison.setPlayback(doc(), args.play_active as boolean);
      const reference = comparison.reference;
      if (given(args, "play_reference") && reference) comparison.setPlayback(reference, args.play_reference as boolean);
      return state();
    },

    select: (args) => {
      const sound = doc().sound;
      const all = checkBoolean(orDefault(args, "all", false), "all");
      let start = orDefault(args, "start", 0);
      let end = orDefault(args, "end", start);
      if (all) [start, end] = [0, sound.duration];
      const from = checkRange(start, "start", 0, sound.duration);
      const to = checkRange(end, "end", from, sound.duration);
      host.select({ start: round(from * sound.sampleRate), end: round(to * sound.sampleRate) });
      return state();
    },

    generate: (args) => {
      const sound = doc().sound;
      const rate = sound.sampleRate;
      const kind = checkChoice(orDefault(args, "kind", "tone"), tools.generate.kind.enum, "kind");
      const seconds = checkArgument(args.seconds, "seconds", tools.generate.seconds);
      const waveform = checkChoice(orDefault(args, "waveform", "sine"), tools.generate.waveform.enum, "waveform");
      // No higher than the tab's Nyquist frequency: narrower than the catalogue.
      const frequency = checkRange(
        orDefault(args, "frequency", 440),
        "frequency",
        tools.generate.frequency.minimum,
        rate / 2,
      );
      const amplitude = checkArgument(orDefault(args, "amplitude", 0.8), "amplitude", tools.generate.amplitude);
      checkSampleCap(sound.length - selectionLength() + round(seconds * rate), sound.channelCount);
      checkBudget((round(seconds * rate) - selectionLength()) * sound.channelCount);
      const shape = { sampleRate: rate, channelCount: sound.channelCount, seconds };
      if (kind === "tone") host.insert("Generate tone", makeTone({ ...shape, waveform, frequency, amplitude }));
      else host.insert("Generate silence", makeSilence(shape));
      return state();
    },

    effect: async (args) => {
      const name = checkChoice(args.action, effectNames, "effect");
      if (doc().sound.length === 0) throw new AutomationError("The sound is empty");
      const level = effectEntry(name).db;
      if (level) checkRange(orDefault(args, "db", level.default), "db", level.minimum, level.maximum);
      await host.effect(`Agent ${name}`, name, given(args, "db") ? { db: args.db as number } : undefined);
      return state();
    },

    edit: async (args) => {
      const name = checkChoice(args.action, tools.edit.action.enum, "edit");
      const sound = doc().sound;
      if (name === "paste") {
        const clip = host.clip();
        if (!clip) throw new AutomationError("The internal clipboard is empty");
        const pasted = round(clip.duration * sound.sampleRate);
        checkSampleCap(sound.length - selectionLength() + pasted, sound.channelCount);
        checkBudget((pasted - selectionLength()) * sound.channelCount);
      } else if (selectionLength() <= 0) {
        throw new AutomationError("Select a non-empty range first");
      }
      await action(name);
      return state();
    },

    channels: (args) => {
      const sound = doc().sound;
      const count = checkArgument(args.count, "count", tools.channels.count);
      checkSampleCap(sound.length, count);
      checkBudget(sound.length * (count - sound.channelCount));
      host.edit("Change channels", sound.conform(sound.sampleRate, count));
      return state();
    },

    history: (args) => {
      const name = checkChoice(orDefault(args, "action", "list"), tools.history.action.enum, "history action");
      if (name === "list") return state();
      host.stop(false);
      if (name === "undo") host.undo();
      else if (name === "redo") host.redo();
      else host.jump(checkRange(args.index, "index", 0, doc().history.states.length - 1, true));
      return state();
    },

    view: async (args) => {
      const name = checkChoice(args.action, tools.view.action.enum, "view action");
      const actions = { fit: "zoom-fit", selection: "zoom-selection", in: "zoom-in", out: "zoom-out" } as const;
      await action(actions[name]);
      return state();
    },

    transport: async (args) => {
      const name = checkChoice(args.action, tools.transport.action.enum, "transport action");
      const playing = host.player.playing;
      if (name === "play" && !playing) await action("play");
      else if (name === "pause" && playing) host.stop(true);
      else if (name === "stop") host.stop(false);
      return state();
    },
  };
  return new Map(Object.entries(table));
}
