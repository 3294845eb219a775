import type { Sound } from "./sound";

let shared: AudioContext | null = null;

/**
 * The page's one audio context, made on first use with the output device's
 * rate and latency, and never closed. Recording opens its own.
 */
export function sharedAudioContext(): AudioContext {
  if (!shared) shared = new AudioContext();
  return shared;
}

export interface PlayerOptions {
  /** How long a start waits for a suspended context to run before it fails. */
  resumeTimeoutMs?: number;
}

function message(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  return String(error);
}

/**
 * Plays ranges of Sounds through one volume control. The latest `play` or
 * `stop` wins, whatever order the waits for the context finish in.
 */
export class Player {
  private source: AudioBufferSourceNode | null = null;
  private volume = 1;
  private gain: GainNode | null = null;
  private generation = 0;
  private from = 0;
  private to = 0;
  private rate = 0;
  private started = 0;
  private readonly resumeTimeoutMs: number;

  constructor(options: PlayerOptions = {}) {
    this.resumeTimeoutMs = options.resumeTimeoutMs ?? 5000;
  }

  get playing(): boolean {
    return this.source !== null;
  }

  /** The sounding frame of the played sound, fractional; null when idle. */
  get position(): number | null {
    if (!this.source) return null;
    const elapsed = Math.max(0, sharedAudioContext().currentTime - this.started);
    return Math.min(this.to, this.from + elapsed * this.rate);
  }

  /**
   * Starts frames from..to−1 of `sound`. Resolves true once it plays and
   * false when nothing was started (an empty range, or a later play or stop
   * came first); rejects when the audio output cannot play it.
   */
  async play(sound: Sound, from: number, to: number, onEnded?: () => void): Promise<boolean> {
    this.stop();
    const generation = this.generation;
    if (to <= from) return false;
    try {
      const context = sharedAudioContext();
      if (context.state !== "running") await this.resume(context, generation);
      if (this.generation !== generation) return false;

      if (!this.gain) {
        this.gain = context.createGain();
        this.gain.connect(context.destination);
      }
      this.gain.gain.value = this.volume;

      const frames = to - from;
      const buffer = context.createBuffer(sound.channelCount, frames, sound.sampleRate);
      sound.channels.forEach((channel, i) => {
        const range = channel.subarray(Math.min(from, channel.length), Math.min(to, channel.length));
        buffer.copyToChannel(range as Float32Array<ArrayBuffer>, i);
      });
      const node = context.createBufferSource();
      node.buffer = buffer;
      node.connect(this.gain);
      node.onended = () => {
        if (this.source !== node) return;
        this.source = null;
        onEnded?.();
      };
      this.from = from;
      this.to = to;
      this.rate = sound.sampleRate;
      this.started = context.currentTime;
      this.source = node;
      node.start();
      return true;
    } catch (error) {
      if (this.generation === generation) this.stop();
      throw new Error(`Could not start playback: ${message(error)}`, { cause: error });
    }
  }

  setVolume(gain: number): void {
    this.volume = gain;
    if (this.gain) this.gain.gain.value = gain;
  }

  stop(): void {
    this.generation++;
    const node = this.source;
    this.source = null;
    if (!node) return;
    node.onended = null;
    try {
      node.stop();
    } catch {
      // already ended
    }
  }

  /**
   * Resumes the context; a context that neither runs nor fails within the
   * limit (no output device, no permission to start audio) is a failure, not
   * a wait without end. A play that was overtaken meanwhile gives up quietly.
   */
  private async resume(context: AudioContext, generation: number): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<"late">((resolve) => {
      timer = setTimeout(() => resolve("late"), this.resumeTimeoutMs);
    });
    try {
      const outcome = await Promise.race([context.resume().then(() => "done" as const), limit]);
      if (this.generation !== generation) return;
      if (outcome === "late" || context.state !== "running") throw new Error("the audio output did not start");
    } finally {
      clearTimeout(timer);
    }
  }
}
