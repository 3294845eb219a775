import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { Sound } from "../../engine/sound";
import { encodeWav } from "../../engine/wav";
import { ActionRegistry } from "../actions";
import { bytesToBase64, base64ToBytes } from "../base64";
import { Editor } from "../controller";
import { editorActions } from "../editor-actions";
import { fakeView } from "../test-support/fake-view";
import { editorHost, type AutomationHost } from "./host";
import { busyText, createAutomation, type AutomationReply } from "./install";
import type { EditorState } from "./state";
import { automationSampleBudgetLimit, automationSampleBudgetText } from "./checks";
import { automationSampleBudget } from "../../facts";

const tone = (length: number, value = 0.5, rate = 44_100, channels = 2) =>
  new Sound(
    rate,
    Array.from({ length: channels }, () => new Float32Array(length).fill(value)),
  );

function setup(sound: Sound | null = tone(44_100), overrides: Partial<AutomationHost> = {}) {
  const stops: boolean[] = [];
  const transport = { playing: false, stopPlayback: (keep = false) => void stops.push(keep) };
  const editor = new Editor(
    fakeView(1040).view,
    {
      pickSoundToImport: async () => null,
      decodeAudio: async () => {
        throw new Error("no decoder");
      },
    },
    { links: () => ({ transport }) },
  );
  const registry = new ActionRegistry(
    () => editor.recording,
    () => {},
  );
  registry.add(editorActions(editor));
  editor.newDocument();
  if (sound) editor.createDocument(sound, { name: "take" });
  const flags = { dialog: false };
  const host = { ...editorHost(editor, registry), dialogOpen: () => flags.dialog, ...overrides };
  const automation = createAutomation(host);
  stops.length = 0;
  const call = (name: string, args?: unknown) => automation.call(name, args);
  const state = async (name: string, args?: unknown): Promise<EditorState> => {
    const reply = await call(name, args);
    if (!reply.ok) throw new Error(reply.error);
    return reply.value as EditorState;
  };
  return { editor, registry, transport, stops, flags, automation, call, state };
}

const failure = (text: string): AutomationReply => ({ ok: false, error: text });
const guide = readFileSync(new URL("../../../agent/AGENTS.md", import.meta.url), "utf8");

describe("the entry point", () => {
  it.each([
    ["toString", {}, "Unknown command: toString"],
    ["constructor", {}, "Unknown command: constructor"],
    ["get_state", null, "Arguments must be an object"],
    ["get_state", [], "Arguments must be an object"],
    ["get_state", "x", "Arguments must be an object"],
  ])("%s with %j is refused", async (name, args, text) => {
    expect(await setup().call(name, args)).toEqual(failure(text));
  });

  it("omitted arguments count as an empty object", async () => {
    const reply = await setup().call("get_state");
    expect(reply.ok).toBe(true);
  });

  it("runs calls one after another in arrival order, and a failure does not stop the queue", async () => {
    const { call } = setup(null);
    const wav = bytesToBase64(encodeWav(tone(4410), 16));
    const order: string[] = [];
    const replies = await Promise.all([
      call("open_sound", { name: "a.wav", base64: wav }).then((r) => (order.push("open"), r)),
      call("effect", { action: "nope" }).then((r) => (order.push("bad"), r)),
      call("get_state").then((r) => (order.push("state"), r)),
    ]);
    expect(order).toEqual(["open", "bad", "state"]);
    expect(replies[1]).toEqual(failure("Invalid effect; use amplify, normalize, fadeIn, fadeOut, reverse, silence"));
    // The state was taken after the open had finished.
    expect((replies[2] as { value: EditorState }).value.sounds.map((s) => s.name)).toEqual(["Untitled", "a"]);
  });

  it("never rejects: a thrown non-error becomes its text", async () => {
    const { call, transport } = setup();
    Object.defineProperty(transport, "playing", {
      get(): boolean {
        // eslint-disable-next-line no-throw-literal -- what a thrown non-error becomes is the point
        throw "the player is gone";
      },
    });
    expect(await call("get_state")).toEqual(failure("the player is gone"));
  });
});

describe("calls the bridge gave up on", () => {
  /** The reply, or "still waiting" while it has not come. */
  const soon = (reply: Promise<AutomationReply>) =>
    Promise.race([reply, new Promise((done) => setTimeout(() => done("still waiting"), 50))]);

  it("hold up later calls only until abandoned, and one abandoned before it started never starts", async () => {
    const started: string[] = [];
    // An action that never ends, as a decoder that never answers would leave it.
    const never = (name: string) => (started.push(name), new Promise<never>(() => undefined));
    const { automation } = setup(tone(44_100), { call: never });
    void automation.run(1, "view", { action: "in" });
    void automation.run(2, "view", { action: "out" });
    const state = automation.call("get_state");
    expect(await soon(state)).toBe("still waiting");
    // The second is let go first: the later call still waits for the first.
    automation.abandon(2);
    expect(await soon(state)).toBe("still waiting");
    automation.abandon(1);
    expect(await soon(state)).toMatchObject({ ok: true });
    expect(started).toEqual(["zoom-in"]);
    // Abandoning again, or a call unknown here, changes nothing.
    automation.abandon(1);
    automation.abandon(99);
    expect(await soon(automation.call("get_state"))).toMatchObject({ ok: true });
  });

  it("a call that ends in time keeps its place: the next waits for it", async () => {
    const order: string[] = [];
    let finish!: () => void;
    const slow = (name: string) => new Promise<void>((done) => (finish = () => (order.push(name), done())));
    const { automation } = setup(tone(44_100), { call: slow });
    void automation.run(1, "view", { action: "in" });
    const state = automation.call("get_state").then((reply) => (order.push("state"), reply));
    expect(await soon(state)).toBe("still waiting");
    finish();
    expect(await state).toMatchObject({ ok: true });
    expect(order).toEqual(["zoom-in", "state"]);
  });
});

describe("the busy rule", () => {
  const editing: [string, unknown][] = [
    ["effect", { action: "reverse" }],
    ["select", { all: true }],
    ["new_sound", {}],
    ["history", { action: "list" }],
  ];
  const reading: [string, unknown][] = [
    ["get_state", {}],
    ["export_sound", {}],
    ["analyze_sound", {}],
    ["ffmpeg_info", {}],
  ];

  it.each(["dialog", "recording"] as const)(
    "while a %s is open, edits are refused and reading still works",
    async (cause) => {
      const { call, flags, editor } = setup();
      if (cause === "dialog") flags.dialog = true;
      else editor.beginRecording({ duration: 0, stop: () => {} });
      const before = editor.doc.history.states.length;
      for (const [name, args] of editing) expect(await call(name, args), name).toEqual(failure(busyText));
      for (const [name, args] of reading) expect((await call(name, args)).ok, name).toBe(true);
      expect(editor.doc.history.states.length).toBe(before);
    },
  );

  it("is decided when the call starts, not when it is queued", async () => {
    const { call, flags } = setup();
    const first = call("analyze_sound", {});
    flags.dialog = true;
    const second = call("effect", { action: "reverse" });
    flags.dialog = false; // closed again before the queued edit starts
    expect((await first).ok).toBe(true);
    expect((await second).ok).toBe(true);
  });
});

describe("refusals, checked before anything changes", () => {
  const cases: [string, string, unknown, string][] = [
    ["new_sound rate", "new_sound", { sample_rate: 7999 }, "sample_rate must be an integer from 8000 to 192000"],
    ["new_sound fractional channels", "new_sound", { channels: 1.5 }, "channels must be an integer from 1 to 8"],
    ["new_sound long name", "new_sound", { name: "x".repeat(256) }, "name must be a string up to 255 characters"],
    ["open_sound without name", "open_sound", { base64: "" }, "name must be a string"],
    ["open_sound without audio", "open_sound", { name: "a.wav" }, "Provide base64 audio up to 64 MiB"],
    ["import_sound oversize", "import_sound", { base64: "A".repeat(89_478_489) }, "Provide base64 audio up to 64 MiB"],
    ["export_sound depth", "export_sound", { bit_depth: 8 }, "Invalid bit_depth; use 16, 24, 32"],
    ["activate_sound beyond the tabs", "activate_sound", { index: 2 }, "index must be an integer from 0 to 1"],
    ["compare_waveforms flag", "compare_waveforms", { enabled: "yes" }, "enabled must be boolean"],
    [
      "compare_waveforms the current tab",
      "compare_waveforms",
      { enabled: true, reference_sound: 1 },
      "Choose a different sound for comparison",
    ],
    [
      "compare_waveforms play flag",
      "compare_waveforms",
      { enabled: true, play_active: 1 },
      "play_active must be boolean",
    ],
    ["select all flag", "select", { all: 1 }, "all must be boolean"],
    ["select start beyond the end", "select", { start: 1.5 }, "start must be a number from 0 to 1"],
    ["select end before start", "select", { start: 0.5, end: 0.25 }, "end must be a number from 0.5 to 1"],
    ["generate kind", "generate", { kind: "noise", seconds: 1 }, "Invalid kind; use tone, silence"],
    ["generate without seconds", "generate", {}, "seconds must be a number from 0.001 to 300"],
    [
      "generate silence still checks the waveform",
      "generate",
      { kind: "silence", seconds: 1, waveform: "x" },
      "Invalid waveform; use sine, square, sawtooth, triangle",
    ],
    [
      "generate above half the rate",
      "generate",
      { seconds: 1, frequency: 22_051 },
      "frequency must be a number from 1 to 22050",
    ],
    ["generate amplitude", "generate", { seconds: 1, amplitude: 1.5 }, "amplitude must be a number from 0 to 1"],
    [
      "effect name",
      "effect",
      { action: "echo" },
      "Invalid effect; use amplify, normalize, fadeIn, fadeOut, reverse, silence",
    ],
    ["amplify without db", "effect", { action: "amplify" }, "db must be a number from -60 to 60"],
    ["normalize above 0 dB", "effect", { action: "normalize", db: 1 }, "db must be a number from -60 to 0"],
    ["edit action", "edit", { action: "undo" }, "Invalid edit; use cut, copy, paste, delete, trim"],
    ["cut without a selection", "edit", { action: "cut" }, "Select a non-empty range first"],
    ["paste with an empty clipboard", "edit", { action: "paste" }, "The internal clipboard is empty"],
    [
      "channels count",
      "channels",
      { count: 9 },
      "channels must be an integer from 1 to 8".replace("channels", "count"),
    ],
    [
      "channels beyond the sample cap",
      "channels",
      { count: 8 },
      "Automation sounds are limited to 128 MiB of decoded samples",
    ],
    ["history action", "history", { action: "back" }, "Invalid history action; use list, undo, redo, jump"],
    ["jump without index", "history", { action: "jump" }, "index must be an integer from 0 to 0"],
    ["view action", "view", { action: "wide" }, "Invalid view action; use fit, selection, in, out"],
    ["transport action", "transport", { action: "rewind" }, "Invalid transport action; use play, pause, stop"],
    ["prepare_clip name", "prepare_clip", { name: 5 }, "name must be a string up to 255 characters"],
    ["prepare_clip option", "prepare_clip", { speed: 2 }, "Unknown preparation option: speed"],
  ];

  it.each(cases)("%s", async (_, name, args, text) => {
    // A 1 s tab, except for the channel cap: 4.2 M frames × 8 channels is over 32 Mi samples.
    const { call, editor } = setup(
      name === "channels" && (args as { count: number }).count === 8 ? tone(4_200_000, 0.5, 44_100, 1) : tone(44_100),
    );
    const doc = editor.doc;
    const before = {
      tabs: editor.openDocuments.length,
      steps: doc.history.states.length,
      sound: doc.sound,
      sel: { ...doc.sel },
    };
    expect(await call(name, args)).toEqual(failure(text));
    expect({
      tabs: editor.openDocuments.length,
      steps: doc.history.states.length,
      sound: doc.sound,
      sel: doc.sel,
    }).toEqual(before);
  });

  it("generate on an 8000 Hz sound names half that rate", async () => {
    const { call } = setup(tone(8000, 0.5, 8000));
    expect(await call("generate", { seconds: 1, frequency: 5000 })).toEqual(
      failure("frequency must be a number from 1 to 4000"),
    );
  });

  it("an effect on an empty sound is refused", async () => {
    const { call } = setup(null);
    expect(await call("effect", { action: "reverse" })).toEqual(failure("The sound is empty"));
  });

  it("a jump beyond the last state fails after playback has stopped", async () => {
    const { call, stops } = setup();
    expect(await call("history", { action: "jump", index: 5 })).toEqual(
      failure("index must be an integer from 0 to 0"),
    );
    expect(stops).toEqual([false]);
  });

  it("generate beyond the sample cap", async () => {
    const shared = new Float32Array(4_150_000);
    const { call } = setup(
      new Sound(
        44_100,
        Array.from({ length: 8 }, () => shared),
      ),
    );
    expect(await call("generate", { seconds: 2 })).toEqual(
      failure("Automation sounds are limited to 128 MiB of decoded samples"),
    );
  });

  it("compare_waveforms with one tab open", async () => {
    const { call } = setup(null);
    expect(await call("compare_waveforms", { enabled: true })).toEqual(failure("Open at least two sounds to compare"));
    expect(await call("compare_waveforms", { enabled: false, play_reference: true })).toEqual(
      failure("Open a second sound first"),
    );
  });
});

describe("edits through the controller, one undo step each", () => {
  it("select: a start alone is a cursor, all overrides start and end", async () => {
    const { state } = setup(tone(88_200));
    expect((await state("select", { start: 1.5 })).selection).toEqual({
      start: 1.5,
      end: 1.5,
      start_sample: 66_150,
      end_sample: 66_150,
    });
    expect((await state("select", { all: true, start: 1, end: 1.2 })).selection).toEqual({
      start: 0,
      end: 2,
      start_sample: 0,
      end_sample: 88_200,
    });
  });

  it("generate a tone replaces the selection and selects it, then undo and redo", async () => {
    const { state, editor } = setup(tone(44_100, 0));
    await state("select", { start: 0.25, end: 0.5 });
    const after = await state("generate", { seconds: 0.5, frequency: 441, amplitude: 0.5 });
    expect(after.history.entries).toEqual(["Open", "Generate tone"]);
    expect(after.sounds[1].samples).toBe(44_100 - 11_025 + 22_050);
    expect(after.selection).toMatchObject({ start_sample: 11_025, end_sample: 33_075 });
    expect(after.peak).toBeCloseTo(0.5, 5);
    expect(editor.doc.sound.channels[0][11_025 + 25]).toBeCloseTo(0.5, 5); // a quarter period of 441 Hz
    expect((await state("history", { action: "undo" })).sounds[1].samples).toBe(44_100);
    expect((await state("history", { action: "undo" })).history.index).toBe(0); // at the start: nothing
    expect((await state("history", { action: "redo" })).history.index).toBe(1);
  });

  it.each([
    ["normalize without db reaches -1 dBFS", { action: "normalize" }, 10 ** (-1 / 20), "Agent normalize"],
    ["normalize to -6 dBFS", { action: "normalize", db: -6 }, 10 ** (-6 / 20), "Agent normalize"],
    ["amplify by +6 dB", { action: "amplify", db: 6 }, 0.25 * 10 ** (6 / 20), "Agent amplify"],
    ["silence ignores db", { action: "silence", db: 6 }, 0, "Agent silence"],
  ])("effect: %s", async (_, args, peak, label) => {
    const { state } = setup(tone(1000, 0.25));
    const after = await state("effect", args);
    expect(after.peak).toBeCloseTo(peak, 5);
    expect(after.history.entries).toEqual(["Open", label]);
  });

  it("edit cut and paste go through the actions and the shared clipboard", async () => {
    const { state } = setup(tone(44_100));
    await state("select", { start: 0, end: 0.5 });
    const cut = await state("edit", { action: "cut" });
    expect(cut.sounds[1].samples).toBe(22_050);
    expect(cut.clipboard).toEqual({ seconds: 0.5, channels: 2 });
    const pasted = await state("edit", { action: "paste" });
    expect(pasted.sounds[1].samples).toBe(44_100);
    expect(pasted.history.entries).toEqual(["Open", "Cut", "Paste"]);
  });

  it("channels with the current count still adds a step with the same sound", async () => {
    const { state, editor } = setup();
    const sound = editor.doc.sound;
    const after = await state("channels", { count: 2 });
    expect(after.history.entries).toEqual(["Open", "Change channels"]);
    expect(editor.doc.sound).toBe(sound);
    expect((await state("channels", { count: 1 })).sounds[1].channels).toBe(1);
  });

  it("new_sound and activate_sound", async () => {
    const { state } = setup();
    const made = await state("new_sound", { sample_rate: 8000, channels: 1, name: "memo" });
    expect(made.active_sound).toBe(2);
    expect(made.sounds[2]).toEqual({
      index: 2,
      name: "memo",
      dirty: false,
      sample_rate: 8000,
      channels: 1,
      samples: 0,
      seconds: 0,
      bit_depth: 16,
    });
    expect(made.history.entries).toEqual(["New sound"]);
    expect((await state("activate_sound", { index: 0 })).active_sound).toBe(0);
  });

  it("view zooms through the actions; a selection zoom without a selection does nothing", async () => {
    const { state, editor } = setup(tone(441_000));
    await state("view", { action: "fit" });
    const fitted = editor.view.spp;
    await state("view", { action: "in" });
    expect(editor.view.spp).toBeCloseTo(fitted / 2);
    await state("view", { action: "selection" });
    expect(editor.view.spp).toBeCloseTo(fitted / 2);
  });

  it("transport: pause while stopped changes nothing; play waits for the transport", async () => {
    const { call, state, stops } = setup();
    await state("transport", { action: "pause" });
    expect(stops).toEqual([]);
    await state("transport", { action: "stop" });
    expect(stops).toEqual([false]);
    expect(await call("transport", { action: "play" })).toEqual(failure("This editor cannot run play yet"));
  });

  it("transport pause while playing keeps the position", async () => {
    const { state, transport, stops } = setup();
    transport.playing = true;
    await state("transport", { action: "pause" });
    expect(stops).toEqual([true]);
  });
});

describe("audio in and out", () => {
  it.each([
    ["take.wav", "take"],
    [".wav", "Untitled"],
    ["a.b.wav", "a.b"],
    ["noext", "noext"],
  ])("open_sound named %s opens a clean tab named %s", async (file, shown) => {
    const { state } = setup(null);
    const after = await state("open_sound", {
      name: file,
      base64: bytesToBase64(encodeWav(tone(300, 0.5, 22_050, 1), 24)),
    });
    expect(after.sounds[1]).toMatchObject({
      name: shown,
      dirty: false,
      bit_depth: 24,
      samples: 300,
      sample_rate: 22_050,
    });
    expect(after.history.entries).toEqual(["Open"]);
  });

  it("open_sound of text that is not Base64 passes the decoder's message on", async () => {
    const reply = await setup().call("open_sound", { name: "x.wav", base64: "@@@" });
    const decoder = (() => {
      try {
        atob("@@@");
      } catch (error) {
        return (error as Error).message;
      }
      throw new Error("atob took @@@");
    })();
    expect(decoder).not.toBe("");
    expect(reply).toEqual({ ok: false, error: decoder });
  });

  it("import_sound converts to the tab's rate and channels and replaces the selection", async () => {
    const { state } = setup(tone(44_100));
    await state("select", { start: 0, end: 0.5 });
    const mono = bytesToBase64(encodeWav(tone(11_025, 0.5, 22_050, 1), 16));
    const after = await state("import_sound", { base64: mono });
    expect(after.sounds[1]).toMatchObject({ samples: 22_050 + 22_050, channels: 2, sample_rate: 44_100 });
    expect(after.history.entries).toEqual(["Open", "Agent import"]);
  });

  it("export_sound encodes the active layer and leaves the tab as it was", async () => {
    const { call, state, editor } = setup();
    await state("effect", { action: "fadeIn" });
    const doc = editor.doc;
    const before = { dirty: doc.dirty, index: doc.history.index, name: doc.name, bitDepth: doc.bitDepth };
    const reply = await call("export_sound", { bit_depth: 32 });
    const value = (reply as { value: { base64: string; bit_depth: number } }).value;
    expect(value.bit_depth).toBe(32);
    expect(Buffer.from(base64ToBytes(value.base64)).equals(encodeWav(doc.sound, 32))).toBe(true);
    expect({ dirty: doc.dirty, index: doc.history.index, name: doc.name, bitDepth: doc.bitDepth }).toEqual(before);
    expect(((await call("export_sound")) as { value: { bit_depth: number } }).value.bit_depth).toBe(16);
  });

  it("export_sound's size estimate: a stereo 24-bit sound of 11,184,800 frames passes, one frame more does not", async () => {
    const frames = 11_184_800;
    const shared = new Float32Array(frames + 1);
    const { call } = setup(new Sound(44_100, [shared, shared]));
    const { state } = setup(new Sound(44_100, [shared.subarray(0, frames), shared.subarray(0, frames)]));
    expect(await call("export_sound", { bit_depth: 24 })).toEqual(
      failure("Automation WAV exports are limited to 64 MiB"),
    );
    const fits = (await state("export_sound", { bit_depth: 24 })) as unknown as { base64: string };
    expect(fits.base64.length).toBe(Math.ceil((44 + frames * 2 * 3) / 3) * 4); // the whole WAV
  }, 120_000);

  it("prepare_clip opens an unsaved tab named after its source", async () => {
    const { state } = setup(tone(44_100, 0.5));
    const after = (await state("prepare_clip", { name: "", secs: 0.5, sample_rate: 44_100 })) as EditorState &
      Record<string, unknown>;
    expect(after.sounds[2]).toMatchObject({
      name: "take-clip",
      dirty: true,
      bit_depth: 16,
      samples: 22_050,
      channels: 1,
    });
    expect(after.history.entries).toEqual(["Prepared clip"]);
    expect(Object.keys(after).slice(-3)).toEqual(["recipe", "source_analysis", "analysis"]);
  });
});

describe("the sample budget of all tabs", () => {
  // Sounds whose channels share one array hold many samples in little memory.
  const wide = (frames: number) => {
    const shared = new Float32Array(frames);
    return new Sound(
      44_100,
      Array.from({ length: 8 }, () => shared),
    );
  };
  const quarter = automationSampleBudgetLimit / 32;
  /** The user's own tab of layers holding `samples` in all (a multiple of 8), then the empty tab made current again. */
  function filled(samples: number) {
    const setup_ = setup(null);
    const full = wide(quarter / 8);
    const rest = wide((samples % quarter) / 8);
    const layers = Array.from({ length: Math.floor(samples / quarter) }, () => ({
      name: "Audio",
      enabled: true,
      sound: full,
    }));
    if (rest.length > 0) layers.push({ name: "Audio", enabled: true, sound: rest });
    const big = setup_.editor.createDocument(full, { name: "big", layers });
    setup_.editor.activateDocument(setup_.editor.openDocuments[0]);
    return { ...setup_, big };
  }
  const wav = bytesToBase64(encodeWav(tone(441), 16));
  const refusal = failure(
    `The open sounds would hold more than ${automationSampleBudgetText} of samples, the limit for automation: ` +
      "ask the user to save and close tabs that are no longer needed, then try again",
  );

  it("is the shared fact, and the guide names it", () => {
    expect(automationSampleBudgetLimit * 4).toBe(automationSampleBudget);
    expect(automationSampleBudgetText).toBe("4 GiB");
    expect(guide).toContain(`more than ${automationSampleBudgetText} of samples`);
  });

  // A 1 ms stereo tone at 44.1 kHz is 44 frames, 88 samples.
  it("lets an agent fill the open sounds up to it exactly, then refuses what adds more", async () => {
    const { call, editor } = filled(automationSampleBudgetLimit - 88);
    expect(await call("generate", { seconds: 0.001 })).toMatchObject({ ok: true });
    // Nothing added: an empty tab still fits.
    expect(await call("new_sound")).toMatchObject({ ok: true });
    expect(await call("generate", { seconds: 0.001 })).toEqual(refusal);
    expect(editor.doc.sound.length).toBe(0);
  });

  it("counts what undo keeps beside the open sounds", async () => {
    const { call, editor } = filled(automationSampleBudgetLimit - 88);
    // The user's tab is empty again after a cut, but undo keeps the 44 stereo frames it held.
    editor.commitSound("Generate tone", tone(44));
    editor.commitSound("Cut", Sound.empty(44_100, 2));
    expect(editor.undoBudget.bytes()).toBe(88 * 4);
    expect(await call("generate", { seconds: 0.001 })).toEqual(refusal);
    editor.undo();
    editor.undo();
    // Back at the start, the tone is undo's to keep again: still no room.
    expect(await call("generate", { seconds: 0.001 })).toEqual(refusal);
  });

  it.each([
    ["new_sound", {}],
    ["open_sound", { name: "a.wav", base64: wav }],
    ["import_sound", { base64: wav }],
    ["generate", { seconds: 0.001 }],
    ["channels", { count: 3 }],
    ["prepare_clip", {}],
    ["edit", { action: "paste" }],
  ])("%s is refused once the tabs hold more, and changes nothing", async (name, args) => {
    const { call, editor } = filled(automationSampleBudgetLimit - 8);
    // The user's own work is never refused: a second of stereo tone goes past the budget.
    editor.insertSound("Generate tone", tone(44_100));
    editor.copySelection();
    const before = { tabs: editor.openDocuments.length, steps: editor.doc.history.states.length };
    expect(await call(name, args)).toEqual(refusal);
    expect({ tabs: editor.openDocuments.length, steps: editor.doc.history.states.length }).toEqual(before);
  });

  it("makes room again when the user closes a tab", async () => {
    const { call, editor, big } = filled(automationSampleBudgetLimit);
    expect(await call("generate", { seconds: 0.001 })).toEqual(refusal);
    editor.removeDocument(big);
    expect(await call("generate", { seconds: 0.001 })).toMatchObject({ ok: true });
  });
});

describe("the Base64 codec", () => {
  it.each([0, 1, 2, 3, 786_431, 786_432, 2_000_003])(
    "%i bytes encode as the standard text and decode back",
    (length) => {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 2_654_435_761) >>> 24);
      const text = bytesToBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString("base64"));
      expect(Buffer.from(base64ToBytes(text)).equals(bytes)).toBe(true);
    },
  );
});
