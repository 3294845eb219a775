import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Player, playbackPieces } from "../engine/player";
import { Recorder, type CaptureChunk, type Recording } from "../engine/recorder";
import { Sound } from "../engine/sound";
import { mixLayers, mixLayersCost } from "../engine/mix";
import { createEditor } from "./controller";
import { fakeView } from "./test-support/fake-view";
import { Scope } from "./scope";
import {
  Transport,
  inputOptions,
  nothingToPlay,
  playRange,
  recordingReady,
  type RecorderLike,
  type TransportDisplay,
} from "./transport";

// The audio output: a clock the test moves, a resume the test may hold back,
// and the buffer sources the player made, whose end the test fires.
interface Source {
  frames: number;
  onended: (() => void) | null;
  stopped: boolean;
  startAt?: number;
}
const out = {
  state: "running" as "running" | "suspended",
  time: 0,
  /** The output's rate; without one every range plays as one buffer. */
  sampleRate: undefined as number | undefined,
  resume: async (): Promise<void> => void (out.state = "running"),
  sources: [] as Source[],
};
class FakeOutput {
  destination = {};
  get state() {
    return out.state;
  }
  get currentTime() {
    return out.time;
  }
  get sampleRate() {
    return out.sampleRate;
  }
  resume() {
    return out.resume();
  }
  createGain() {
    return { gain: { value: 1 }, connect() {} };
  }
  createBuffer(_channels: number, frames: number) {
    return { frames, copyToChannel() {} };
  }
  createBufferSource() {
    const source: Source & Record<string, unknown> = {
      frames: 0,
      onended: null,
      stopped: false,
      connect() {},
      start(when?: number) {
        source.startAt = when;
      },
      stop() {
        source.stopped = true;
      },
      set buffer(b: { frames: number }) {
        source.frames = b.frames;
      },
    };
    out.sources.push(source);
    return source;
  }
}

const rate = 1000;
const ramp = (frames: number) => new Sound(rate, [Float32Array.from({ length: frames }, (_, i) => i / frames)]);

function setup(
  createRecorder: (onData: (chunk: CaptureChunk, rate: number) => void) => RecorderLike = () => {
    throw new Error("no recorder");
  },
  inputs: Pick<MediaDeviceInfo, "deviceId" | "label" | "kind">[] = [],
) {
  const { view } = fakeView(500);
  const statuses: string[] = [];
  const frames = new Map<number, () => void>();
  let next = 1;
  const shown = { playing: false, time: "", strips: [] as [boolean, string, boolean][], inputs: [] as string[] };
  const display: TransportDisplay = {
    playing: (on) => void (shown.playing = on),
    time: (text) => void (shown.time = text),
    strip: (recording, status, playDisabled) => void shown.strips.push([recording, status, playDisabled]),
    status: () => {},
    capture: () => {},
    chosenInput: () => "",
    setInputs: (options) => void (shown.inputs = options.map((o) => o.text)),
  };
  const player = new Player({ resumeTimeoutMs: 1000 });
  const playheads: (number | null)[] = [];
  const {
    editor,
    links: { transport },
  } = createEditor(
    view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => Promise.reject(new Error("none")),
    },
    (text) => statuses.push(text),
    (editor) => ({
      transport: new Transport(editor, {
        player,
        source: {
          playbackSound: () => mixLayers(editor.doc.layers, rate),
          playbackCost: () => mixLayersCost(editor.doc.layers, rate).cost,
          playhead: (frame) => void playheads.push(frame),
        },
        display,
        createRecorder,
        listInputs: async () => inputs as MediaDeviceInfo[],
        scope: new Scope(),
        frames: {
          request: (callback) => {
            const id = next++;
            frames.set(id, callback);
            return () => void frames.delete(id);
          },
        },
      }),
    }),
  );
  editor.createDocument(ramp(10 * rate), { name: "Take" });
  const frame = () => {
    const pending = [...frames.values()];
    frames.clear();
    for (const callback of pending) callback();
  };
  const endPass = () => out.sources.at(-1)!.onended?.();
  return { editor, transport, player, view, statuses, shown, frames, frame, endPass, playheads };
}

beforeEach(() => {
  Object.assign(out, {
    state: "running",
    time: 0,
    sampleRate: undefined,
    sources: [],
    resume: async () => void (out.state = "running"),
  });
  vi.stubGlobal("AudioContext", FakeOutput);
});
afterEach(() => vi.unstubAllGlobals());

describe("the range Play starts", () => {
  it.each([
    ["cursor", { start: 300, end: 300 }, null, [300, 1000]],
    ["resume point over cursor", { start: 300, end: 300 }, 412.5, [412.5, 1000]],
    ["selection", { start: 100, end: 200 }, 412.5, [100, 200]],
    ["selection past the end is cut", { start: 900, end: 1400 }, null, [900, 1000]],
    ["cursor at the very end plays the whole", { start: 1000, end: 1000 }, null, [0, 1000]],
    ["resume point at the end plays the whole", { start: 0, end: 0 }, 1000, [0, 1000]],
  ] as const)("%s", (_name, sel, resume, range) => {
    expect(playRange(1000, sel, resume)).toEqual(range);
  });
});

describe("play, pause and stop", () => {
  it.each([
    // name, selection, how it ends, cursor/selection after, resume point after, where the next Play starts
    ["pause without a selection", [2000, 2000], "pause", [2500, 2500], 2500.4, 2500.4],
    ["pause during a selection", [1000, 4000], "pause", [1000, 4000], null, 1000],
    ["stop without a selection", [2000, 2000], "stop", [2000, 2000], null, 2000],
    ["stop during a selection", [1000, 4000], "stop", [1000, 4000], null, 1000],
  ] as const)("%s", async (_name, [start, end], how, after, resume, nextFrom) => {
    const { editor, transport, player } = setup();
    editor.setSelection({ start, end });
    await transport.togglePlayback();
    expect(player.playing).toBe(true);
    out.time = 0.5004;
    if (how === "pause") await transport.togglePlayback();
    else transport.stopPlayback(false);
    expect(player.playing).toBe(false);
    expect(editor.doc.sel).toEqual({ start: after[0], end: after[1] });
    if (resume === null) expect(editor.resumePoint).toBeNull();
    else expect(editor.resumePoint).toBeCloseTo(resume, 6);
    out.time = 1;
    await transport.togglePlayback();
    expect(player.position).toBeCloseTo(nextFrom, 6);
  });

  it("shows the playhead and the time once per frame while playing, and clears both when it ends", async () => {
    const { transport, view, shown, frames, frame, endPass, playheads } = setup();
    await transport.startPlayback();
    expect(shown.playing).toBe(true);
    for (const t of [0.25, 0.5]) {
      out.time = t;
      frame();
      expect(view.playhead).toBe(t * rate);
      expect(playheads.at(-1)).toBe(t * rate);
    }
    expect(shown.time).toBe("0:00.500");
    expect(frames.size).toBe(1);
    endPass();
    expect([view.playhead, playheads.at(-1), shown.playing, frames.size]).toEqual([null, null, false, 0]);
  });

  it("a muted only layer has nothing to play", async () => {
    const { editor, transport, statuses, player } = setup();
    editor.setLayerEnabled(false);
    await transport.startPlayback();
    expect(player.playing).toBe(false);
    expect(statuses.at(-1)).toBe(nothingToPlay);
  });

  it("a play overtaken while the output resumes never starts and never follows", async () => {
    const { editor, transport, player, frames, shown } = setup();
    // Holds the output suspended until wake() is called; every waiting play sees the same resume.
    const hold = () => {
      out.state = "suspended";
      let wake = () => {};
      const resumed = new Promise<void>((done) => (wake = () => ((out.state = "running"), done())));
      out.resume = () => resumed;
      return wake;
    };
    let wake = hold();
    const first = transport.startPlayback();
    editor.setSelection({ start: 5000, end: 6000 });
    const second = transport.startPlayback();
    wake();
    await Promise.all([first, second]);
    expect(out.sources.map((s) => s.frames)).toEqual([1000]);
    expect(frames.size).toBe(1);
    expect(player.position).toBe(5000);

    // A stop during the wait: nothing plays, nothing follows.
    transport.stopPlayback(false);
    wake = hold();
    const third = transport.startPlayback();
    transport.stopPlayback(false);
    wake();
    await third;
    expect([out.sources.length, frames.size, player.playing, shown.playing]).toEqual([1, 0, false, false]);
  });
});

describe("loop", () => {
  it.each([
    ["loop on, selection", true, true, null, 2],
    ["loop on, no selection", true, false, null, 1],
    ["loop off, selection", false, true, null, 1],
    ["loop turned off during the pass", true, true, "loop off", 1],
    ["selection cleared during the pass", true, true, "clear", 1],
  ] as const)("%s", async (_name, loop, selection, during, passes) => {
    const { editor, transport, player, endPass } = setup();
    editor.setLoop(loop);
    if (selection) editor.setSelection({ start: 1000, end: 3000 });
    await transport.startPlayback();
    if (during === "loop off") editor.setLoop(false);
    // Clearing the selection by the pointer stops playback; the Selection fields do not.
    if (during === "clear") editor.setSelection({ start: 1000, end: 1000 });
    endPass();
    await Promise.resolve();
    await Promise.resolve();
    expect(out.sources.length).toBe(passes);
    expect(player.playing).toBe(passes === 2);
    if (passes === 2) expect(player.position).toBe(1000);
  });
});

describe("a looped selection longer than a piece", () => {
  it("plays its passes back to back on the output's clock; Loop off drops the next pass before it begins", async () => {
    vi.useFakeTimers();
    try {
      out.sampleRate = rate;
      const { editor, transport, player, frame } = setup();
      editor.setLoop(true);
      editor.setSelection({ start: 1000, end: 5000 });
      await transport.startPlayback();
      const ends = (s: Source) => (s.startAt ?? 0) + s.frames / rate;
      const run = (seconds: number) => {
        out.time += seconds;
        for (const source of [...out.sources]) if (!source.stopped && ends(source) <= out.time) source.onended?.();
        vi.advanceTimersByTime(seconds * 1000);
        frame();
      };
      const perPass = playbackPieces(1000, 5000, rate, rate)!.length;
      while (out.sources.length < 2 * perPass && out.time < 20) run(0.25);
      const [firstEnd, secondStart] = [ends(out.sources[perPass - 1]), out.sources[perPass].startAt!];
      // To the frame: the second pass begins where the first one's last piece ends.
      expect(Math.round(secondStart * rate)).toBe(Math.round(firstEnd * rate));
      expect(secondStart - firstEnd).toBeCloseTo(0, 9);
      expect(player.playing).toBe(true);

      editor.setLoop(false);
      run(0.25);
      expect(out.sources.slice(perPass).every((s) => s.stopped)).toBe(true);
      while (out.time < firstEnd + 1) run(0.25);
      expect(player.playing).toBe(false);
      expect(out.sources.length).toBe(2 * perPass);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("recording", () => {
  /** A capture whose chunks and end the test hands over. */
  function scripted(start: (deviceId: string) => Promise<Recording>) {
    const made: { onData: (chunk: CaptureChunk, rate: number) => void; stop: ReturnType<typeof vi.fn> }[] = [];
    const factory = (onData: (chunk: CaptureChunk, rate: number) => void): RecorderLike => {
      const stop = vi.fn();
      made.push({ onData, stop });
      return { duration: 0, warning: "", stop, start };
    };
    return { factory, made };
  }

  it.each([
    ["a capture", 480, 1, ["Take", "Recording 1"], recordingReady],
    ["an empty capture", 0, 0, ["Take"], undefined],
  ] as const)("%s: %s frames", async (_name, frames, count, tabs, status) => {
    const { factory, made } = scripted(async () => ({
      sound: Promise.resolve(new Sound(48_000, [new Float32Array(frames).fill(0.25)])),
    }));
    const { editor, transport, statuses, shown } = setup(factory);
    await transport.startRecording();
    expect(made).toHaveLength(1);
    expect(editor.recordingCount).toBe(count);
    expect(editor.openDocuments.map((d) => d.displayName)).toEqual(tabs);
    expect(statuses.at(-1)).toBe(status);
    expect(editor.recording).toBe(false);
    expect(shown.strips.at(0)).toEqual([true, "Opening input\u2026", true]);
    expect(shown.strips.at(1)).toEqual([true, "Recording \u2014 press Stop to finish", true]);
    expect(shown.strips.at(-1)).toEqual([false, "", false]);
    if (frames) {
      const doc = editor.doc;
      expect([doc.sound.sampleRate, doc.sound.length, doc.dirty, doc.sel.end]).toEqual([48_000, frames, true, frames]);
      expect(doc.history.states.map((s) => s.label)).toEqual(["New recording", "Record audio"]);
      editor.undo();
      expect(doc.sound.length).toBe(0);
    }
  });

  it.each([
    [
      "the input is refused",
      () => Promise.reject(Object.assign(new Error("denied"), { name: "NotAllowedError" })),
      /^Microphone access was refused/,
    ],
    [
      "the sound cannot be built",
      async () => ({ sound: Promise.reject(new Error("too long")) }),
      /^Could not record: too long$/,
    ],
  ])("when %s the editor is back to idle with the reason", async (_name, start, text) => {
    const { factory } = scripted(start as (id: string) => Promise<Recording>);
    const { editor, transport, statuses, shown, view } = setup(factory);
    await transport.startRecording();
    expect(statuses.at(-1)).toMatch(text);
    expect([editor.recording, editor.openDocuments.length, view.recording, shown.strips.at(-1)]).toEqual([
      false,
      1,
      null,
      [false, "", false],
    ]);
  });

  // The web view names a machine without any input an unreadable or impossible device.
  const microphone = { deviceId: "mic", label: "USB microphone", kind: "audioinput" as const };
  const noDevice = "No audio input device was found. Connect a microphone or choose another input.";
  const unavailable = "This input is unavailable. Choose another device and try again.";
  it.each([
    ["NotReadableError", [], noDevice],
    ["OverconstrainedError", [], noDevice],
    ["NotReadableError", [microphone], unavailable],
    ["NotAllowedError", [], /^Microphone access was refused/],
  ] as const)("%s with %j listed: Record and Refresh inputs say why", async (name, inputs, text) => {
    const refusal = () => Promise.reject(Object.assign(new Error("capture failed"), { name }));
    const { factory } = scripted(refusal);
    const { transport, statuses } = setup(factory, [...inputs]);
    await transport.startRecording();
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia: refusal } });
    await transport.allowAndRefreshInputs();
    expect(statuses).toHaveLength(2);
    for (const status of statuses) expect(status).toMatch(text);
  });

  it("a capture processor that never answers the stop ends the recording with the recorder's text, keeping what came", async () => {
    const tracks = [{ readyState: "live", stop() {}, addEventListener() {}, removeEventListener() {} }];
    let node: { port: { onmessage: ((e: { data: unknown }) => void) | null } } | null = null;
    class Capture extends FakeOutput {
      override get sampleRate() {
        return 48_000;
      }
      audioWorklet = { addModule: async () => undefined };
      createMediaStreamSource() {
        return { connect() {}, disconnect() {} };
      }
      close() {
        return Promise.resolve();
      }
    }
    class Node {
      port = { onmessage: null, postMessage() {}, close() {} };
      constructor() {
        // eslint-disable-next-line @typescript-eslint/no-this-alias -- the test reaches the node the recorder made
        node = this;
      }
      connect() {}
      disconnect() {}
    }
    vi.stubGlobal("AudioContext", Capture);
    vi.stubGlobal("AudioWorkletNode", Node);
    vi.stubGlobal("navigator", {
      mediaDevices: { getUserMedia: async () => ({ getTracks: () => tracks, getAudioTracks: () => tracks }) },
    });
    const { editor, transport, statuses } = setup((onData) => new Recorder(onData, { stopTimeoutMs: 50 }));
    const recording = transport.startRecording();
    await vi.waitFor(() => expect(node).not.toBeNull());
    node!.port.onmessage!({ data: { channels: [new Float32Array(4096).fill(0.5)] } });
    expect(editor.view.recording?.length).toBe(4096);
    editor.activeRecorder!.stop();
    await recording;
    expect(statuses.at(-1)).toBe("The audio input stopped responding. The captured audio has been kept.");
    expect([editor.recording, editor.doc.displayName, editor.doc.sound.length, editor.view.recording]).toEqual([
      false,
      "Recording 1",
      4096,
      null,
    ]);
  });
});

describe("input chooser", () => {
  it("lists the system default first, skips the default alias and names unlabelled inputs by their place", () => {
    const options = inputOptions([
      { deviceId: "default", label: "Default" },
      { deviceId: "a", label: "USB microphone" },
      { deviceId: "b", label: "" },
    ]);
    expect(options).toEqual([
      { value: "", text: "System default input" },
      { value: "a", text: "USB microphone" },
      { value: "b", text: "Audio input 2" },
    ]);
  });
});
