// What a view does with each event of the editor's state: the current
// document, its sound and selection, the timeline, the playhead, a capture.

import type { Sound } from "../engine/sound";
import type { Selection } from "../engine/history";
import type { Subscribable } from "./events";
import type { ViewState } from "./geometry";
import type { RecordingPeaks } from "./recording-peaks";
import type { Scope } from "./scope";
import type { ShownEvents } from "./view-events";

/** What following the events needs of the view. */
export interface FollowingView {
  readonly scope: Scope;
  readonly recording: RecordingPeaks | null;
  readonly spp: number;
  readonly maxSpp: number;
  show(sound: Sound | null, sel: Selection, state: ViewState | null): void;
  setSelection(sel: Selection): void;
  setSound(sound: Sound | null): void;
  fit(): void;
  reveal(frame: number, edge?: boolean): void;
  setTimelineDuration(duration: number | null): void;
  readonly timelineSeconds: number | null;
  layout(): void;
  setPlayhead(frame: number | null): void;
  beginRecording(peaks: RecordingPeaks): void;
  updateRecording(): void;
  endRecording(): void;
}

/** Subscribes the view for as long as its scope lives. */
export function followShownEvents(view: FollowingView, events: Subscribable<ShownEvents>): void {
  const scope = view.scope;
  scope.add(events.on("current", ({ sound, sel, view: state }) => view.show(sound, sel, state)));
  scope.add(
    events.on("sound", ({ sound, sel }) => {
      view.setSelection(sel);
      view.setSound(sound);
      if (view.spp > view.maxSpp) view.fit();
    }),
  );
  scope.add(events.on("selection", ({ sel }) => view.setSelection(sel)));
  scope.add(events.on("reveal", ({ frame, edge }) => view.reveal(frame, edge)));
  scope.add(events.on("fit", () => view.fit()));
  scope.add(
    events.on("timeline", ({ duration }) => {
      // Each edit reports the timeline again; an unchanged one needs no layout.
      if (duration === view.timelineSeconds) return;
      view.setTimelineDuration(duration);
      view.layout();
    }),
  );
  scope.add(events.on("playhead", ({ frame }) => view.setPlayhead(frame)));
  scope.add(
    events.on("capture", ({ peaks }) => {
      if (!peaks) view.endRecording();
      else if (peaks === view.recording) view.updateRecording();
      else view.beginRecording(peaks);
    }),
  );
}
