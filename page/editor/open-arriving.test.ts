// A WAV decoded while its bytes arrive, its waveform summarised on the way,
// checked against the whole-file path; then the real shim against a stand-in
// of the page's extension, opening a large native WAV as the editor does.
import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ArrivingSound, decodeAudio, type DecodedAudio } from "./audio";
import { Editor } from "./controller";
import { decodedOnArrivalFrom, type PickedFile } from "./files";
import { ArrivingPeaks, peakBlocks, peakSummary } from "./peaks";
import { fakeView } from "./test-support/fake-view";
import { Workflow } from "./workflow";
import { Sound, blockSamples } from "../engine/sound";
import { encodeWav } from "../engine/wav";
import { browserSampleBudget, setSampleBudgetBytes } from "../engine/budget";
import { prng } from "../engine/test-support/arrays";
import { fmt, riff } from "../engine/test-support/riff";

/** Noise over a slow swell, so block extremes differ from block to block. */
function noise(rate: number, channels: number, frames: number): Sound {
  const random = prng(frames);
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  out.forEach((channel, c) => {
    for (let i = 0; i < frames; i++) channel[i] = (random() * 2 - 1) * Math.sin((i + c * 977) / 5000);
  });
  return new Sound(rate, out);
}

/** The same WAV with its data chunk before its format chunk: the piecewise decoder cannot read it in one pass. */
function dataFirst(wav: Uint8Array): Uint8Array {
  const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
  const fmtEnd = 20 + view.getUint32(16, true);
  const out = new Uint8Array(wav.length);
  out.set(wav.subarray(0, 12));
  out.set(wav.subarray(fmtEnd), 12);
  out.set(wav.subarray(12, fmtEnd), 12 + wav.length - fmtEnd);
  return out;
}

/** A digest of an array's bytes: deep equality walks tens of millions of samples far too slowly. */
const bytesOf = (a: Float32Array) =>
  createHash("sha256")
    .update(new Uint8Array(a.buffer, a.byteOffset, a.byteLength))
    .digest("hex");

/** What a test compares of an opened tab: its format, its samples and its waveform's block summaries. */
function shape(sound: Sound, bitDepth: number) {
  return {
    rate: sound.sampleRate,
    bitDepth,
    samples: sound.channels.map(bytesOf),
    peaks: sound.channels.map((c) => {
      const { min, max } = peakBlocks(c);
      return [bytesOf(min), bytesOf(max)];
    }),
  };
}

/** An editor with its one empty tab, opening files as the page does. */
function setup() {
  const statuses: string[] = [];
  const editor = new Editor(
    fakeView().view,
    {
      pickSoundToImport: async (): Promise<PickedFile | null> => null,
      decodeAudio: (bytes) => decodeAudio(bytes),
    },
    { setStatus: (text, options) => statuses.push(options?.failure ? `held: ${text}` : text) },
  );
  const hooks = {
    decodeAudio: vi.fn((bytes: Uint8Array) => decodeAudio(bytes)),
    askDiscard: async () => "cancel",
    addRecentFile: vi.fn(),
  };
  const workflow = new Workflow(editor, hooks);
  editor.newDocument();
  return { editor, workflow, statuses, hooks };
}

describe("arriving sound", () => {
  const wav16 = encodeWav(noise(8000, 2, 3001), 16);
  const wav24 = encodeWav(noise(44100, 3, 1000), 24);
  const float = encodeWav(noise(48000, 1, 777), 32);
  // A piece of one byte splits the header check; 5 and 7 split frames of 4 and 9 bytes.
  const pieceSizes = [[1], [5, 7], [1 << 16]];

  function arrive(bytes: Uint8Array, sizes: number[], options: { whole?: boolean; falseStart?: Uint8Array } = {}) {
    const peaks = new ArrivingPeaks();
    const arriving = new ArrivingSound({ ...options, progress: (sofar) => peaks.advance(sofar) });
    if (options.falseStart) {
      // A reply cut off and fetched again from its start.
      arriving.begin(options.falseStart.length);
      arriving.push(options.falseStart.subarray(0, options.falseStart.length >> 1));
    }
    arriving.begin(bytes.length);
    for (let at = 0, k = 0; at < bytes.length; k++) {
      const size = sizes[k % sizes.length];
      arriving.push(bytes.subarray(at, at + size));
      at += size;
    }
    return { arrived: arriving.finish(), peaks };
  }

  it.each([
    ["16-bit stereo", wav16],
    ["24-bit, three channels", wav24],
    ["32-bit float mono", float],
  ])("%s decodes as the whole-file path does, its summaries built on the way", async (_name, bytes) => {
    const whole = await decodeAudio(bytes);
    for (const sizes of pieceSizes) {
      const { arrived, peaks } = arrive(bytes, sizes, { falseStart: sizes[0] === 1 ? undefined : wav24 });
      const decoded = (arrived as { decoded: DecodedAudio }).decoded;
      expect(decoded.wav, `pieces ${sizes}`).toBe(true);
      const channels = decoded.sound.channels;
      peaks.adopt(decoded.sound);
      // Adopted: the cache hands out the summary built on arrival, complete without a scan.
      expect(channels.every((c) => peakSummary(c).complete)).toBe(true);
      expect(shape(decoded.sound, decoded.bitDepth)).toEqual(shape(whole.sound, whole.bitDepth));
    }
  });

  it("a file of several blocks: each block keeps the summary built on arrival, equal to its own", () => {
    const long = noise(8000, 2, 2 * blockSamples + 300);
    const { arrived, peaks } = arrive(encodeWav(long, 16), [12_345]);
    const sound = (arrived as { decoded: DecodedAudio }).decoded.sound;
    peaks.adopt(sound);
    for (let c = 0; c < 2; c++) {
      expect(sound.channel(c).blocks.length).toBe(3);
      for (const block of sound.channel(c).blocks) {
        // Not summarised now: a summary not adopted would be one still to build.
        const summary = peakSummary(block, false);
        expect(summary.complete).toBe(true);
        const own = peakBlocks(block.slice());
        expect(Array.from(summary.min)).toEqual(Array.from(own.min));
        expect(Array.from(summary.max)).toEqual(Array.from(own.max));
      }
    }
  });

  it("gathers other files and projects whole, and gives up on a WAV it cannot read in one pass", () => {
    const flacLike = Uint8Array.from({ length: 40 }, (_, i) => (i * 7) & 255);
    for (const sizes of pieceSizes) {
      expect(arrive(flacLike, sizes).arrived).toEqual({ bytes: flacLike });
      expect(arrive(wav16, sizes, { whole: true }).arrived).toEqual({ bytes: wav16 });
      expect(arrive(dataFirst(wav16), sizes).arrived).toBeNull();
      // An encoding the page does not read goes to the whole-file path, whose decoders decide.
      const alaw = riff([
        { id: "fmt ", body: fmt({ code: 6, channels: 1, rate: 8000, bits: 8 }) },
        { id: "data", body: [1, 2] },
      ]);
      expect(arrive(alaw, sizes).arrived).toBeNull();
    }
  });
});

describe("opening a large WAV through the page's extension", () => {
  const frames = Math.ceil(decodedOnArrivalFrom / 4) + 777;
  const wav = encodeWav(noise(48000, 2, frames), 16);
  /** A stand-in for the program's extension: replies held by token, read in pieces or taken whole. */
  let held: Map<string, Uint8Array>;
  let targets: Set<ArrayBufferLike>;
  let calls: string[];
  let file: Uint8Array;

  beforeEach(() => {
    held = new Map();
    targets = new Set();
    calls = [];
    file = wav;
    vi.stubGlobal("location", { protocol: "ovra:", host: "localhost" });
    vi.stubGlobal("__ovraBulk", {
      take(token: string) {
        calls.push("take");
        const bytes = held.get(token) ?? null;
        held.delete(token);
        return bytes && bytes.slice();
      },
      read(token: string, offset: number, target: Uint8Array) {
        const bytes = held.get(token);
        if (!bytes) return false;
        if (offset + target.length > bytes.length) throw new Error("The read is outside the reply.");
        targets.add(target.buffer);
        target.set(bytes.subarray(offset, offset + target.length));
        return true;
      },
      release(token: string) {
        calls.push("release");
        held.delete(token);
      },
    });
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      if (url.endsWith("/__cmd/pick_sound_files")) {
        return Response.json([{ nativePath: "/music/Hour.wav", name: "Hour.wav" }]);
      }
      if (url.endsWith("/__cmd/read_sound_file")) {
        expect((init.headers as Record<string, string>)["x-ovra-via"]).toBe("extension");
        const token = `t${held.size}${calls.length}`;
        calls.push("read_sound_file");
        held.set(token, file);
        return new Response(null, { headers: { "x-ovra-ext": token, "x-ovra-length": String(file.length) } });
      }
      return Response.json(null);
    });
  });

  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["decoded from pieces in one reused buffer", () => wav, ["read_sound_file", "release"], false],
    [
      "taken whole when the decoder cannot read it in one pass",
      () => dataFirst(wav),
      ["read_sound_file", "release", "read_sound_file", "take"],
      true,
    ],
  ])("gives the document of the whole-file path: %s", async (_name, layout, wantCalls, wantWhole) => {
    file = layout();
    const { editor, workflow, hooks } = setup();
    await workflow.openFiles();
    expect(calls).toEqual(wantCalls);
    // The Recent list is offered a copy only of a file the page held whole.
    expect(hooks.addRecentFile.mock.calls[0][2] === null).toBe(!wantWhole);
    expect(targets.size).toBe(1);
    expect([...targets][0].byteLength).toBeLessThan(file.length / 8);
    expect(held.size).toBe(0);
    const doc = editor.currentDocument!;
    expect([editor.openDocuments.length, doc.name]).toEqual([2, "Hour"]);
    expect(shape(doc.sound, doc.bitDepth)).toEqual(shape((await decodeAudio(file)).sound, 16));
  });

  // 1,764,044 bytes declared, 800,000 there: 4.535 s of 10.000 s of 44.1 kHz stereo.
  function truncated(): Uint8Array {
    const whole = encodeWav(noise(44100, 2, 441_000), 16);
    return whole.subarray(0, 44 + 800_000 - 44);
  }

  it.each([
    ["read whole", false],
    ["decoded as it arrives", true],
  ])("a WAV that ends before its data opens what is there and says so, held: %s", async (_name, large) => {
    const { editor, workflow, statuses } = setup();
    if (large) {
      // the same promise, past the size decoded on arrival
      const silent = new Float32Array(10_000_000);
      file = encodeWav(new Sound(44100, [silent, silent]), 16).subarray(0, decodedOnArrivalFrom + 4044);
      await workflow.openFiles();
      expect(editor.currentDocument!.sound.length).toBe((decodedOnArrivalFrom + 4000) / 4);
      expect(statuses.at(-1)).toBe("held: Hour.wav ends early: opened 190.241 s of 226.757 s.");
      return;
    }
    const bytes = truncated();
    await workflow.openFile({ name: "trunc.wav", size: bytes.length, arrayBuffer: async () => bytes.slice().buffer });
    expect(editor.currentDocument!.sound.length).toBe(199_989);
    expect(statuses.at(-1)).toBe("held: trunc.wav ends early: opened 4.535 s of 10.000 s.");
  });

  it("a WAV that would hold more than the editor has room for is refused as its data begins", async () => {
    setSampleBudgetBytes(wav.length);
    try {
      const { editor, workflow } = setup();
      await expect(workflow.openFiles()).rejects.toThrow(
        /^Hour\.wav is too large to open: it would hold 67\.1 MB of samples, and this editor can hold 33\.6 MB\.$/,
      );
      expect(editor.openDocuments.length).toBe(1);
      // only the first piece was read
      expect(targets.size).toBe(1);
      expect(calls).toEqual(["read_sound_file", "release"]);
    } finally {
      setSampleBudgetBytes(browserSampleBudget);
    }
  });

  it.each([
    ["gone", (token: string) => held.delete(token), "The reply is no longer there."],
    [
      "shorter than announced",
      (token: string) => held.set(token, file.subarray(0, file.length - 1)),
      "The read is outside the reply.",
    ],
  ])("a reply %s fails with its text, opens no tab and is released", async (_name, spoil, text) => {
    const read = (globalThis as unknown as { __ovraBulk: { read: (t: string, o: number, b: Uint8Array) => boolean } })
      .__ovraBulk;
    const real = read.read.bind(read);
    read.read = (token, offset, target) => {
      if (offset >= 4 * 1024 * 1024) spoil(token);
      return real(token, offset, target);
    };
    const { editor, workflow } = setup();
    await expect(workflow.openFiles()).rejects.toHaveProperty("message", `Hour.wav: ${text}`);
    expect(editor.openDocuments.length).toBe(1);
    expect(calls.at(-1)).toBe("release");
  });
});
