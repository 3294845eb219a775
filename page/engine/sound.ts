import { convertChannels, resampleLinear } from "./conversion";
import { blockFrames, round } from "./numbers";
import { maxChannels } from "../facts";

/** The most channels a Sound may have. */
export { maxChannels };

/**
 * Receives copies of a range, one array per channel, and changes them in place.
 * It must not keep the arrays once it returns: they become the new Sound's.
 */
export type SoundEdit = (channels: Float32Array[], sampleRate: number) => unknown;

/**
 * An immutable sound: a rate and 1 to 8 equal-length channels of 32-bit floats.
 * Sample arrays are never written once a Sound holds them, so Sounds share them.
 */
export class Sound {
  readonly sampleRate: number;
  readonly channels: readonly Float32Array[];

  constructor(sampleRate: number, channels: readonly Float32Array[]) {
    if (!(typeof sampleRate === "number" && sampleRate > 0) || !Array.isArray(channels)) {
      throw new Error("Invalid sound");
    }
    if (channels.length < 1 || channels.length > maxChannels) throw new Error("Invalid sound");
    const first = channels[0];
    for (const channel of channels) {
      if (!(channel instanceof Float32Array) || channel.length !== first.length) {
        throw new Error("Invalid sound");
      }
    }
    this.sampleRate = sampleRate;
    this.channels = Object.freeze(channels.slice());
    Object.freeze(this);
  }

  static empty(sampleRate = 44100, channelCount = 2): Sound {
    const none = new Float32Array(0);
    return new Sound(
      sampleRate,
      Array.from({ length: channelCount }, () => none),
    );
  }

  get length(): number {
    return this.channels[0].length;
  }

  get channelCount(): number {
    return this.channels.length;
  }

  get duration(): number {
    return this.length / this.sampleRate;
  }

  clamp(position: number): number {
    const frame = round(position);
    if (frame > this.length) return this.length;
    return frame >= 0 ? frame : 0; // NaN lands on 0 too
  }

  range(a: number, b: number): [number, number] {
    return [this.clamp(Math.min(a, b)), this.clamp(Math.max(a, b))];
  }

  slice(a: number, b: number): Sound {
    const [start, end] = this.range(a, b);
    return new Sound(
      this.sampleRate,
      this.channels.map((channel) => channel.slice(start, end)),
    );
  }

  remove(a: number, b: number): Sound {
    return this.replace(a, b, null);
  }

  insert(at: number, sound: Sound): Sound {
    return this.replace(at, at, sound);
  }

  replace(a: number, b: number, sound?: Sound | null): Sound {
    const [start, end] = this.range(a, b);
    const inserted = sound ? sound.conform(this.sampleRate, this.channelCount) : null;
    const insertedLength = inserted ? inserted.length : 0;
    if (start === end && insertedLength === 0) return this;
    const channels = this.channels.map((old, i) =>
      spliced(old, start, end, inserted && insertedLength > 0 ? inserted.channels[i] : null),
    );
    return new Sound(this.sampleRate, channels);
  }

  process(a: number, b: number, edit: SoundEdit): Sound {
    const [start, end] = this.range(a, b);
    if (start === end) return this;
    // The result is copied first and the edit works on views of its range:
    // one copy per channel instead of two, which halves the peak memory of an
    // effect on a long sound. The edit sees exactly the range, as copies of it.
    const results = this.channels.map((channel) => channel.slice());
    edit(
      results.map((channel) => channel.subarray(start, end)),
      this.sampleRate,
    );
    return new Sound(this.sampleRate, results);
  }

  conform(sampleRate: number, channelCount: number): Sound {
    let list: readonly Float32Array[] = this.channels;
    let changed = false;
    if (sampleRate !== this.sampleRate) {
      list = list.map((channel) => resampleLinear(channel, this.sampleRate, sampleRate));
      changed = true;
    }
    if (channelCount !== list.length) {
      list = convertChannels(list, channelCount);
      changed = true;
    }
    return changed ? new Sound(sampleRate, list) : this;
  }

  peak(a = 0, b: number = this.length): number {
    const [start, end] = this.range(a, b);
    let peak = 0;
    for (const channel of this.channels) {
      for (let i = start; i < end; i += blockFrames) peak = peakBlock(channel, i, Math.min(end, i + blockFrames), peak);
    }
    return peak;
  }
}

/**
 * A copy of `old` with frames start … end − 1 replaced by `inserted`. A new
 * array is zero-filled before it is written, a second pass over the memory
 * in some engines; a result no longer than `old` is instead cut from it with
 * slice, which copies without filling, from the side that leaves less to
 * overwrite.
 */
function spliced(old: Float32Array, start: number, end: number, inserted: Float32Array | null): Float32Array {
  const insertedLength = inserted ? inserted.length : 0;
  const length = old.length - (end - start) + insertedLength;
  let out: Float32Array;
  if (length > old.length) {
    out = new Float32Array(length);
    out.set(old.subarray(0, start), 0);
    out.set(old.subarray(end), start + insertedLength);
  } else if (start >= old.length - end) {
    out = old.slice(0, length);
    out.set(old.subarray(end), start + insertedLength);
  } else {
    out = old.slice(old.length - length);
    out.set(old.subarray(0, start), 0);
  }
  if (inserted) out.set(inserted, start);
  return out;
}

/** Not-a-number is never greater, so it never becomes the peak. */
function peakBlock(channel: Float32Array, from: number, to: number, peak: number): number {
  for (let i = from; i < to; i++) {
    const v = Math.abs(channel[i]);
    if (v > peak) peak = v;
  }
  return peak;
}
