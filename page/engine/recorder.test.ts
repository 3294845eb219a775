import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Recorder, listAudioInputs, recordingErrorText, type CaptureChunk } from "./recorder";

// Stand-ins for the web view's capture and audio graph: enough to drive the
// recorder's side of the port and to see what it opened and released.
class FakeTrack extends EventTarget {
  readyState: "live" | "ended" = "live";
  stops = 0;
  failStop = false;
  stop(): void {
    this.stops++;
    this.readyState = "ended";
    // Some engines report their own stop as an end; the recorder must not take it for a lost input.
    this.dispatchEvent(new Event("ended"));
    if (this.failStop) throw new Error("track stop failed");
  }
  unplug(): void {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks() {
    return this.tracks;
  }
  getAudioTracks() {
    return this.tracks;
  }
}

interface World {
  streams: FakeStream[];
  contexts: FakeContext[];
  nodes: FakeNode[];
  constraints: unknown[];
  grant: () => Promise<FakeStream>;
  addModule: (url: string) => Promise<void>;
  resume: () => Promise<void>;
  failDisconnect: boolean;
}
let world: World;

class FakeContext {
  sampleRate = 48000;
  closed = false;
  modules: string[] = [];
  destination = { name: "destination" };
  constructor() {
    world.contexts.push(this);
  }
  resume() {
    return world.resume();
  }
  audioWorklet = {
    addModule: (url: string) => {
      this.modules.push(url);
      return world.addModule(url);
    },
  };
  createMediaStreamSource(stream: FakeStream) {
    return {
      stream,
      connected: [] as unknown[],
      connect(to: unknown) {
        this.connected.push(to);
      },
      disconnect() {},
    };
  }
  close() {
    this.closed = true;
    return Promise.reject(new Error("close failed"));
  }
}

class FakeNode {
  connected: unknown[] = [];
  disconnected = false;
  onprocessorerror: (() => void) | null = null;
  port = {
    posted: [] as unknown[],
    closed: false,
    onmessage: null as ((event: { data: unknown }) => void) | null,
    postMessage(message: unknown) {
      this.posted.push(message);
    },
    close() {
      this.closed = true;
    },
  };
  constructor(
    readonly context: FakeContext,
    readonly name: string,
    readonly options: unknown,
  ) {
    world.nodes.push(this);
  }
  connect(to: unknown) {
    this.connected.push(to);
  }
  disconnect() {
    this.disconnected = true;
    if (world.failDisconnect) throw new Error("disconnect failed");
  }
  send(data: unknown) {
    this.port.onmessage?.({ data });
  }
}

function stream(channels = 1): FakeStream {
  const s = new FakeStream(Array.from({ length: channels }, () => new FakeTrack()));
  world.streams.push(s);
  return s;
}

const mono = (frames: number, value = 0.5): CaptureChunk => [new Float32Array(frames).fill(value)];
const stereo = (frames: number, left: number, right: number): CaptureChunk => [
  new Float32Array(frames).fill(left),
  new Float32Array(frames).fill(right),
];

beforeEach(() => {
  world = {
    streams: [],
    contexts: [],
    nodes: [],
    constraints: [],
    grant: async () => stream(),
    addModule: async () => undefined,
    resume: async () => undefined,
    failDisconnect: false,
  };
  vi.stubGlobal("navigator", {
    mediaDevices: {
      getUserMedia: (constraints: unknown) => {
        world.constraints.push(constraints);
        return world.grant();
      },
      enumerateDevices: async () => [
        { kind: "videoinput", deviceId: "cam" },
        { kind: "audioinput", deviceId: "a" },
        { kind: "audiooutput", deviceId: "out" },
        { kind: "audioinput", deviceId: "b" },
      ],
    },
  });
  vi.stubGlobal("AudioContext", FakeContext);
  vi.stubGlobal("AudioWorkletNode", FakeNode);
});
afterEach(() => vi.unstubAllGlobals());

function released(): void {
  for (const s of world.streams) for (const t of s.tracks) expect(t.stops).toBeGreaterThan(0);
  for (const c of world.contexts) expect(c.closed).toBe(true);
  for (const n of world.nodes) expect([n.disconnected, n.port.closed]).toEqual([true, true]);
}

describe("Recorder", () => {
  it("opens the input without processing, collects chunks and delivers them as one Sound", async () => {
    const seen: [number, number][] = [];
    const recorder = new Recorder((chunk, rate) => seen.push([chunk[0].length, rate]));
    const { sound } = await recorder.start("mic-2");
    expect(world.constraints).toEqual([
      {
        audio: {
          deviceId: { exact: "mic-2" },
          channelCount: { ideal: 2 },
          echoCancellation: false,
          noiseSuppression: false,
          autoGainControl: false,
        },
      },
    ]);
    const [node] = world.nodes;
    expect([node.name, node.options, node.connected]).toEqual([
      "ovra-capture",
      { numberOfOutputs: 1, outputChannelCount: [1] },
      [world.contexts[0].destination],
    ]);
    expect(world.contexts[0].modules).toHaveLength(1);

    node.send({ channels: mono(4096, 0.25) });
    node.send({ channels: [] });
    node.send({ channels: [new Float32Array(0)] });
    node.send({});
    node.send({ channels: mono(100, 0.75) });
    expect(recorder.duration).toBe(4196 / 48000);
    recorder.stop();
    recorder.stop();
    expect(node.port.posted).toEqual([{ stop: true }]);
    node.send({ stopped: true });
    node.send({ channels: mono(50) });
    const result = await sound;
    expect([result.sampleRate, result.channelCount, result.length]).toEqual([48000, 1, 4196]);
    expect([result.channels[0][4095], result.channels[0][4096]]).toEqual([0.25, 0.75]);
    expect(seen).toEqual([
      [4096, 48000],
      [100, 48000],
    ]);
    expect(recorder.warning).toBe("");
    released();
    expect((await new Recorder().start()).sound).toBeInstanceOf(Promise);
    expect(world.constraints[1]).toEqual({
      audio: { channelCount: { ideal: 2 }, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
  });

  it("widens to the largest channel count, repeating a narrower chunk's first channel", async () => {
    const recorder = new Recorder();
    const { sound } = await recorder.start();
    const [node] = world.nodes;
    node.send({ channels: mono(3, 0.1) });
    node.send({ channels: stereo(2, 0.2, 0.3) });
    node.send({ channels: [0.4, 0.5, 0.6].map((v) => new Float32Array(1).fill(v)) });
    recorder.stop();
    node.send({ stopped: true });
    const result = await sound;
    expect(result.channels.map((c) => Array.from(c, (v) => Math.round(v * 10) / 10))).toEqual([
      [0.1, 0.1, 0.1, 0.2, 0.2, 0.4],
      [0.1, 0.1, 0.1, 0.3, 0.3, 0.5],
      [0.1, 0.1, 0.1, 0.2, 0.2, 0.6],
    ]);
  });

  it("stops at the byte limit and keeps nothing beyond it", async () => {
    const recorder = new Recorder(undefined, { byteLimit: 3 * 4096 * 4 });
    const { sound } = await recorder.start();
    const [node] = world.nodes;
    node.send({ channels: mono(4096) });
    node.send({ channels: mono(4096) });
    node.send({ channels: stereo(4096, 1, 1) });
    node.send({ channels: mono(10) });
    expect(recorder.warning).toBe("Recording stopped at the memory limit. The captured audio has been kept.");
    expect(node.port.posted).toEqual([{ stop: true }]);
    node.send({ stopped: true });
    expect((await sound).length).toBe(8192);
  });

  it("ends with what arrived when the processor never answers the stop", async () => {
    const recorder = new Recorder(undefined, { stopTimeoutMs: 20 });
    const { sound } = await recorder.start();
    world.nodes[0].send({ channels: mono(4096) });
    recorder.stop();
    const result = await sound;
    expect(result.length).toBe(4096);
    expect(recorder.warning).toBe("The audio input stopped responding. The captured audio has been kept.");
    released();
  });

  it("releases everything even when clean-up steps fail", async () => {
    world.grant = async () => {
      const s = stream(2);
      s.tracks[0].failStop = true;
      return s;
    };
    world.failDisconnect = true;
    const recorder = new Recorder();
    const { sound } = await recorder.start();
    recorder.stop();
    world.nodes[0].send({ stopped: true });
    expect((await sound).length).toBe(0);
    released();
    expect(recorder.warning).toBe("");
  });

  it("ends with a warning when the input goes away or the processor fails", async () => {
    const unplugged = new Recorder();
    const first = await unplugged.start();
    world.nodes[0].send({ channels: mono(64) });
    world.streams[0].tracks[0].unplug();
    expect(unplugged.warning).toBe("The audio input disconnected. The captured audio has been kept.");
    expect(world.nodes[0].port.posted).toEqual([{ stop: true }]);
    world.nodes[0].send({ stopped: true });
    expect((await first.sound).length).toBe(64);

    const crashed = new Recorder();
    const second = await crashed.start();
    world.nodes[1].send({ channels: mono(32) });
    world.nodes[1].onprocessorerror!();
    expect(crashed.warning).toBe("The audio input stopped unexpectedly. The captured audio has been kept.");
    expect((await second.sound).length).toBe(32);
    released();
  });

  it("gives an empty sound when stopped before the input was granted, and stops at once when asked early", async () => {
    let grant!: (s: FakeStream) => void;
    world.grant = () => new Promise((resolve) => (grant = resolve));
    const recorder = new Recorder();
    const starting = recorder.start();
    recorder.stop();
    grant(stream());
    const { sound } = await starting;
    expect((await sound).length).toBe(0);
    expect(world.contexts).toHaveLength(0);
    released();

    world.grant = async () => stream();
    let loaded!: () => void;
    world.addModule = () => new Promise((resolve) => (loaded = resolve));
    const early = new Recorder();
    const pending = early.start();
    await vi.waitFor(() => expect(loaded).toBeTypeOf("function"));
    early.stop();
    loaded();
    await pending;
    expect(world.nodes[0].port.posted).toEqual([{ stop: true }]);

    world.grant = async () => {
      const s = stream();
      s.tracks[0].readyState = "ended";
      return s;
    };
    world.addModule = async () => undefined;
    await new Recorder().start();
    expect(world.nodes[1].port.posted).toEqual([{ stop: true }]);
  });

  it("passes start failures on with nothing left open", async () => {
    world.addModule = async () => {
      throw new DOMException("Unable to load a worklet's module.", "AbortError");
    };
    await expect(new Recorder().start()).rejects.toThrow("Unable to load a worklet's module.");
    released();

    world.addModule = async () => undefined;
    world.resume = () => new Promise(() => undefined);
    const stalled = new Recorder(undefined, { resumeTimeoutMs: 20 });
    await expect(stalled.start()).rejects.toThrow("the audio context did not start");
    released();

    world.grant = async () => {
      throw new DOMException("Permission denied", "NotAllowedError");
    };
    await expect(new Recorder().start()).rejects.toMatchObject({ name: "NotAllowedError" });

    vi.stubGlobal("navigator", {});
    await expect(new Recorder().start()).rejects.toThrow("Audio input needs the desktop app, HTTPS or localhost.");
    await expect(listAudioInputs()).rejects.toThrow("Audio input needs the desktop app, HTTPS or localhost.");
  });
});

describe("device list and failure texts", () => {
  it("lists only audio inputs, in order", async () => {
    expect((await listAudioInputs()).map((d) => d.deviceId)).toEqual(["a", "b"]);
  });

  it.each([
    [
      new DOMException("x", "NotAllowedError"),
      "Microphone access was refused. Allow Ovra Sound to use your audio input in the browser or Windows privacy settings.",
    ],
    [{ name: "NotFoundError" }, "No audio input device was found. Connect a microphone or choose another input."],
    [new DOMException("x", "NotReadableError"), "This input is unavailable. Choose another device and try again."],
    [
      { name: "OverconstrainedError", message: "deviceId" },
      "This input is unavailable. Choose another device and try again.",
    ],
    [new Error("the audio context did not start"), "Could not record: the audio context did not start"],
    [new Error(""), "Could not record: Error"],
    ["plain text", "Could not record: plain text"],
    [null, "Could not record: null"],
  ])("%s", (error, text) => {
    expect(recordingErrorText(error)).toBe(text);
  });
});
