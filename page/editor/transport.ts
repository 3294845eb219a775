// The transport: play, pause with its resume point, stop, the loop pass, the
// playhead follower, the volume, and recording into a new tab. State lives
// here; what the toolstrip and the recording strip show is TransportDisplay's.

import { sampleRoomBytes, sizeText } from "../engine/budget";
import { Sound } from "../engine/sound";
import {
  listAudioInputs,
  noInputDevice,
  recordingErrorText,
  type CaptureChunk,
  type Recording,
} from "../engine/recorder";
import type { ActionEntries } from "./actions";
import type { Editor } from "./controller";
import type { RecorderLink, TransportLink } from "./editor-links";
import { RecordingPeaks } from "./recording-peaks";
import { formatTime } from "./time";
import { channelsText, rateText } from "./ui";
import { byId } from "./dom";
import { failureMessage } from "./status";
import type { Scope } from "./scope";

export const nothingToPlay = "Check a sound to include it in playback.";
export const recordingReady = "Recording ready to edit or save";

/** A recording stopped where the editor could hold no more of it. */
export function recordingFullText(held: number, room: number): string {
  return `Recording stopped: it holds ${sizeText(held)} of samples, and this editor can hold ${sizeText(room)} more beside the open sounds.`;
}
export const openingInput = "Opening input\u2026";
export const recordingStarted = "Recording \u2014 press Stop to finish";
export const playTip = "Play (Space)";
export const pauseTip = "Pause (Space)";

export function recordingStatusText(seconds: number): string {
  return `Recording ${formatTime(seconds)} \u2014 press Stop to finish`;
}

/** How often the recording's status text shows the running duration. */
export const recordingStatusMs = 100;

/** What the transport needs of the player. */
export interface PlayerLike {
  readonly playing: boolean;
  readonly position: number | null;
  play(sound: Sound, from: number, to: number, onEnded?: () => void, again?: () => boolean): Promise<boolean>;
  /** A looped range's answer to `again` may have changed. */
  reconsider(): void;
  stop(): void;
  setVolume(gain: number): void;
}

/** What the transport needs of one capture. */
export interface RecorderLike extends RecorderLink {
  readonly warning: string;
  start(deviceId: string): Promise<Recording>;
}

export type RecorderFactory = (onData: (chunk: CaptureChunk, sampleRate: number) => void) => RecorderLike;

/** Where the playhead is and what the comparison mirrors and plays. */
export interface PlaybackSource {
  playbackSound(): Sound;
  /** Samples `playbackSound` makes before it can be read: none when it plays a sound as it is. */
  playbackCost(): number;
  playhead(frame: number | null): void;
}

export interface InputOption {
  value: string;
  text: string;
}

/** The toolstrip's and the recording strip's controls. */
export interface TransportDisplay {
  playing(on: boolean): void;
  time(text: string): void;
  strip(recording: boolean, status: string, playDisabled: boolean): void;
  status(text: string): void;
  /** The Sound panel's figures of a capture in progress. */
  capture(sampleRate: number, channels: number, seconds: number): void;
  chosenInput(): string;
  setInputs(options: InputOption[], chosen: string): void;
}

export interface FrameClock {
  /** Calls back once before the next paint; the function returned cancels it. */
  request(callback: () => void): () => void;
}

export interface TransportDeps {
  player: PlayerLike;
  source: PlaybackSource;
  display: TransportDisplay;
  createRecorder: RecorderFactory;
  listInputs?: () => Promise<MediaDeviceInfo[]>;
  /** Owns the transport's timers; the display frames are its own unless `frames` is given. */
  scope: Scope;
  frames?: FrameClock;
}

/** The chooser's options: the system default first, then every input but the "default" alias. */
export function inputOptions(devices: readonly Pick<MediaDeviceInfo, "deviceId" | "label">[]): InputOption[] {
  const options: InputOption[] = [{ value: "", text: "System default input" }];
  for (const device of devices) {
    if (device.deviceId === "default") continue;
    options.push({ value: device.deviceId, text: device.label || `Audio input ${options.length}` });
  }
  return options;
}

/**
 * The range Play starts: the selection (cut at the sound's end), else from
 * the resume point or the cursor to the end; a start at or past the end plays
 * the whole sound.
 */
export function playRange(
  length: number,
  sel: { start: number; end: number },
  resumePoint: number | null,
): [number, number] {
  let from: number;
  let to: number;
  if (sel.end > sel.start) {
    from = sel.start;
    to = Math.min(sel.end, length);
  } else {
    from = resumePoint ?? sel.start;
    to = length;
  }
  if (from >= length) return [0, length];
  return [from, to];
}

export class Transport implements TransportLink {
  private cancelFollower: (() => void) | null = null;
  private readonly scope: Scope;
  private readonly player: PlayerLike;
  private readonly source: PlaybackSource;
  private readonly display: TransportDisplay;
  private readonly createRecorder: RecorderFactory;
  private readonly listInputs: () => Promise<MediaDeviceInfo[]>;
  private readonly frames: FrameClock;

  constructor(
    private readonly editor: Editor,
    deps: TransportDeps,
  ) {
    this.player = deps.player;
    this.source = deps.source;
    this.display = deps.display;
    this.createRecorder = deps.createRecorder;
    this.listInputs = deps.listInputs ?? listAudioInputs;
    this.scope = deps.scope;
    this.frames = deps.frames ?? { request: (callback) => deps.scope.frame(callback) };
  }

  get playing(): boolean {
    return this.player.playing;
  }

  /** Play: pauses when playing, else starts. */
  async togglePlayback(): Promise<void> {
    if (this.player.playing) {
      this.stopPlayback(true);
      return;
    }
    // The output copies only a few seconds ahead; only a long mix built first holds the start up.
    await this.editor.longWork("Starting playback\u2026", () => this.startPlayback(), this.source.playbackCost());
  }

  async startPlayback(): Promise<void> {
    const editor = this.editor;
    if (editor.recording) return;
    const sound = this.source.playbackSound();
    if (sound.length === 0) {
      editor.setStatus(nothingToPlay);
      return;
    }
    const [from, to] = playRange(sound.length, editor.doc.sel, editor.resumePoint);
    editor.setResumePoint(null);
    await this.pass(sound, from, to);
  }

  /**
   * One pass over the range; a newer play or stop that came first leaves it
   * unstarted. The player joins the passes of a long range itself, asking
   * before each whether the loop goes on.
   */
  private async pass(sound: Sound, from: number, to: number): Promise<void> {
    try {
      const started = await this.player.play(
        sound,
        from,
        to,
        () => this.ended(sound, from, to),
        () => this.loops(),
      );
      if (started) this.followPlayhead();
    } finally {
      this.display.playing(this.player.playing);
    }
  }

  private loops(): boolean {
    return this.editor.loopEnabled && this.editor.hasSelection();
  }

  private ended(sound: Sound, from: number, to: number): void {
    const editor = this.editor;
    if (this.loops()) {
      this.pass(sound, from, to).catch((error) => {
        this.stopPlayback(false);
        editor.setStatus(failureMessage(error), { failure: true });
      });
    } else {
      this.stopPlayback(false);
    }
  }

  stopPlayback(keepPosition = false): void {
    const editor = this.editor;
    const position = this.player.position;
    this.player.stop();
    this.stopFollowing();
    editor.showPlayhead(null);
    this.source.playhead(null);
    this.display.playing(false);
    if (!editor.currentDocument) return;
    const keep = keepPosition && position !== null && !editor.hasSelection();
    if (keep) {
      const frame = Math.round(position);
      editor.setSelection({ start: frame, end: frame }, { final: true });
    }
    editor.setResumePoint(keep ? position : null);
    editor.events.emit("selection", { sel: editor.doc.sel, final: false });
  }

  /** Keeps the playhead on screen, once per display frame, while the player reports a position. */
  followPlayhead(): void {
    this.stopFollowing();
    const step = (): void => {
      this.cancelFollower = null;
      const position = this.player.position;
      if (position === null) return;
      // Loop off, or the selection cleared, drops a next pass not yet begun.
      this.player.reconsider();
      const editor = this.editor;
      editor.showPlayhead(position);
      this.source.playhead(position);
      editor.reveal(position, true);
      this.display.time(formatTime(position / editor.doc.sound.sampleRate));
      this.cancelFollower = this.frames.request(step);
    };
    step();
  }

  private stopFollowing(): void {
    this.cancelFollower?.();
    this.cancelFollower = null;
  }

  setVolume(value: number): void {
    this.player.setVolume((value / 100) ** 2);
  }

  async refreshInputs(): Promise<void> {
    const chosen = this.display.chosenInput();
    try {
      this.display.setInputs(inputOptions(await this.listInputs()), chosen);
    } catch (error) {
      this.editor.setStatus(recordingErrorText(error), { failure: true });
    }
  }

  renderRecordingStrip(status = ""): void {
    const editor = this.editor;
    const recording = editor.recording;
    const empty = !editor.currentDocument || editor.doc.sound.length === 0;
    this.display.strip(recording, status, recording || empty);
    editor.events.emit("tabs");
    editor.events.emit("enabling");
  }

  async startRecording(): Promise<void> {
    const editor = this.editor;
    if (editor.activeRecorder) return;
    this.stopPlayback(false);
    let peaks: RecordingPeaks | null = null;
    let stopStatus: (() => void) | null = null;
    // The recording's chunks become one sound when it stops, so it may take half the room.
    const room = sampleRoomBytes();
    let full = "";
    const recorder: RecorderLike = this.createRecorder((chunk, rate) => {
      peaks ??= new RecordingPeaks(rate);
      peaks.append(chunk);
      const held = recorder.duration * rate * chunk.length * 4;
      if (!full && held * 2 > room) {
        full = recordingFullText(held, room);
        recorder.stop();
      }
      editor.showCapture(peaks);
      this.display.time(formatTime(recorder.duration));
      this.display.capture(rate, peaks.channelCount, recorder.duration);
    });
    editor.beginRecording(recorder);
    try {
      this.renderRecordingStrip(openingInput);
      const { sound } = await recorder.start(this.display.chosenInput());
      this.renderRecordingStrip(recordingStarted);
      stopStatus = this.scope.interval(
        () => this.display.status(recordingStatusText(recorder.duration)),
        recordingStatusMs,
      );
      await this.refreshInputs();
      const recorded = await sound;
      editor.showCapture(null);
      if (recorded.length > 0) {
        editor.createDocument(Sound.empty(recorded.sampleRate, recorded.channelCount), {
          name: `Recording ${editor.countRecording()}`,
          label: "New recording",
        });
        editor.commitSound("Record audio", recorded, { start: 0, end: recorded.length });
        editor.setStatus(recordingReady);
      }
      if (recorder.warning) editor.setStatus(recorder.warning, { failure: true });
      if (full) editor.setStatus(full, { failure: true });
    } catch (error) {
      editor.setStatus(await this.captureFailureText(error), { failure: true });
    } finally {
      stopStatus?.();
      editor.showCapture(null);
      editor.endRecording();
      this.renderRecordingStrip("");
      editor.refreshAll();
    }
  }

  /**
   * The text of a failed capture request. The web view reports a machine
   * without any input as an unreadable or impossible device, which would
   * send the user looking for another one: with none listed, say so.
   */
  private async captureFailureText(error: unknown): Promise<string> {
    const name = typeof error === "object" && error !== null ? (error as { name?: unknown }).name : undefined;
    if (name === "NotReadableError" || name === "OverconstrainedError") {
      const inputs = await this.listInputs().catch(() => null);
      if (inputs?.length === 0) return noInputDevice;
    }
    return recordingErrorText(error);
  }

  /** The Refresh inputs button: ask for access so the labels show, list, then let the input go. */
  async allowAndRefreshInputs(): Promise<void> {
    let stream: MediaStream | null = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      await this.refreshInputs();
    } catch (error) {
      this.editor.setStatus(await this.captureFailureText(error), { failure: true });
    } finally {
      for (const track of stream?.getTracks() ?? []) track.stop();
    }
  }
}

/** The actions this module owns. */
export function transportActions(editor: Editor, transport: Transport): ActionEntries {
  return {
    play: {
      run: () => transport.togglePlayback(),
      enabled: () => editor.doc.layers.some((layer) => layer.enabled && layer.sound.length > 0),
      whileRecording: true,
    },
    record: { run: () => transport.startRecording(), enabled: () => true, whileRecording: true },
  };
}

/** The controls in the page. */
export function domTransportDisplay(): TransportDisplay {
  const playButton = byId("play-btn");
  const readout = byId("time-readout");
  const recordButton = byId<HTMLButtonElement>("record-btn");
  const input = byId<HTMLSelectElement>("record-input");
  const refresh = byId<HTMLButtonElement>("record-inputs");
  const status = byId("record-status");
  const rate = byId("info-rate");
  const channels = byId("info-channels");
  const length = byId("info-length");
  return {
    playing(on) {
      playButton.classList.toggle("playing", on);
      const tip = on ? pauseTip : playTip;
      playButton.dataset.tip = tip;
    },
    time(text) {
      readout.textContent = text;
    },
    strip(recording, text, playDisabled) {
      recordButton.disabled = recording;
      input.disabled = recording;
      refresh.disabled = recording;
      status.textContent = text;
      recordButton.classList.toggle("recording", recording);
      recordButton.setAttribute("aria-pressed", String(recording));
      for (const control of document.querySelectorAll<HTMLButtonElement>('[data-action="play"]'))
        control.disabled = playDisabled;
    },
    status(text) {
      status.textContent = text;
    },
    capture(sampleRate, count, seconds) {
      rate.textContent = rateText(sampleRate);
      channels.textContent = channelsText(count);
      length.textContent = formatTime(seconds);
    },
    chosenInput: () => input.value,
    setInputs(options, chosen) {
      input.replaceChildren(
        ...options.map(({ value, text }) => {
          const option = document.createElement("option");
          option.value = value;
          option.textContent = text;
          return option;
        }),
      );
      input.value = options.some((option) => option.value === chosen) ? chosen : "";
    },
  };
}
