// The recording processor. It runs on the web view's audio rendering thread,
// loaded as a module of its own, and shares nothing with the page: it cuts the
// live input into chunks of 4096 frames and posts them through its port.
// Self-contained on purpose, and it exports nothing: it is built as an asset of
// its own, and importing it anywhere else would register it in the page.

declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

const captureProcessorName = "ovra-capture";
const captureBufferFrames = 4096;
const maxChannels = 8;

class CaptureProcessor extends AudioWorkletProcessor {
  private buffers: Float32Array[] = [];
  private offset = 0;
  private stopped = false;

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent) => {
      const data = event.data as { stop?: unknown } | null;
      if (data?.stop !== true || this.stopped) return;
      this.flush();
      this.stopped = true;
      this.port.postMessage({ stopped: true });
    };
  }

  /** Posts the frames gathered so far, handing over their storage. */
  private flush(): void {
    if (this.offset === 0) return;
    const channels = this.buffers.map((buffer) => buffer.slice(0, this.offset));
    this.offset = 0;
    this.port.postMessage(
      { channels },
      channels.map((channel) => channel.buffer),
    );
  }

  process(inputs: Float32Array[][]): boolean {
    if (this.stopped) return false;
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const count = Math.min(input.length, maxChannels);
    if (this.buffers.length !== count) {
      this.flush();
      this.buffers = Array.from({ length: count }, () => new Float32Array(captureBufferFrames));
    }
    const frames = input[0].length;
    for (let done = 0; done < frames;) {
      const piece = Math.min(captureBufferFrames - this.offset, frames - done);
      for (let c = 0; c < count; c++) this.buffers[c].set(input[c].subarray(done, done + piece), this.offset);
      this.offset += piece;
      done += piece;
      if (this.offset === captureBufferFrames) this.flush();
    }
    return true;
  }
}

registerProcessor(captureProcessorName, CaptureProcessor);

export {};
