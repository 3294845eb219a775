import { Sound, maxChannels } from "./sound";
import type { Layer } from "./mix";
import type { WavBitDepth } from "./wav";
import { littleEndianHost } from "./numbers";
import { maxLayers, projectHeaderLimit, projectMagic as magicText, projectSizeLimit } from "../facts";

export const projectMagic: Uint8Array = new TextEncoder().encode(magicText);
/** The magic, then the header's length as 32 bits. */
export const projectPreamble = projectMagic.length + 4;
export { maxLayers, projectHeaderLimit, projectSizeLimit };
const projectFrameLimit = projectSizeLimit / 4;
export const projectDamaged = "This Ovra Sound project is damaged or uses an unsupported version.";

export interface ProjectLayerEntry {
  name: string;
  enabled: boolean;
  sampleRate: number;
  channelCount: number;
  frames: number;
}

export interface ProjectHeader {
  layers: ProjectLayerEntry[];
  activeIndex: number;
  bitDepth: WavBitDepth;
}

export interface ProjectContents {
  layers: Layer[];
  activeIndex: number;
  bitDepth: WavBitDepth;
}

export interface ProjectDocument {
  layers: readonly Layer[];
  activeIndex: number;
  bitDepth: number;
}

export function encodeProject(project: ProjectDocument): Uint8Array {
  const header = {
    layers: project.layers.map((layer) => ({
      name: layer.name,
      enabled: layer.enabled,
      sampleRate: layer.sound.sampleRate,
      channelCount: layer.sound.channelCount,
      frames: layer.sound.length,
    })),
    activeIndex: project.activeIndex,
    bitDepth: project.bitDepth,
  };
  const text = new TextEncoder().encode(JSON.stringify(header));
  const n = text.length;
  const pad = (4 - (n % 4)) % 4;
  let total = projectPreamble + n + pad;
  for (const layer of project.layers) total += layer.sound.length * layer.sound.channelCount * 4;
  if (n > projectHeaderLimit || total > projectSizeLimit) throw new Error("The Ovra Sound project is too large.");

  const bytes = new Uint8Array(total);
  bytes.set(projectMagic, 0);
  new DataView(bytes.buffer).setUint32(8, n, true);
  bytes.set(text, projectPreamble);
  let at = projectPreamble + n + pad;
  for (const { sound } of project.layers) {
    for (let c = 0; c < sound.channelCount; c++) {
      sound.forEachBlock(c, 0, sound.length, (block, from, to) => {
        writeFloats(bytes, at, block.subarray(from, to));
        at += (to - from) * 4;
      });
    }
  }
  return bytes;
}

function writeFloats(bytes: Uint8Array, at: number, channel: Float32Array): void {
  if (littleEndianHost) {
    bytes.set(new Uint8Array(channel.buffer, channel.byteOffset, channel.byteLength), at);
  } else {
    const view = new DataView(bytes.buffer, bytes.byteOffset);
    for (let i = 0; i < channel.length; i++) view.setFloat32(at + i * 4, channel[i], true);
  }
}

function readFloats(bytes: Uint8Array, at: number, frames: number): Float32Array {
  const start = bytes.byteOffset + at;
  if (littleEndianHost && start % 4 === 0) return new Float32Array(bytes.buffer, start, frames).slice();
  const out = new Float32Array(frames);
  if (littleEndianHost) {
    new Uint8Array(out.buffer).set(bytes.subarray(at, at + frames * 4));
  } else {
    const view = new DataView(bytes.buffer, bytes.byteOffset);
    for (let i = 0; i < frames; i++) out[i] = view.getFloat32(at + i * 4, true);
  }
  return out;
}

function isWhole(value: unknown, min: number, max: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

function damaged(): Error {
  return new Error(projectDamaged);
}

export function decodeProject(bytes: Uint8Array): ProjectContents {
  const size = bytes.length;
  if (size < projectPreamble || size > projectSizeLimit) throw damaged();
  for (let i = 0; i < projectMagic.length; i++) if (bytes[i] !== projectMagic[i]) throw damaged();
  const n = new DataView(bytes.buffer, bytes.byteOffset, size).getUint32(8, true);
  const dataStart = projectPreamble + Math.ceil(n / 4) * 4;
  if (n === 0 || n > projectHeaderLimit || dataStart > size) throw damaged();

  let header: unknown;
  try {
    header = JSON.parse(new TextDecoder("utf-8").decode(bytes.subarray(projectPreamble, projectPreamble + n)));
  } catch {
    throw damaged();
  }
  const fields: Record<string, unknown> =
    typeof header === "object" && header !== null && !Array.isArray(header) ? (header as Record<string, unknown>) : {};
  const { layers, activeIndex, bitDepth } = fields;
  if (!Array.isArray(layers) || layers.length > maxLayers) throw damaged();
  if (!isWhole(activeIndex, 0, layers.length - 1)) throw damaged();
  if (bitDepth !== 16 && bitDepth !== 24 && bitDepth !== 32) throw damaged();

  const entries: ProjectLayerEntry[] = [];
  let sampleBytes = 0;
  for (const entry of layers as unknown[]) {
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) throw damaged();
    const { name, enabled, sampleRate, channelCount, frames } = entry as Record<string, unknown>;
    if (typeof name !== "string" || typeof enabled !== "boolean") throw damaged();
    if (!isWhole(sampleRate, 1, 0xffffffff) || !isWhole(channelCount, 1, maxChannels)) throw damaged();
    if (!isWhole(frames, 0, projectFrameLimit)) throw damaged();
    sampleBytes += frames * channelCount * 4;
    entries.push({ name, enabled, sampleRate, channelCount, frames });
  }
  if (dataStart + sampleBytes !== size) throw damaged();

  let at = dataStart;
  const decoded: Layer[] = entries.map((entry) => {
    const channels: Float32Array[] = [];
    for (let c = 0; c < entry.channelCount; c++) {
      channels.push(readFloats(bytes, at, entry.frames));
      at += entry.frames * 4;
    }
    return { name: entry.name, enabled: entry.enabled, sound: new Sound(entry.sampleRate, channels) };
  });
  return { layers: decoded, activeIndex, bitDepth };
}
