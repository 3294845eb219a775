// One job of the engine bench, run in its own process so that its peak memory
// can be measured: `node jobs.mjs <job> <in.wav> <out>`. Prints its stage times.
import {
  closeSync,
  fstatSync,
  openSync,
  readFileSync,
  readSync,
  writeFileSync,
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

switch (job) {
  case "decode": {
    const sound = load();
    if (sound.length === 0) throw new Error("nothing decoded");
    break;
  }
  case "pieces": {
    // The file read in pieces of 8 KiB, the size most pieces have when they
    // come from the program's transfer channel, decoded as they come.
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
    let sound: Sound | null = load();
    const bytes = encodeWav(sound, job === "encode16" ? 16 : 24);
    sound = null;
    stage("encode");
    save(bytes);
    break;
  }
  case "normalize": {
    let sound: Sound | null = load();
    let result: Sound | null = sound.process(0, sound.length, (channels) =>
      effects.normalize(channels, { db: -1 }),
    );
    sound = null;
    stage("normalize");
    const bytes = encodeWav(result, 24);
    result = null;
    stage("encode");
    save(bytes);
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
