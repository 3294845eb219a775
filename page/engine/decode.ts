import { checkSampleLimit, isRefusal, type SampleLimit } from "./budget";
import { flacLayout, flacPieces, type FlacLayout } from "./flac";
import { firstPageEnd, oggLayout, startsAsOgg } from "./ogg";
import { sharedAudioContext } from "./player";
import { Sound, maxChannels } from "./sound";
import {
  WavPieceDecoder,
  decodeWav,
  decodeWavOnly,
  isWav,
  isWavContainer,
  unreadableSound,
  type DecodedAudio as DecodedWav,
  type DecodedSoFar,
} from "./wav";

/** An opened or imported file as a Sound, with the format it saves as. */
export interface DecodedAudio extends DecodedWav {
  /** True when the page's own WAV decoder read the bytes; only then may the file be saved in place. */
  wav: boolean;
}

export { unreadableSound };

/** How the caller's program takes a WAV: chosen by the editor, which knows where it runs. */
export interface DecodeRules {
  /**
   * A WAV is the page's own decoder's alone and its refusal final, as in the
   * runner: the desktop program's web view would open what it refuses (7-bit
   * samples as 8-bit, A-law, RF64, a file without sound data), stall the page
   * on more than eight channels or take its web process down.
   */
  ownWavOnly?: boolean;
  /**
   * A compressed file the web view's media element finds no sound in is
   * refused at once: the desktop's decoder would only spend memory on it
   * before refusing it too.
   */
  mediaErrorsFinal?: boolean;
}

/**
 * WAV by the page's own decoder, everything else by the web view's, which
 * delivers the shared context's rate. Unless `rules` keep a WAV to the page's
 * decoder, the web view's still gets what the page's refuses. The caller's
 * bytes are left as they are.
 *
 * With a `limit`, a sound that declares more samples than it allows is
 * refused before it is decoded (a WAV by its data chunk, a FLAC file by its
 * stream information, anything else by the duration the web view's media
 * element reads from its container), and a decoder that finds more than was
 * declared stops once it passes the limit.
 */
export async function decodeAudio(
  bytes: Uint8Array | ArrayBuffer,
  rules: DecodeRules = {},
  limit?: SampleLimit,
): Promise<DecodedAudio> {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  // No bytes are no sound; the desktop's web view would never answer them,
  // and would hold every later decode of its context behind them.
  if (view.length === 0) throw new Error(unreadableSound);
  if (rules.ownWavOnly && isWavContainer(view)) return { ...decodeWavOnly(view, limit), wav: true };
  if (isWav(view)) {
    try {
      return { ...decodeWav(view, limit), wav: true };
    } catch (error) {
      if (isRefusal(error)) throw error;
      // the browser's decoder may still read it
    }
  }
  const ogg = oggLayout(view);
  if (ogg === "damaged") throw new Error(unreadableSound);
  const context = decodingContext();
  const layout = flacLayout(view);
  if (limit) {
    // The web view delivers the context's rate, whatever the file's.
    const declared = layout?.totalFrames
      ? { seconds: layout.totalFrames / layout.sampleRate, channels: layout.channels }
      : ogg?.seconds
        ? ogg
        : { seconds: await containerSeconds(view, rules.mediaErrorsFinal ?? false), channels: 2 };
    const channels = Math.min(Math.max(declared.channels, 1), maxChannels);
    if (declared.seconds !== null)
      checkSampleLimit(limit, Math.ceil(declared.seconds * context.sampleRate) * channels * 4);
  }
  const pieces = layout && (await decodeFlacInPieces(view, layout, context, limit));
  if (pieces) return { sound: new Sound(context.sampleRate, pieces), bitDepth: 16, wav: false };
  let buffer: AudioBuffer;
  try {
    // The web view takes over the buffer it is given, so it gets a copy.
    buffer = await context.decodeAudioData(view.slice().buffer);
  } catch {
    throw new Error(unreadableSound);
  }
  const kept = Math.min(buffer.numberOfChannels, maxChannels);
  if (limit) checkSampleLimit(limit, buffer.length * kept * 4);
  // The decoded buffer is ours alone and is never played or handed on, so its
  // channel arrays become the Sound's as they are: no second copy of a long file.
  const channels: Float32Array[] = [];
  for (let i = 0; i < kept; i++) channels.push(buffer.getChannelData(i));
  return { sound: new Sound(buffer.sampleRate, channels), bitDepth: 16, wav: false };
}

/** How long the web view waits for a container's duration before it decodes without one. */
const durationWait = 10_000;

/**
 * The duration a compressed file's container declares, as the web view's
 * media element reads it without decoding the sound; null where there is no
 * media element or it gives none in time.
 */
async function containerSeconds(bytes: Uint8Array, errorsFinal: boolean): Promise<number | null> {
  if (typeof document === "undefined" || typeof URL.createObjectURL !== "function") return null;
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>]));
  const element = document.createElement("audio");
  try {
    return await new Promise<number | null>((resolve, reject) => {
      const timer = setTimeout(() => resolve(null), durationWait);
      element.preload = "metadata";
      element.onloadedmetadata = () => {
        clearTimeout(timer);
        resolve(Number.isFinite(element.duration) ? element.duration : null);
      };
      element.onerror = () => {
        clearTimeout(timer);
        if (errorsFinal) reject(new Error(unreadableSound));
        else resolve(null);
      };
      element.src = url;
    });
  } finally {
    element.removeAttribute("src");
    element.load();
    URL.revokeObjectURL(url);
  }
}

/**
 * A context of its own for each file, at the shared context's rate: the web
 * view decodes one file after another per context, so a file its decoder
 * never finishes would otherwise hold up every later decode.
 */
function decodingContext(): BaseAudioContext {
  return new OfflineAudioContext(1, 1, sharedAudioContext().sampleRate);
}

/** Called after each piece with the arrays being filled, their block summaries, and how much of each is final. */
export type DecodeProgress = (sofar: DecodedSoFar) => void;

export interface ArrivingOptions extends DecodeRules {
  /** Gather the bytes whole whatever they hold (a project). */
  whole?: boolean;
  /** Files of at most this many bytes are gathered whole. */
  wholeUpTo?: number;
  progress?: DecodeProgress;
  /** What the sound may hold: a WAV's data and any other file's bytes are held to it as they begin. */
  limit?: SampleLimit;
}

/**
 * Takes a file's bytes in order as they arrive. A WAV is decoded on the way
 * into its final arrays, so the file is never held whole; anything else is
 * gathered for `decodeAudio`. `finish` gives null where the piecewise decoder
 * cannot read or refuses the WAV: its bytes are gone by then, so the caller
 * reads it again whole and `decodeAudio` decides, with its own fallbacks and
 * texts. With `ownWavOnly`, a WAV the piecewise decoder refuses is refused
 * there and then.
 */
export class ArrivingSound {
  private total = 0;
  private readonly head = new Uint8Array(12);
  private headLength = 0;
  private decoder: WavPieceDecoder | null = null;
  private bytes: Uint8Array | null = null;
  private at = 0;
  // An Ogg file whose first page leads nowhere is refused once that page is
  // in, not after the whole file has been read for the decoder to refuse.
  private oggUnchecked = false;

  constructor(private readonly options: ArrivingOptions = {}) {}

  /** The file's length, as announced. */
  get length(): number {
    return this.total;
  }

  /** Starts the file over, whatever came before. */
  begin(length: number): void {
    this.total = length;
    this.headLength = 0;
    this.decoder = null;
    this.bytes = null;
    this.at = 0;
    this.oggUnchecked = false;
    const { whole = false, wholeUpTo = 0 } = this.options;
    if (whole || length <= wholeUpTo || length < this.head.length) this.bytes = this.gather(length);
  }

  push(piece: Uint8Array): void {
    if (!this.decoder && !this.bytes) {
      const take = Math.min(this.head.length - this.headLength, piece.length);
      this.head.set(piece.subarray(0, take), this.headLength);
      this.headLength += take;
      piece = piece.subarray(take);
      if (this.headLength < this.head.length) return;
      if (isWav(this.head)) {
        this.decoder = new WavPieceDecoder(this.total, this.options.limit);
        this.decoder.push(this.head);
      } else {
        this.bytes = this.gather(this.total);
        this.bytes.set(this.head);
        this.at = this.head.length;
        this.oggUnchecked = startsAsOgg(this.head);
      }
    }
    if (this.bytes) {
      this.bytes.set(piece, this.at);
      this.at += piece.length;
      if (this.oggUnchecked) this.checkOggStart(this.bytes);
      return;
    }
    const decoder = this.decoder!;
    decoder.push(piece);
    const sofar = this.options.progress && decoder.decodedSoFar();
    if (sofar) this.options.progress!(sofar);
  }

  private checkOggStart(bytes: Uint8Array): void {
    const end = firstPageEnd(bytes.subarray(0, this.at), this.at === this.total);
    if (end === null) return;
    this.oggUnchecked = false;
    if (end === "damaged") throw new Error(unreadableSound);
  }

  /** Room for a file's bytes held whole: a compressed sound decodes to more than its bytes. */
  private gather(length: number): Uint8Array {
    if (this.options.limit) checkSampleLimit(this.options.limit, length);
    return new Uint8Array(length);
  }

  /** The decoded sound, or the bytes gathered whole; null when the file must be read again whole. */
  finish(): { decoded: DecodedAudio } | { bytes: Uint8Array } | null {
    if (this.bytes) return { bytes: this.bytes };
    try {
      const out = this.decoder?.finish();
      return out ? { decoded: { ...out, wav: true } } : null;
    } catch {
      // Its refusals are `decodeWav`'s: final with `ownWavOnly`, so the file
      // is not read a second time only to be refused again.
      if (this.options.ownWavOnly) throw new Error(unreadableSound);
      return null;
    }
  }
}

/** Compressed bytes from which a FLAC file is decoded in pieces side by side. */
export const flacPieceBytes = 2 * 1024 * 1024;
const flacParallel = 4;

/**
 * A long FLAC file at the context's own rate, decoded in pieces, a few side
 * by side (a rate change would not join exactly). Null when the file does not
 * qualify or the pieces do not add up to the declared length; the whole file
 * then goes to the decoder as usual. Pieces that find more than `limit`
 * allows stop the decode there, whatever the file declared.
 */
async function decodeFlacInPieces(
  bytes: Uint8Array,
  layout: FlacLayout,
  context: BaseAudioContext,
  limit?: SampleLimit,
): Promise<Float32Array[] | null> {
  if (bytes.length < 2 * flacPieceBytes) return null;
  if (layout.sampleRate !== context.sampleRate || layout.totalFrames === 0) return null;
  const pieces = flacPieces(bytes, layout, Math.floor(bytes.length / flacPieceBytes));
  if (pieces.length < 2) return null;
  const decoded: (AudioBuffer | null)[] = [];
  let frames = 0;
  for (let k = 0; k < pieces.length; k += flacParallel) {
    const batch = pieces.slice(k, k + flacParallel);
    const parts = await Promise.all(
      batch.map((piece) => context.decodeAudioData(piece.buffer as ArrayBuffer).catch(() => null)),
    );
    for (const part of parts) {
      if (!part || part.sampleRate !== context.sampleRate || part.numberOfChannels !== layout.channels) return null;
      frames += part.length;
      decoded.push(part);
    }
    if (limit) checkSampleLimit(limit, frames * Math.min(layout.channels, maxChannels) * 4);
  }
  if (frames !== layout.totalFrames) return null;
  const channels = Array.from({ length: Math.min(layout.channels, maxChannels) }, () => new Float32Array(frames));
  let at = 0;
  for (let k = 0; k < decoded.length; k++) {
    const part = decoded[k]!;
    decoded[k] = null; // each piece's storage may go once it is copied
    channels.forEach((channel, c) => channel.set(part.getChannelData(c), at));
    at += part.length;
  }
  return channels;
}
