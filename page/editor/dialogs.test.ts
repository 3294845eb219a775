import { describe, expect, it } from "vitest";
import { analyzeSound } from "../engine/analysis";
import { Sound } from "../engine/sound";
import { amplifyHint, amplifyLabel, fieldNumber, measurementSummary, silenceOptions, toneOptions } from "./dialogs";

describe("numeric fields", () => {
  it.each([
    ["44", 44],
    ["", 1],
    ["  ", 1],
    ["-5", 1],
    ["99999", 100],
    ["abc", 7],
    ["1e400", 7],
    ["12.5", 12.5],
  ])("%j reads as %d", (text, value) => {
    expect(fieldNumber(text, 1, 100, 7)).toBe(value);
  });

  it.each([
    [
      "30,000 Hz into a 44.1 kHz sound is made at its Nyquist frequency",
      { frequency: "30000" },
      44_100,
      { frequency: 22_050 },
    ],
    ["below 1 Hz", { frequency: "0.2" }, 48_000, { frequency: 1 }],
    [
      "not a number takes the defaults",
      { frequency: "x", amplitude: "x", seconds: "x" },
      44_100,
      { frequency: 440, amplitude: 0.8, seconds: 3 },
    ],
    ["an empty duration makes 1 ms", { seconds: "" }, 44_100, { seconds: 0.001 }],
    ["amplitude and duration clamp", { amplitude: "3", seconds: "7200" }, 44_100, { amplitude: 1, seconds: 3600 }],
  ])("tone: %s", (_name, fields, rate, expected) => {
    const options = toneOptions(
      { waveform: "square", frequency: "440", amplitude: "0.8", seconds: "3", ...fields },
      rate,
      2,
    );
    expect(options).toMatchObject({ sampleRate: rate, channelCount: 2, waveform: "square", ...expected });
  });

  it.each([
    ["", 0.001],
    ["x", 1],
    ["9999", 3600],
    ["2.5", 2.5],
  ])("silence of %j lasts %d s", (text, seconds) => {
    expect(silenceOptions(text, 8000, 1)).toEqual({ sampleRate: 8000, channelCount: 1, seconds });
  });
});

describe("Amplify", () => {
  it.each([
    [3, "Amplify +3 dB"],
    [1.5, "Amplify +1.5 dB"],
    [-6, "Amplify -6 dB"],
    [-0.1, "Amplify -0.1 dB"],
  ])("%d dB is labelled %s", (db, label) => {
    expect(amplifyLabel(db)).toBe(label);
  });

  it.each([
    [0, true, "The selection is silent."],
    [0, false, "The sound is silent."],
    [
      0.5,
      true,
      "Up to 6.0 dB raises the loudest sample to full scale without clipping. Negative values make it quieter.",
    ],
    [
      1,
      false,
      "Up to 0.0 dB raises the loudest sample to full scale without clipping. Negative values make it quieter.",
    ],
  ])("peak %d (selection %s): %s", (peak, selection, hint) => {
    expect(amplifyHint(peak, selection)).toBe(hint);
  });
});

describe("measurement summary", () => {
  const rate = 1000;
  const sound = new Sound(rate, [Float32Array.from([0, 0, 1, 1, 1, 0.5, 0, 0, 0, 0]), new Float32Array(10)]);

  it.each([
    [
      "a selection",
      [2, 6],
      true,
      [
        "Selection: 0.004 s, 1000 Hz, 2 channel(s)",
        "Peak: 0.00 dBFS",
        "RMS: -3.91 dBFS",
        "Near full scale (|sample| \u2265 0.9999): 3 frames",
        "Longest consecutive run: 3 frames (3.000 ms)",
      ],
    ],
    [
      "silence",
      [6, 10],
      false,
      [
        "Whole sound: 0.004 s, 1000 Hz, 2 channel(s)",
        "Peak: Silence",
        "RMS: Silence",
        "Near full scale (|sample| \u2265 0.9999): 0 frames",
        "Longest consecutive run: 0 frames (0.000 ms)",
      ],
    ],
  ] as const)("%s", (_name, [a, b], selection, head) => {
    const result = analyzeSound(sound, { start: a / rate, end: b / rate, bins: 0, threshold: 0.9999 });
    const lines = measurementSummary(result, selection).split("\n");
    expect(lines.slice(0, 5)).toEqual(head);
    expect(lines.slice(5)).toEqual([
      "",
      "Near-full-scale peaks may already be saturated. Lowering their level cannot recover lost detail. RMS is a sample measurement, not LUFS.",
    ]);
  });
});
