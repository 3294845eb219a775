// The editor's own measurement and clip preparation for the command-line
// runner `ovrasound-audio`, which evaluates this bundle in JavaScriptCore with
// no web view. Audio goes in and out as WAV bytes, read by the editor's own
// rules and refused with its text, options and reports as JSON text, so the
// native side needs to know nothing of the engine's types.
import { analyzeSound } from "../engine/analysis";
import { prepareClip } from "../engine/clip";
import { resampleThroughWav } from "../engine/resample";
import { decodeWavOnly, encodeWav } from "../engine/wav";

/** The native resample: a 32-bit float WAV in, FFmpeg's WAV out; throws its failure text. */
export type NativeResample = (body: Uint8Array, rate: number) => Uint8Array;

/** How a preparation ended; filled in when its promise settles. */
export interface Outcome {
  settled: boolean;
  error: string | null;
  /** The clip as 16-bit PCM WAV. */
  wav: Uint8Array | null;
  /** JSON: the members of `head`, then the recipe, the source stretch's measurements and the clip's. */
  report: string | null;
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The AnalysisResult of a WAV file as JSON; throws the engine's Error. */
export function analyze(wav: Uint8Array, options: string): string {
  return JSON.stringify(analyzeSound(decodeWavOnly(wav).sound, JSON.parse(options)), null, 2);
}

/**
 * Prepares one clip of a WAV file with the given options. The caller reads the
 * outcome once the engine's promises have run (they settle without waiting on
 * anything outside, the resample being a plain call).
 */
export function prepare(wav: Uint8Array, options: string, head: string, resample: NativeResample): Outcome {
  const outcome: Outcome = { settled: false, error: null, wav: null, report: null };
  const run = async () => {
    const source = decodeWavOnly(wav).sound;
    const clip = await prepareClip(source, JSON.parse(options), (sound, rate) =>
      resampleThroughWav(sound, rate, async (body, to) => resample(body, to)),
    );
    outcome.wav = encodeWav(clip.sound, 16);
    outcome.report = JSON.stringify({
      ...JSON.parse(head),
      recipe: clip.recipe,
      source_analysis: clip.source_analysis,
      analysis: analyzeSound(clip.sound),
    });
  };
  run().then(
    () => (outcome.settled = true),
    (error: unknown) => {
      outcome.error = message(error);
      outcome.settled = true;
    },
  );
  return outcome;
}
