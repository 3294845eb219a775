// The horizontal arithmetic of a waveform view: frames per CSS pixel (spp),
// the first visible frame, zoom limits and the scroll mapping. No DOM here.

/** Height of the time ruler band; lanes start below it. */
export const rulerHeight = 26;
/** Widest scrollable content; beyond it the scroll range is scaled down. */
export const maxScrollWidth = 8_000_000;
/** Deepest zoom: 64 CSS px per frame. */
export const minSpp = 1 / 64;
export const initialSpp = 64;
/** A fitted timeline ends this far before the right edge. */
export const fitMargin = 40;
/** Margin of reveal and zoom-to. */
export const revealMargin = 20;
/** Wheel zoom per wheel-delta unit. */
export const wheelZoomRate = 0.0025;
/** A recording shows this many seconds across the width less the fit margin. */
export const recordingSeconds = 10;

/** The zoom and position a tab keeps while another tab is shown. */
export interface ViewState {
  spp: number;
  fitted: boolean;
  viewStart: number;
}

export function fitSpp(timelineLength: number, width: number): number {
  return timelineLength === 0 ? initialSpp : timelineLength / Math.max(1, width - fitMargin);
}

export function maxSppOf(timelineLength: number, width: number): number {
  return Math.max(2 * minSpp, fitSpp(timelineLength, width));
}

export function clampSpp(spp: number, timelineLength: number, width: number): number {
  const high = maxSppOf(timelineLength, width);
  if (!(spp >= minSpp)) return minSpp; // NaN too
  return spp > high ? high : spp;
}

export function contentPx(timelineLength: number, spp: number): number {
  return timelineLength / spp + fitMargin;
}

export function scrollScale(timelineLength: number, spp: number): number {
  return Math.min(1, maxScrollWidth / contentPx(timelineLength, spp));
}

export function spacerWidth(timelineLength: number, spp: number, width: number): number {
  return Math.max(width, Math.ceil(contentPx(timelineLength, spp) * scrollScale(timelineLength, spp)));
}

/** The largest first frame: the end then sits 40 px before the right edge. */
export function scrollLimit(timelineLength: number, spp: number, width: number): number {
  return Math.max(0, timelineLength - (width - fitMargin) * spp);
}

export function clampStart(frame: number, timelineLength: number, spp: number, width: number): number {
  const limit = scrollLimit(timelineLength, spp, width);
  if (!(frame > 0)) return 0;
  return frame > limit ? limit : frame;
}

/**
 * Scroll offset and first frame map linearly onto each other over the whole
 * range, so the scroll bar's end is the sound's end even when the spacer is
 * scaled down to the width cap (one scroll pixel then covers many content
 * pixels). Without scaling this is offset = viewStart / spp.
 */
export function offsetForStart(viewStart: number, timelineLength: number, spp: number, width: number): number {
  const limit = scrollLimit(timelineLength, spp, width);
  const range = spacerWidth(timelineLength, spp, width) - width;
  if (limit <= 0 || range <= 0) return 0;
  return Math.round((clampStart(viewStart, timelineLength, spp, width) / limit) * range);
}

export function startForOffset(offset: number, timelineLength: number, spp: number, width: number): number {
  const limit = scrollLimit(timelineLength, spp, width);
  const range = spacerWidth(timelineLength, spp, width) - width;
  if (limit <= 0 || range <= 0) return 0;
  return clampStart((offset / range) * limit, timelineLength, spp, width);
}

/** The first frame that keeps the frame under anchorX in place after a zoom to newSpp. */
export function anchoredStart(viewStart: number, spp: number, newSpp: number, anchorX: number): number {
  return viewStart + anchorX * spp - anchorX * newSpp;
}

/** Spp that puts frame a 20 px from the left and frame b 40 px from the right. */
export function zoomToSpp(a: number, b: number, width: number): number {
  return (b - a) / Math.max(1, width - 60);
}

/**
 * Where reveal scrolls for frame f, or null when f is already 20 px or more
 * inside both edges.
 */
export function revealStart(
  frame: number,
  viewStart: number,
  spp: number,
  width: number,
  edge: boolean,
): number | null {
  const margin = revealMargin * spp;
  const visible = width * spp;
  if (viewStart + margin <= frame && frame <= viewStart + visible - margin) return null;
  return edge ? frame - margin : frame - visible / 2;
}

/** Position of the zoom slider (0 fitted, 1000 deepest) for a spp. */
export function sliderValue(spp: number, maxSpp: number): number {
  const r = Math.log(maxSpp / spp) / Math.log(maxSpp / minSpp);
  return Math.round(Math.min(1, Math.max(0, Number.isFinite(r) ? r : 0)) * 1000);
}

/** The spp of a zoom slider position; the inverse of sliderValue. */
export function sliderSpp(value: number, maxSpp: number): number {
  return maxSpp * Math.pow(minSpp / maxSpp, value / 1000);
}
