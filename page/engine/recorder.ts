import captureWorkletUrl from "./capture-worklet?worker&url";
import { Channel, Sound, blockSamples } from "./sound";

/** Where the build put the capture processor's module, relative to the page. */
export { captureWorkletUrl };

/** 1 to 8 equal-length channels of captured frames, normally 4096. */
export type CaptureChunk = Float32Array[];

/** Kept sample bytes per recording: about 23 minutes of stereo at 48 kHz. */
export const recordingByteLimit = 512 * 1024 * 1024;

const processorName = "ovra-capture";
const unavailable = "Audio input needs the desktop app, HTTPS or localhost.";
const disconnected = "The audio input disconnected. The captured audio has been kept.";
const crashed = "The audio input stopped unexpectedly. The captured audio has been kept.";
const memoryLimit = "Recording stopped at the memory limit. The captured audio has been kept.";
const unanswered = "The audio input stopped responding. The captured audio has been kept.";

function mediaDevices(): MediaDevices | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
}

/** The web view's audio inputs, in its order. */
export async function listAudioInputs(): Promise<MediaDeviceInfo[]> {
  const devices = mediaDevices();
  if (!devices?.enumerateDevices) throw new Error(unavailable);
  return (await devices.enumerateDevices()).filter((device) => device.kind === "audioinput");
}

export const noInputDevice = "No audio input device was found. Connect a microphone or choose another input.";

/** The text shown for a failure to start or run a recording. */
export function recordingErrorText(error: unknown): string {
  const name = typeof error === "object" && error !== null ? (error as { name?: unknown }).name : undefined;
  switch (name) {
    case "NotAllowedError":
      return "Microphone access was refused. Allow Ovra Sound to use your audio input in the browser or Windows privacy settings.";
    case "NotFoundError":
      return noInputDevice;
    case "NotReadableError":
    case "OverconstrainedError":
      return "This input is unavailable. Choose another device and try again.";
  }
  const message = typeof error === "object" && error !== null ? (error as { message?: unknown }).message : undefined;
  return `Could not record: ${typeof message === "string" && message !== "" ? message : String(error)}`;
}

export interface RecorderOptions {
  /** How long finishing waits for the processor's last chunk once the stop was sent. */
  stopTimeoutMs?: number;
  /** How long starting waits for the recording's context to run. */
  resumeTimeoutMs?: number;
  byteLimit?: number;
}

export interface Recording {
  /** The whole capture, once it has ended. */
  sound: Promise<Sound>;
}

/** Runs each clean-up step on its own, so that one failing never keeps the input open. */
function attempt(step: () => unknown): void {
  try {
    step();
  } catch {
    // the next step still runs
  }
}

async function within<T>(promise: Promise<T>, ms: number, failure: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([
      promise,
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(failure)), ms);
      }),
    ]);
  } finally {
    clearTimeout(timer);
  }
}

/** One capture from an audio input into memory, delivered as one Sound. */
export class Recorder {
  /** Seconds captured and kept so far. */
  duration = 0;
  /** The last warning, empty when none. */
  warning = "";
  stream: MediaStream | null = null;
  context: AudioContext | null = null;
  node: AudioWorkletNode | null = null;
  source: MediaStreamAudioSourceNode | null = null;

  private stopRequested = false;
  private stopSent = false;
  private chunks: (CaptureChunk | null)[] = [];
  private frames = 0;
  private bytes = 0;
  private widest = 0;
  private full = false;
  private finished = false;
  private rate = 0;
  private stopTimer: ReturnType<typeof setTimeout> | undefined;
  private settle: { resolve: (sound: Sound) => void; reject: (error: unknown) => void } | null = null;
  private readonly stopTimeoutMs: number;
  private readonly resumeTimeoutMs: number;
  private readonly byteLimit: number;
  private readonly trackEnded = () => {
    this.warning = disconnected;
    this.stop();
  };

  constructor(
    private readonly onData?: (chunk: CaptureChunk, sampleRate: number) => void,
    options: RecorderOptions = {},
  ) {
    this.stopTimeoutMs = options.stopTimeoutMs ?? 2000;
    this.resumeTimeoutMs = options.resumeTimeoutMs ?? 5000;
    this.byteLimit = options.byteLimit ?? recordingByteLimit;
  }

  /**
   * Opens the input (empty id: the default one) and starts capturing.
   * Failures are the web view's own; show them with `recordingErrorText`.
   */
  async start(deviceId = ""): Promise<Recording> {
    const devices = mediaDevices();
    if (!devices?.getUserMedia) throw new Error(unavailable);
    const sound = new Promise<Sound>((resolve, reject) => {
      this.settle = { resolve, reject };
    });
    try {
      this.stream = await devices.getUserMedia({
        audio: {
          ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
          channelCount: { ideal: 2 },
          echoCancellation: false,
          noiseSuppression: false,
          autoGainControl: false,
        },
      });
      if (this.stopRequested) {
        // Stopped while the permission prompt was up.
        this.finished = true;
        this.release();
        this.settle?.resolve(Sound.empty(44100, 1));
        return { sound };
      }
      const context = new AudioContext();
      this.context = context;
      this.rate = context.sampleRate;
      await within(context.resume(), this.resumeTimeoutMs, "the audio context did not start");
      await context.audioWorklet.addModule(captureWorkletUrl);
      const node = new AudioWorkletNode(context, processorName, { numberOfOutputs: 1, outputChannelCount: [1] });
      this.node = node;
      node.port.onmessage = (event: MessageEvent) => this.receive(event.data);
      node.onprocessorerror = () => {
        this.warning = crashed;
        this.finish();
      };
      const source = context.createMediaStreamSource(this.stream);
      this.source = source;
      source.connect(node);
      node.connect(context.destination);
      const tracks = this.stream.getAudioTracks();
      for (const track of tracks) track.addEventListener("ended", this.trackEnded);
      if (this.stopRequested || tracks.every((track) => track.readyState === "ended")) this.stop();
      return { sound };
    } catch (error) {
      this.finished = true;
      clearTimeout(this.stopTimer);
      this.release();
      throw error;
    }
  }

  /** Asks the capture to end; safe at any time and any number of times. */
  stop(): void {
    if (this.stopRequested && this.stopSent) return;
    this.stopRequested = true;
    if (!this.node || this.finished) return;
    this.stopSent = true;
    // A processor that never answers (a stalled device, a suspended context)
    // must not hold the recording open: what arrived is kept.
    this.stopTimer = setTimeout(() => {
      if (this.finished) return;
      this.warning = unanswered;
      this.finish();
    }, this.stopTimeoutMs);
    try {
      this.node.port.postMessage({ stop: true });
    } catch {
      this.finish();
    }
  }

  private receive(data: unknown): void {
    if (this.finished) return;
    const message = (typeof data === "object" && data !== null ? data : {}) as {
      stopped?: unknown;
      channels?: unknown;
    };
    if (message.stopped === true) {
      this.finish();
      return;
    }
    const channels = message.channels;
    if (!Array.isArray(channels) || !(channels[0] instanceof Float32Array) || channels[0].length === 0) return;
    if (this.full) return;
    const chunk = channels as CaptureChunk;
    const bytes = chunk.reduce((sum, channel) => sum + channel.byteLength, 0);
    if (this.bytes + bytes > this.byteLimit) {
      this.full = true;
      this.warning = memoryLimit;
      this.stop();
      return;
    }
    this.chunks.push(chunk);
    this.widest = Math.max(this.widest, chunk.length);
    this.frames += chunk[0].length;
    this.bytes += bytes;
    this.duration = this.frames / this.rate;
    this.onData?.(chunk, this.rate);
  }

  private finish(): void {
    if (this.finished) return;
    this.finished = true;
    clearTimeout(this.stopTimer);
    this.release();
    const settle = this.settle;
    try {
      settle?.resolve(this.assemble());
    } catch (error) {
      settle?.reject(error);
    }
  }

  private release(): void {
    const { node, source, stream, context } = this;
    this.node = null;
    this.source = null;
    this.stream = null;
    this.context = null;
    if (node) attempt(() => node.disconnect());
    if (source) attempt(() => source.disconnect());
    if (stream) {
      let tracks: MediaStreamTrack[] = [];
      attempt(() => (tracks = stream.getTracks()));
      for (const track of tracks) {
        attempt(() => track.removeEventListener("ended", this.trackEnded));
        attempt(() => track.stop());
      }
    }
    if (node) {
      attempt(() => (node.port.onmessage = null));
      attempt(() => node.port.close());
    }
    if (context) attempt(() => context.close().catch(() => undefined));
  }

  /** The kept chunks one after the other in blocks; a narrower chunk repeats its first channel. */
  private assemble(): Sound {
    const count = Math.max(1, this.widest);
    const blocks = Array.from({ length: count }, () => [] as Float32Array[]);
    let block = 0;
    let filled = 0;
    const open = (): void => {
      block = Math.min(blockSamples, this.frames - filled);
      for (const list of blocks) list.push(new Float32Array(block));
    };
    let at = 0;
    for (let i = 0; i < this.chunks.length; i++) {
      const chunk = this.chunks[i]!;
      for (let taken = 0; taken < chunk[0].length;) {
        if (at === block) {
          filled += block;
          at = 0;
          open();
        }
        const take = Math.min(chunk[0].length - taken, block - at);
        for (let c = 0; c < count; c++) {
          const source = chunk[c] ?? chunk[0];
          blocks[c][blocks[c].length - 1].set(source.subarray(taken, taken + take), at);
        }
        taken += take;
        at += take;
      }
      this.chunks[i] = null; // storage goes back as the copy proceeds
    }
    this.chunks = [];
    return new Sound(
      this.rate || 44100,
      blocks.map((list) => Channel.fromBlocks(list)),
    );
  }
}
