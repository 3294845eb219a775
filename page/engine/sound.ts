import { Channel, type BlockVisit } from "./channel";
import { convertedChannels, resampledChannel } from "./conversion";
import { blockFrames, round } from "./numbers";
import { maxChannels } from "../facts";

export { Channel, blockSamples, type BlockVisit } from "./channel";

/** The most channels a Sound may have. */
export { maxChannels };

/**
 * Receives copies of a range, one array per channel, and changes them in place.
 * It must not keep the arrays once it returns: they become the new Sound's.
 */
export type SoundEdit = (channels: Float32Array[], sampleRate: number) => unknown;

const flatChannels = new WeakMap<Sound, readonly Float32Array[]>();

/**
 * An immutable sound: a rate and 1 to 8 equal-length channels of 32-bit floats.
 * Each channel is a list of blocks that are never written once a Sound holds
 * them, so Sounds share them; every operation builds only the blocks it changes.
 */
export class Sound {
  readonly sampleRate: number;
  private readonly list: readonly Channel[];

  /** Channels as block lists, or as arrays that no one writes again. */
  constructor(sampleRate: number, channels: readonly (Float32Array | Channel)[]) {
    if (!(typeof sampleRate === "number" && sampleRate > 0) || !Array.isArray(channels)) {
      throw new Error("Invalid sound");
    }
    if (channels.length < 1 || channels.length > maxChannels) throw new Error("Invalid sound");
    const list = channels.map((channel) => {
      if (channel instanceof Channel) return channel;
      if (channel instanceof Float32Array) return Channel.of(channel);
      throw new Error("Invalid sound");
    });
    if (list.some((channel) => channel.length !== list[0].length)) throw new Error("Invalid sound");
    this.sampleRate = sampleRate;
    this.list = Object.freeze(list);
    Object.freeze(this);
  }

  static empty(sampleRate = 44100, channelCount = 2): Sound {
    const none = Channel.fromBlocks([]);
    return new Sound(
      sampleRate,
      Array.from({ length: channelCount }, () => none),
    );
  }

  get length(): number {
    return this.list[0].length;
  }

  get channelCount(): number {
    return this.list.length;
  }

  get duration(): number {
    return this.length / this.sampleRate;
  }

  /** Channel `c` as its blocks. */
  channel(c: number): Channel {
    return this.list[c];
  }

  /**
   * Every channel as one array, made once: a copy of a channel of more than
   * one block. For tests and benches; the editor reads with read, span and
   * forEachBlock, which copy no more than the range asked for.
   */
  get channels(): readonly Float32Array[] {
    let flat = flatChannels.get(this);
    if (!flat) {
      flat = Object.freeze(this.list.map((channel) => channel.flat()));
      flatChannels.set(this, flat);
    }
    return flat;
  }

  /** Copies frames from … to − 1 of channel `c` into `out` from index `at` on, and returns `out`. */
  read(c: number, from: number, to: number, out?: Float32Array, at = 0): Float32Array {
    return this.list[c].read(from, to, out, at);
  }

  /** Frames from … to − 1 of channel `c` to read: a view of a block, or a copy in `scratch` where they span blocks. */
  span(c: number, from: number, to: number, scratch?: Float32Array): Float32Array {
    return this.list[c].span(from, to, scratch);
  }

  /** Visits frames from … to − 1 of channel `c` block by block. */
  forEachBlock(c: number, from: number, to: number, visit: BlockVisit): void {
    this.list[c].forEachBlock(from, to, visit);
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
      this.mapChannels((channel) => channel.slice(start, end)),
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
    const done = new Map<Channel, Map<Channel | null, Channel>>();
    return new Sound(
      this.sampleRate,
      this.list.map((channel, i) => {
        // Channels that share their blocks and their insert still share the result.
        const insert = inserted && insertedLength > 0 ? inserted.list[i] : null;
        let results = done.get(channel);
        if (!results) done.set(channel, (results = new Map()));
        let result = results.get(insert);
        if (!result) results.set(insert, (result = channel.splice(start, end, insert)));
        return result;
      }),
    );
  }

  /**
   * Samples `replace` copies or makes: the blocks at its edges, and the
   * inserted sound's samples where it must be conformed first.
   */
  replaceCost(a: number, b: number, sound?: Sound | null): number {
    const [start, end] = this.range(a, b);
    if (start === end && !sound?.length) return 0;
    if (!sound || sound.length === 0) return this.eachChannelCost((channel) => channel.spliceCost(start, end, null));
    const conforming = sound.conformCost(this.sampleRate, this.channelCount);
    if (conforming > 0) return conforming + this.eachChannelCost((channel) => channel.spliceCost(start, end, null));
    return this.eachChannelCost((channel, i) => channel.spliceCost(start, end, sound.list[i]));
  }

  /** Samples `slice` copies: parts of the blocks at its ends. */
  sliceCost(a: number, b: number): number {
    const [start, end] = this.range(a, b);
    return this.eachChannelCost((channel) => channel.sliceCost(start, end));
  }

  /** Samples `process` goes over and copies: the range of every channel and the blocks at its edges. */
  processCost(a: number, b: number): number {
    const [start, end] = this.range(a, b);
    if (start === end) return 0;
    return (end - start) * this.channelCount + this.replaceCost(start, end, null);
  }

  /** Samples `conform` makes: none when the sound stays as it is. */
  conformCost(sampleRate: number, channelCount: number): number {
    if (sampleRate === this.sampleRate && channelCount === this.channelCount) return 0;
    return round((this.length * sampleRate) / this.sampleRate) * Math.max(channelCount, this.channelCount);
  }

  process(a: number, b: number, edit: SoundEdit): Sound {
    const [start, end] = this.range(a, b);
    if (start === end) return this;
    // The edit sees exactly the range, as copies of it; the copies become the new blocks.
    const copies = this.list.map((channel) => channel.read(start, end));
    edit(copies, this.sampleRate);
    return new Sound(
      this.sampleRate,
      this.list.map((channel, i) => channel.splice(start, end, Channel.of(copies[i], channel.size))),
    );
  }

  conform(sampleRate: number, channelCount: number): Sound {
    let list: readonly Channel[] = this.list;
    let changed = false;
    if (sampleRate !== this.sampleRate) {
      list = list.map((channel) => resampledChannel(channel, this.sampleRate, sampleRate));
      changed = true;
    }
    if (channelCount !== list.length) {
      list = convertedChannels(list, channelCount);
      changed = true;
    }
    return changed ? new Sound(sampleRate, list) : this;
  }

  peak(a = 0, b: number = this.length): number {
    const [start, end] = this.range(a, b);
    let peak = 0;
    for (const channel of this.list) {
      channel.forEachBlock(start, end, (block, from, to) => {
        for (let i = from; i < to; i += blockFrames) peak = peakBlock(block, i, Math.min(to, i + blockFrames), peak);
      });
    }
    return peak;
  }

  /** The sum of a cost over the channels, each shared list of blocks counted once. */
  private eachChannelCost(cost: (channel: Channel, i: number) => number): number {
    const seen = new Set<Channel>();
    let sum = 0;
    this.list.forEach((channel, i) => {
      if (seen.has(channel)) return;
      seen.add(channel);
      sum += cost(channel, i);
    });
    return sum;
  }

  /** Each channel mapped once, channels that share one list of blocks still sharing the result. */
  private mapChannels(map: (channel: Channel) => Channel): Channel[] {
    const done = new Map<Channel, Channel>();
    return this.list.map((channel) => {
      let result = done.get(channel);
      if (!result) done.set(channel, (result = map(channel)));
      return result;
    });
  }
}

/** Not-a-number is never greater, so it never becomes the peak. */
function peakBlock(channel: Float32Array, from: number, to: number, peak: number): number {
  for (let i = from; i < to; i++) {
    const v = Math.abs(channel[i]);
    if (v > peak) peak = v;
  }
  return peak;
}
