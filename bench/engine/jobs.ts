// One job of the engine bench, run in its own process so that its peak memory
// can be measured: `node jobs.mjs <job> <in.wav> <out>`. Prints its stage times.
import {
  closeSync,
  fstatSync,
  openSync,
  readFileSync,
  readSync,
  writeFileSync,
  writeSync,
} from "node:fs";
import * as wav from "../../page/engine/wav";

const { decodeWav, encodeWav } = wav;
import { effects } from "../../page/engine/effects";
import { analyzeSound } from "../../page/engine/analysis";
import type { Sound } from "../../page/engine/sound";

const [job, input, output] = process.argv.slice(2);
const stages: string[] = [];
let mark = performance.now();
function stage(name: string): void {
  const now = performance.now();
  stages.push(`${name} ${((now - mark) / 1000).toFixed(3)}`);
  mark = now;
}

function load(): Sound {
  const bytes = readFileSync(input);
  stage("read");
  const { sound } = decodeWav(bytes);
  stage("decode");
  return sound;
}

function save(bytes: Uint8Array): void {
  writeFileSync(output, bytes);
  stage("write");
}

// As the program saves: the file made 4 MiB at a time into one buffer, each
// piece written as it is made. An older engine without the piecewise encoder
// makes the file whole.
function encodeAndSave(sound: Sound, bitDepth: number): void {
  if (!wav.WavEncoder) {
    const bytes = encodeWav(sound, bitDepth);
    stage("encode");
    save(bytes);
    return;
  }
  const encoder = new wav.WavEncoder(sound, bitDepth);
  const piece = new Uint8Array(4 << 20);
  const file = openSync(output, "w");
  for (let at = 0; at < encoder.byteLength; at += piece.byteLength) {
    const part = piece.subarray(
      0,
      Math.min(piece.byteLength, encoder.byteLength - at),
    );
    encoder.copyTo(part, at);
    writeSync(file, part);
  }
  closeSync(file);
  stage("encode and write");
}

switch (job) {
  case "decode": {
    const sound = load();
    if (sound.length === 0) throw new Error("nothing decoded");
    break;
  }
  case "pieces": {
    // The file read in pieces of 8 KiB, decoded as they come.
    const file = openSync(input, "r");
    const decoder = new wav.WavPieceDecoder(fstatSync(file).size);
    const piece = new Uint8Array(8 << 10);
    for (let n; (n = readSync(file, piece)) > 0;)
      decoder.push(piece.subarray(0, n));
    closeSync(file);
    const sound = decoder.finish()?.sound;
    stage("read and decode");
    if (!sound || sound.length === 0) throw new Error("nothing decoded");
    break;
  }
  case "encode16":
  case "encode24": {
    encodeAndSave(load(), job === "encode16" ? 16 : 24);
    break;
  }
  case "normalize": {
    let sound: Sound | null = load();
    const result = sound.process(0, sound.length, (channels) =>
      effects.normalize(channels, { db: -1 }),
    );
    sound = null;
    stage("normalize");
    encodeAndSave(result, 24);
    break;
  }
  case "analysis": {
    const sound = load();
    const result = analyzeSound(sound, { bins: 2000 });
    stage("analyze");
    if (result.waveform?.length !== 2000) throw new Error("no waveform");
    break;
  }
  default:
    throw new Error(`unknown job ${job}`);
}
process.stderr.write(`stages: ${stages.join(", ")}\n`);
