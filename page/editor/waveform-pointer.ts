// What the pointer does on a waveform: a press selects and a drag extends the
// selection, scrolling while the pointer is past either edge (with Shift it
// extends from the nearer end); a double click selects the whole sound; the
// wheel scrolls, and zooms with Ctrl or Cmd. Nothing happens while a capture
// is shown.

import type { Sound } from "../engine/sound";
import type { Selection } from "../engine/history";
import { wheelZoomRate } from "./geometry";
import type { RecordingPeaks } from "./recording-peaks";
import { frameCancel, frameRequest } from "./frames";
import type { Scope } from "./scope";

/** What the gestures need of the view. */
export interface PointerView {
  readonly stage: HTMLElement;
  readonly canvas: HTMLCanvasElement;
  readonly sound: Sound | null;
  readonly recording: RecordingPeaks | null;
  readonly sel: Selection;
  readonly spp: number;
  readonly viewStart: number;
  sampleAt(clientX: number): number;
  select(a: number, b: number, final: boolean): void;
  scrollTo(frame: number): void;
  zoomBy(factor: number, anchorX?: number): void;
}

/** The wheel always; the press, the drag and the double click when the view is `interactive`. */
export function listenToPointer(view: PointerView, scope: Scope, interactive: boolean): void {
  let pointerX = 0;
  let autoScroll = 0;
  const stopScrolling = (): void => {
    if (autoScroll) frameCancel(autoScroll);
    autoScroll = 0;
  };

  const wheel = (event: WheelEvent): void => {
    if (!view.sound && !view.recording) return;
    event.preventDefault();
    if (view.recording) return;
    const x = event.clientX - view.canvas.getBoundingClientRect().left;
    if (event.ctrlKey || event.metaKey) {
      view.zoomBy(Math.exp(-event.deltaY * wheelZoomRate), x);
      return;
    }
    const d = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
    view.scrollTo(view.viewStart + d * view.spp);
  };

  const pointerDown = (event: PointerEvent): void => {
    if (event.button !== 0 || !view.sound || view.recording) return;
    event.preventDefault();
    view.canvas.focus();
    const f = view.sampleAt(event.clientX);
    let anchor = f;
    if (event.shiftKey)
      anchor = Math.abs(f - view.sel.start) < Math.abs(f - view.sel.end) ? view.sel.end : view.sel.start;
    pointerX = event.clientX;
    view.select(anchor, f, false);
    try {
      view.canvas.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; the gesture still ends on up.
    }
    const move = (e: PointerEvent): void => {
      pointerX = e.clientX;
      view.select(anchor, view.sampleAt(e.clientX), false);
      if (!autoScroll) autoScroll = frameRequest(step);
    };
    const step = (): void => {
      autoScroll = 0;
      const rect = view.canvas.getBoundingClientRect();
      const d = pointerX < rect.left ? pointerX - rect.left : pointerX > rect.right ? pointerX - rect.right : 0;
      if (d === 0) return;
      view.scrollTo(view.viewStart + d * view.spp);
      view.select(anchor, view.sampleAt(pointerX), false);
      autoScroll = frameRequest(step);
    };
    // A view dropped in the middle of a gesture leaves no listener behind.
    const gesture = scope.child();
    gesture.add(stopScrolling);
    const end = (): void => {
      gesture.dispose();
      view.select(view.sel.start, view.sel.end, true);
    };
    gesture.listen(view.canvas, "pointermove", move);
    gesture.listen(view.canvas, "pointerup", end);
    gesture.listen(view.canvas, "pointercancel", end);
  };

  scope.listen(view.stage, "wheel", (event) => wheel(event as WheelEvent), { passive: false });
  if (interactive) {
    scope.listen(view.canvas, "pointerdown", (event) => pointerDown(event as PointerEvent));
    scope.listen(view.canvas, "dblclick", () => view.select(0, view.sound ? view.sound.length : 0, true));
  }
  scope.add(stopScrolling);
}
