// A prepared clip opens in a tab of its own, unsaved, whether the clip dialog
// or an agent asked for it; the source tab is never changed.

import { prepareClip, type ClipOptions, type PreparedClip } from "../engine/clip";
import type { Sound } from "../engine/sound";
import { resampleBandLimited } from "./audio";
import type { DocumentOptions, SoundDocument } from "./document";

export interface ClipTab {
  tab: SoundDocument;
  clip: PreparedClip;
}

/**
 * Prepares a clip of the source tab's sound and opens it with `open`, named
 * `name` or, when that is empty, after the source. `admit` may refuse the
 * clip before it becomes a tab.
 */
export async function openPreparedClip(
  open: (sound: Sound, options: DocumentOptions) => SoundDocument,
  source: SoundDocument,
  options: ClipOptions,
  name = "",
  admit: (clip: Sound) => void = () => {},
): Promise<ClipTab> {
  const clip = await prepareClip(source.sound, options, resampleBandLimited);
  admit(clip.sound);
  const tab = open(clip.sound, {
    name: name !== "" ? name : `${source.displayName}-clip`,
    bitDepth: 16,
    label: "Prepared clip",
  });
  tab.history.markDirty();
  return { tab, clip };
}
