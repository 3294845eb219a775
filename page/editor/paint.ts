// How a waveform view paints itself: ruler, lanes, wave, selection, cursor,
// playhead and a recording in progress. One pass per animation frame; at most
// one column per device pixel, so the cost follows the width, not the length.

import type { BlockVisit, Channel, Sound } from "../engine/sound";
import { formatTime } from "./time";
import { rulerHeight } from "./geometry";
import { channelExtents, peakBlockSize, type Extents } from "./peaks";
import type { RecordingChannel, RecordingPeaks } from "./recording-peaks";
import type { Selection } from "../engine/history";

export const waveColorKeys = [
  "lane",
  "lane-sel",
  "lane-line",
  "wave",
  "wave-sel",
  "cursor",
  "playhead",
  "recordhead",
  "ruler",
  "text",
  "text-dim",
] as const;
export type WaveColorKey = (typeof waveColorKeys)[number];
export type WaveColors = Record<WaveColorKey, string>;

/** Candidate seconds between labelled ruler ticks. */
export const rulerSteps = [
  0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600,
];
/** Labelled ticks stand at least this far apart. */
export const rulerLabelSpacing = 90;

export const emptySoundText = "No sound yet. Open or drop a sound file, or choose Generate \u203a Tone\u2026";
const labelFont = '11px "Segoe UI", system-ui, sans-serif';
const emptyFont = '14px "Segoe UI", system-ui, sans-serif';
const recordingFont = '12px "Segoe UI", system-ui, sans-serif';

/** What one paint reads; W and H are CSS pixels, ratio the device pixel ratio. */
export interface PaintState {
  ctx: CanvasRenderingContext2D;
  colors: WaveColors;
  width: number;
  height: number;
  ratio: number;
  spp: number;
  viewStart: number;
  sound: Sound | null;
  recording: RecordingPeaks | null;
  sel: Selection;
  playhead: number | null;
  /** What an empty sound's lanes say; the hint to open or make one when nothing is under way. */
  emptyText?: string;
}

export interface RulerTick {
  x: number;
  major: boolean;
  /** The label of a major tick. */
  label: string;
}

export interface Ruler {
  step: number;
  decimals: number;
  ticks: RulerTick[];
}

/** The ticks of the time ruler for a view. */
export function rulerTicks(viewStart: number, spp: number, rate: number, width: number): Ruler {
  const perPixel = spp / rate;
  let step = 3600;
  for (const candidate of rulerSteps) {
    if (candidate / perPixel >= rulerLabelSpacing) {
      step = candidate;
      break;
    }
  }
  const minor = step / 5;
  const decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
  const t0 = viewStart / rate;
  const last = t0 + width * perPixel;
  const ticks: RulerTick[] = [];
  // Times are whole multiples of the minor step, so no error piles up.
  for (let k = Math.floor(t0 / minor); ; k++) {
    const t = k * minor;
    if (t > last) break;
    const x = Math.round((t * rate - viewStart) / spp);
    const ratio = t / step;
    const major = Math.abs(ratio - Math.round(ratio)) < 0.000001;
    ticks.push({ x, major, label: major ? formatTime(Math.round(ratio) * step, decimals) : "" });
  }
  return { step, decimals, ticks };
}

export function laneName(channel: number, count: number): string {
  if (count === 1) return "Mono";
  if (count === 2) return channel === 0 ? "Left" : "Right";
  return `Channel ${channel + 1}`;
}

function xOf(s: PaintState, frame: number): number {
  return (frame - s.viewStart) / s.spp;
}

/** Paints the whole view at once. */
export function paint(s: PaintState): void {
  const { ctx, ratio, width: W, height: H, colors } = s;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, W, H);
  paintRuler(s);
  const recording = s.recording;
  const sound = recording ? null : s.sound;
  if (!recording && !sound) return;
  const count = recording ? recording.channelCount : (sound as Sound).channelCount;
  const length = recording ? recording.length : (sound as Sound).length;
  const h = (H - rulerHeight) / Math.max(1, count);
  const selected = !recording && s.sel.end > s.sel.start;
  const xs = xOf(s, s.sel.start);
  const xe = xOf(s, s.sel.end);
  const xEnd = xOf(s, length);
  const laneRight = Math.max(0, Math.min(W, xEnd));
  for (let p = 0; p < count; p++) {
    const t = rulerHeight + p * h;
    ctx.fillStyle = colors.lane;
    ctx.fillRect(0, t, laneRight, h);
    if (selected) {
      const left = Math.max(0, xs);
      const right = Math.min(W, xe);
      if (right > left) {
        ctx.fillStyle = colors["lane-sel"];
        ctx.fillRect(left, t, right - left, h);
      }
    }
    ctx.fillStyle = colors["lane-line"];
    ctx.fillRect(0, Math.round(t + h / 2), laneRight, 1);
    ctx.globalAlpha = 0.35;
    ctx.fillRect(0, Math.round(t + h / 4), laneRight, 1);
    ctx.fillRect(0, Math.round(t + (3 * h) / 4), laneRight, 1);
    ctx.globalAlpha = 1;
    if (recording) paintRecordingChannel(s, recording.channels[p], t + 4, h - 8, W);
    else paintChannel(s, (sound as Sound).channel(p), t + 4, h - 8, W, selected ? [xs, xe] : null);
    ctx.fillStyle = colors["lane-line"];
    ctx.fillRect(0, Math.round(t + h) - 1, W, 1);
    ctx.font = labelFont;
    ctx.textBaseline = "top";
    ctx.textAlign = "left";
    ctx.fillStyle = colors["text-dim"];
    ctx.fillText(laneName(p, count), 8, t + 6);
  }
  if (length === 0) {
    ctx.font = emptyFont;
    ctx.textBaseline = "middle";
    ctx.textAlign = "center";
    ctx.fillStyle = colors["text-dim"];
    ctx.fillText(s.emptyText ?? emptySoundText, W / 2, rulerHeight + (H - rulerHeight) / 2);
    ctx.textAlign = "left";
  }
  if (recording) {
    const head = xEnd;
    paintLine(s, head, colors.recordhead, true);
    const text = `Recording ${formatTime(length / recording.sampleRate)}`;
    ctx.font = recordingFont;
    ctx.textBaseline = "top";
    ctx.fillStyle = colors.recordhead;
    const textWidth = ctx.measureText(text).width;
    ctx.fillText(text, Math.max(8, Math.min(W - textWidth - 8, head + 10)), 34);
    return;
  }
  if (!selected) paintLine(s, xs, colors.cursor, false);
  if (s.playhead !== null) paintLine(s, xOf(s, s.playhead), colors.playhead, true);
}

/** A 1 px vertical line, optionally with its marker on the ruler. */
export function paintLine(s: PaintState, x: number, color: string, marker: boolean): void {
  if (x < -1 || x > s.width) return;
  const { ctx } = s;
  const at = Math.round(x);
  const top = marker ? 18 : rulerHeight;
  ctx.fillStyle = color;
  ctx.fillRect(at, top, 1, s.height - top);
  if (marker) {
    ctx.beginPath();
    ctx.moveTo(at - 6, 16);
    ctx.lineTo(at + 7, 16);
    ctx.lineTo(at + 0.5, 24);
    ctx.closePath();
    ctx.fill();
  }
}

function sampleY(v: number, centre: number, half: number): number {
  const c = v < -1 ? -1 : v > 1 ? 1 : v;
  return centre - c * half;
}

// Column buffers reused between paints: x (device px), top, bottom, selected.
let columnTop = new Float32Array(0);
let columnBottom = new Float32Array(0);
let columnX = new Int32Array(0);
let columnSel = new Uint8Array(0);

function columnBuffers(n: number): void {
  if (columnX.length >= n) return;
  columnTop = new Float32Array(n);
  columnBottom = new Float32Array(n);
  columnX = new Int32Array(n);
  columnSel = new Uint8Array(n);
}

/**
 * One fillRect per column: a canvas fills separate rectangles far faster
 * than one path holding thousands of them.
 */
function fillColumns(ctx: CanvasRenderingContext2D, n: number, ratio: number, color: string, wanted: number): void {
  const w = 1 / ratio;
  ctx.fillStyle = color;
  for (let i = 0; i < n; i++) {
    if (columnSel[i] !== wanted) continue;
    const top = columnTop[i];
    ctx.fillRect(columnX[i] / ratio, top, w, Math.max(w, columnBottom[i] - top));
  }
}

/** Time a channel's paint may spend summarising new blocks before it estimates the rest. */
const summariseMs = 30;

/** Points joined per stroke: long self-crossing paths are slow to stroke. */
const strokeChunk = 64;

/** One channel: a line through the samples when zoomed in, min/max columns when zoomed out. */
export function paintChannel(
  s: PaintState,
  samples: Channel,
  top: number,
  height: number,
  width: number,
  selection: [number, number] | null,
): void {
  const { ctx, ratio, spp, viewStart, colors } = s;
  const perDevice = spp / ratio;
  const centre = top + height / 2;
  const half = height / 2;
  const length = samples.length;
  if (length === 0) return;
  if (perDevice < 2) {
    const first = Math.max(0, Math.floor(viewStart) - 1);
    const last = Math.min(length - 1, Math.ceil(viewStart + width * spp) + 1);
    if (last < first) return;
    // The few frames in view, read once.
    const shown = samples.read(first, last + 1);
    const squares = spp < 1 / 6;
    const trace = (color: string, from: number, to: number): void => {
      ctx.strokeStyle = color;
      ctx.lineWidth = 1.25;
      ctx.lineJoin = "round";
      ctx.lineCap = "round";
      for (let begin = from; begin < to; begin += strokeChunk) {
        const end = Math.min(to, begin + strokeChunk);
        ctx.beginPath();
        ctx.moveTo((begin - viewStart) / spp, sampleY(shown[begin - first], centre, half));
        for (let k = begin + 1; k <= end; k++)
          ctx.lineTo((k - viewStart) / spp, sampleY(shown[k - first], centre, half));
        ctx.stroke();
      }
      if (squares) {
        ctx.fillStyle = color;
        for (let k = from; k <= to; k++)
          ctx.fillRect((k - viewStart) / spp - 2, sampleY(shown[k - first], centre, half) - 2, 4, 4);
      }
    };
    trace(colors.wave, first, last);
    if (selection) {
      // Only the frames under the selection are drawn again, clipped to it.
      const from = Math.max(first, Math.floor(viewStart + selection[0] * spp) - 1);
      const to = Math.min(last, Math.ceil(viewStart + selection[1] * spp) + 1);
      if (to >= from) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(selection[0], top - 4, selection[1] - selection[0], height + 8);
        ctx.clip();
        trace(colors["wave-sel"], from, to);
        ctx.restore();
      }
    }
    return;
  }
  const n = channelColumns(s, samples, top, height, width, selection);
  fillColumns(ctx, n, ratio, colors.wave, 0);
  if (selection) fillColumns(ctx, n, ratio, colors["wave-sel"], 1);
}

/**
 * The min/max columns of a channel, one per device pixel, into the column
 * buffers: device x, top and bottom in CSS px, and whether it is selected.
 */
function channelColumns(
  s: PaintState,
  samples: Channel,
  top: number,
  height: number,
  width: number,
  selection: [number, number] | null,
): number {
  const { ratio, spp, viewStart } = s;
  const perDevice = spp / ratio;
  const centre = top + height / 2;
  const half = height / 2;
  const length = samples.length;
  const xEnd = (length - viewStart) / spp;
  const columns = Math.max(0, Math.ceil(Math.min(width, xEnd) * ratio));
  columnBuffers(columns);
  const out: Extents = { lo: Infinity, hi: -Infinity };
  let begin = Math.floor(viewStart);
  let n = 0;
  const useBlocks = perDevice >= peakBlockSize;
  // A sound whose blocks are all new (an effect over an hour) is summarised over several frames.
  const until = performance.now() + summariseMs;
  const scan: BlockVisit = (block, a, b) => {
    let lo = out.lo;
    let hi = out.hi;
    for (let i = a; i < b; i++) {
      const v = block[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out.lo = lo;
    out.hi = hi;
  };
  for (let x = 0; x < columns; x++) {
    const end = Math.min(length, Math.floor(viewStart + (x + 1) * perDevice));
    if (end <= begin) continue;
    const from = begin > 0 ? begin - 1 : begin;
    out.lo = Infinity;
    out.hi = -Infinity;
    if (useBlocks) channelExtents(samples, from, end, out, until);
    else samples.forEachBlock(from, end, scan);
    begin = end;
    if (!(out.lo <= out.hi)) continue;
    const left = x / ratio;
    columnX[n] = x;
    columnTop[n] = sampleY(out.hi, centre, half);
    columnBottom[n] = sampleY(out.lo, centre, half);
    columnSel[n] = selection && left >= selection[0] && left < selection[1] ? 1 : 0;
    n++;
  }
  return n;
}

/** A recording channel from its live block summary. */
export function paintRecordingChannel(
  s: PaintState,
  channel: RecordingChannel | undefined,
  top: number,
  height: number,
  width: number,
): void {
  fillColumns(s.ctx, recordingColumns(s, channel, top, height, width), s.ratio, s.colors.wave, 0);
}

function recordingColumns(
  s: PaintState,
  channel: RecordingChannel | undefined,
  top: number,
  height: number,
  width: number,
): number {
  if (!channel || !s.recording) return 0;
  const { ratio, spp, viewStart } = s;
  const perDevice = spp / ratio;
  const centre = top + height / 2;
  const half = height / 2;
  const blocks = channel.min.length;
  const columns = Math.max(0, Math.ceil(Math.min(width, (s.recording.length - viewStart) / spp) * ratio));
  columnBuffers(columns);
  let n = 0;
  for (let x = 0; x < columns; x++) {
    const first = Math.floor((viewStart + x * perDevice) / peakBlockSize);
    const last = Math.min(blocks, Math.ceil((viewStart + (x + 1) * perDevice) / peakBlockSize)) - 1;
    let lo = Infinity;
    let hi = -Infinity;
    for (let b = Math.max(0, first); b <= last; b++) {
      if (channel.min[b] < lo) lo = channel.min[b];
      if (channel.max[b] > hi) hi = channel.max[b];
    }
    if (!(lo <= hi)) continue;
    columnX[n] = x;
    columnTop[n] = sampleY(hi, centre, half);
    columnBottom[n] = sampleY(lo, centre, half);
    columnSel[n] = 0;
    n++;
  }
  return n;
}

/** The ruler band with its ticks and time labels. */
export function paintRuler(s: PaintState): void {
  const { ctx, width: W, colors } = s;
  ctx.fillStyle = colors.ruler;
  ctx.fillRect(0, 0, W, rulerHeight);
  ctx.fillStyle = colors["lane-line"];
  ctx.fillRect(0, rulerHeight - 1, W, 1);
  const rate = s.recording ? s.recording.sampleRate : s.sound?.sampleRate;
  if (rate === undefined) return;
  const ruler = rulerTicks(s.viewStart, s.spp, rate, W);
  ctx.font = labelFont;
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  for (const tick of ruler.ticks) {
    if (tick.major) {
      ctx.fillStyle = colors.text;
      ctx.fillRect(tick.x, 16, 1, 9);
      ctx.fillText(tick.label, tick.x + 4, 4);
    } else {
      ctx.fillStyle = colors["text-dim"];
      ctx.fillRect(tick.x, 21, 1, 4);
    }
  }
}
