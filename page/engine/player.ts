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

/** One buffer of a range played in pieces: frames of the sound and where it sits on the context's clock. */
export interface Piece {
  /** First frame of the sound the piece holds. */
  from: number;
  /** Frames of the range it plays. */
  frames: number;
  /** Frames its buffer holds: one more than it plays where the rate is converted, for the interpolation at its end. */
  held: number;
  /** Context frames from the range's start to this piece's start, and to its end where it holds an extra frame. */
  startsAt: number;
  endsAt: number;
}

/** Ranges up to this many seconds are copied whole and start at once. */
export const pieceSeconds = 2;

/**
 * The pieces of a range of a sound at `soundRate` played on a context at
 * `contextRate`, or null when it plays as one buffer. Piece boundaries fall
 * where a frame of the sound and a frame of the context coincide, so each
 * piece starts its rate conversion where the one buffer would stand; the one
 * frame a piece holds beyond its end gives its last frames the same
 * neighbour to interpolate with.
 */
export function playbackPieces(from: number, to: number, soundRate: number, contextRate: number): Piece[] | null {
  if (!Number.isInteger(soundRate) || !Number.isInteger(contextRate) || soundRate <= 0 || contextRate <= 0) return null;
  const common = gcd(soundRate, contextRate);
  const align = soundRate / common;
  const step = contextRate / common;
  const size = Math.max(align, Math.floor((soundRate * pieceSeconds) / align) * align);
  if (to - from <= size) return null;
  const extra = soundRate === contextRate ? 0 : 1;
  const pieces: Piece[] = [];
  for (let at = from; at < to; at += size) {
    const frames = Math.min(size, to - at);
    const startsAt = ((at - from) / align) * step;
    const last = at + frames >= to;
    pieces.push({
      from: at,
      frames,
      held: last ? frames : frames + extra,
      startsAt,
      endsAt: startsAt + (frames / align) * step,
    });
  }
  return pieces;
}

/** Context frames of one pass over the pieces, to the whole frame where the next pass starts. */
function passFrames(pieces: readonly Piece[]): number {
  return Math.round(pieces[pieces.length - 1].endsAt);
}

function gcd(a: number, b: number): number {
  while (b) [a, b] = [b, a % b];
  return a;
}

/** A piece's buffer: frames `from` … `from + length − 1` of every channel; frames beyond the sound stay silent. */
function copyRange(context: BaseAudioContext, sound: Sound, from: number, length: number): AudioBuffer {
  const buffer = context.createBuffer(sound.channelCount, length, sound.sampleRate);
  for (let c = 0; c < sound.channelCount; c++) {
    sound.forEachBlock(c, from, Math.min(from + length, sound.length), (block, a, b, frame) => {
      buffer.copyToChannel(block.subarray(a, b) as Float32Array<ArrayBuffer>, c, frame - from);
    });
  }
  return buffer;
}

/**
 * The first piece of a chain starts this much after the clock as the page
 * reads it, so it cannot start late against the pieces scheduled after it:
 * enough for copying that one piece, short enough not to be heard as a wait.
 */
const leadSeconds = 0.02;
/** Pieces are copied while the copied part reaches less than this far ahead of the playhead. */
const aheadSeconds = 10;
/**
 * What a start copies before it returns: two pieces, so the playhead moves
 * without waiting for the rest of the copies, which the first top-up makes.
 */
const startAheadSeconds = 2 * pieceSeconds;
/** How often a chain tops up its pieces besides when one ends. */
const topUpMs = 1000;

/** One started range: its nodes not yet ended and the pieces still to copy. */
interface Playback {
  nodes: Set<AudioBufferSourceNode>;
  pieces: Piece[];
  next: number;
  timer: ReturnType<typeof setInterval> | undefined;
  /** Copies the pieces due next; null for a range played as one buffer. */
  topUp: (() => void) | null;
  /** Context frame where the pass being copied starts. */
  origin: number;
  /** Context seconds where each pass scheduled so far starts, oldest first. */
  starts: number[];
  /** Asked whether a looped range plays once more; null once it plays no further pass. */
  again: (() => boolean) | null;
  /** The nodes of a further pass that has not begun yet, which a change of mind still drops. */
  ahead: AudioBufferSourceNode[] | null;
}

/**
 * Plays ranges of Sounds through one volume control. The latest `play` or
 * `stop` wins, whatever order the waits for the context finish in. A long
 * range plays as a chain of buffers copied a little ahead of the playhead,
 * so it starts without copying the whole range first.
 */
export class Player {
  private source: Playback | null = null;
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
    const now = sharedAudioContext().currentTime;
    let started = this.started;
    for (const start of this.source.starts) if (start <= now) started = start;
    const elapsed = Math.max(0, now - started);
    return Math.min(this.to, this.from + elapsed * this.rate);
  }

  /**
   * Starts frames from..to−1 of `sound`. Resolves true once it plays and
   * false when nothing was started (an empty range, or a later play or stop
   * came first); rejects when the audio output cannot play it. A long range
   * given `again` loops without a gap: each further pass starts where the one
   * before ends, for as long as `again` says so when it is asked, before the
   * pass is due and until it begins; `onEnded` follows the last pass. A range
   * played as one buffer ends, and its owner starts it again.
   */
  async play(sound: Sound, from: number, to: number, onEnded?: () => void, again?: () => boolean): Promise<boolean> {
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

      const playback: Playback = {
        nodes: new Set(),
        pieces: [],
        next: 0,
        timer: undefined,
        topUp: null,
        origin: 0,
        starts: [],
        again: again ?? null,
        ahead: null,
      };
      const pieces = playbackPieces(from, to, sound.sampleRate, context.sampleRate);
      this.from = from;
      this.to = to;
      this.rate = sound.sampleRate;
      if (!pieces) {
        const node = this.node(context, playback, copyRange(context, sound, from, to - from), onEnded);
        this.started = context.currentTime;
        this.source = playback;
        node.start();
        return true;
      }
      playback.origin = Math.ceil((context.currentTime + leadSeconds) * context.sampleRate);
      this.started = playback.origin / context.sampleRate;
      playback.starts.push(this.started);
      this.source = playback;
      playback.pieces = pieces;
      playback.topUp = () => {
        if (this.source !== playback) return;
        try {
          this.schedule(context, sound, playback, onEnded);
        } catch {
          // A piece that cannot be made ends the range where it got to.
          this.finish(onEnded);
        }
      };
      this.schedule(context, sound, playback, onEnded, startAheadSeconds);
      if (playback.next < pieces.length || playback.again) playback.timer = setInterval(playback.topUp, topUpMs);
      return true;
    } catch (error) {
      if (this.generation === generation) this.stop();
      throw new Error(`Could not start playback: ${message(error)}`, { cause: error });
    }
  }

  /** The answer of a looped range's `again` may have changed: a further pass not yet begun is dropped on a no. */
  reconsider(): void {
    const playback = this.source;
    if (playback?.ahead) this.settle(sharedAudioContext(), playback);
  }

  setVolume(gain: number): void {
    this.volume = gain;
    if (this.gain) this.gain.gain.value = gain;
  }

  stop(): void {
    this.generation++;
    const playback = this.source;
    this.source = null;
    if (!playback) return;
    clearInterval(playback.timer);
    for (const node of playback.nodes) {
      node.onended = null;
      try {
        node.stop();
      } catch {
        // already ended
      }
    }
    playback.nodes.clear();
  }

  /** A node for a buffer, connected to the volume; its end tops up the chain or ends the range after its last piece. */
  private node(
    context: BaseAudioContext,
    playback: Playback,
    buffer: AudioBuffer,
    onEnded: (() => void) | undefined,
  ): AudioBufferSourceNode {
    const node = context.createBufferSource();
    node.buffer = buffer;
    node.connect(this.gain as GainNode);
    playback.nodes.add(node);
    node.onended = () => {
      playback.nodes.delete(node);
      if (this.source !== playback) return;
      playback.topUp?.();
      // Nothing left to sound after topping up: the range, every pass of it, has played.
      if (this.source === playback && playback.nodes.size === 0) this.finish(onEnded);
    };
    return node;
  }

  /**
   * Copies and starts the pieces that begin before the copied part reaches
   * `ahead` seconds past the clock; a looped range's next pass follows its last piece on
   * the same clock, one pass ahead at most.
   */
  private schedule(
    context: BaseAudioContext,
    sound: Sound,
    playback: Playback,
    onEnded: (() => void) | undefined,
    ahead = aheadSeconds,
  ): void {
    const rate = context.sampleRate;
    const now = context.currentTime;
    const horizon = (now + ahead) * rate;
    const { pieces } = playback;
    this.settle(context, playback);
    playback.starts = playback.starts.filter((_, i, all) => i === all.length - 1 || all[i + 1] > now);
    for (;;) {
      if (playback.next >= pieces.length) {
        const end = playback.origin + passFrames(pieces);
        if (!playback.again || playback.ahead || end >= horizon) break;
        if (!playback.again()) {
          playback.again = null;
          break;
        }
        // A pass due already (the page was held up) starts as soon as it can.
        playback.origin = Math.max(end, Math.ceil((now + leadSeconds) * rate));
        playback.next = 0;
        playback.starts.push(playback.origin / rate);
        playback.ahead = [];
      } else if (playback.next > 0 && playback.origin + pieces[playback.next].startsAt >= horizon) break;
      const piece = pieces[playback.next];
      const node = this.node(context, playback, copyRange(context, sound, piece.from, piece.held), onEnded);
      node.start((playback.origin + piece.startsAt) / rate);
      if (piece.held > piece.frames) node.stop((playback.origin + piece.endsAt) / rate);
      playback.ahead?.push(node);
      playback.next++;
    }
    if (playback.next >= pieces.length && !playback.again) clearInterval(playback.timer);
  }

  /**
   * A further pass close to its start, or begun, is kept; one further off is
   * asked for again and dropped, unheard, on a no, so the pass before it is
   * the last.
   */
  private settle(context: BaseAudioContext, playback: Playback): void {
    const ahead = playback.ahead;
    if (!ahead) return;
    const begins = playback.starts[playback.starts.length - 1];
    if (context.currentTime >= begins - leadSeconds) {
      playback.ahead = null;
      return;
    }
    if (playback.again?.()) return;
    for (const node of ahead) {
      node.onended = null;
      try {
        node.stop();
      } catch {
        // stopped at its end already; not begun, so never heard
      }
      playback.nodes.delete(node);
    }
    playback.ahead = null;
    playback.again = null;
    playback.starts.pop();
    playback.origin = Math.round(begins * context.sampleRate) - passFrames(playback.pieces);
    playback.next = playback.pieces.length;
  }

  /** The range has played: idle, then the owner's end callback, once. */
  private finish(onEnded: (() => void) | undefined): void {
    this.stop();
    onEnded?.();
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
