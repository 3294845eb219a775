import type { CaptureChunk } from "./audio";
import { peakBlockSize } from "./peaks";

/** Frames per block of a live recording's summary. */
export const recordingBlockSize = peakBlockSize;

export interface RecordingChannel {
  min: number[];
  max: number[];
}

/**
 * The live min/max summary of a recording, folded in as chunks arrive, so
 * painting a recording never rescans the captured samples.
 */
export class RecordingPeaks {
  readonly sampleRate: number;
  length = 0;
  readonly channels: RecordingChannel[] = [];

  constructor(sampleRate: number) {
    this.sampleRate = sampleRate;
  }

  get channelCount(): number {
    return this.channels.length;
  }

  append(chunk: CaptureChunk): void {
    if (chunk.length === 0) return;
    while (this.channels.length < chunk.length) {
      const first = this.channels[0];
      this.channels.push({ min: first ? first.min.slice() : [], max: first ? first.max.slice() : [] });
    }
    const frames = chunk[0].length;
    for (let n = 0; n < this.channels.length; n++) {
      const { min, max } = this.channels[n];
      const source = chunk[n] ?? chunk[0];
      // Block by block: the frames of one block first, then one merge.
      let a = 0;
      while (a < source.length) {
        const b = Math.floor((this.length + a) / recordingBlockSize);
        const end = Math.min(source.length, (b + 1) * recordingBlockSize - this.length);
        let lo = min[b] ?? Infinity;
        let hi = max[b] ?? -Infinity;
        for (; a < end; a++) {
          const v = source[a];
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
        min[b] = lo;
        max[b] = hi;
      }
    }
    this.length += frames;
  }
}
