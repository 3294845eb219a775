/** Builders for hand-made RIFF files, hostile ones included. */

export interface Chunk {
  id: string;
  body: Uint8Array | number[];
  /** Declared size; the body's length when absent. */
  size?: number;
  /** Writes the pad byte after an odd-sized body (default true). */
  pad?: boolean;
}

export function riff(chunks: Chunk[], riffSize?: number): Uint8Array {
  const parts: number[] = [];
  const ascii = (s: string) => {
    for (const ch of s) parts.push(ch.charCodeAt(0));
  };
  const u32 = (v: number) => parts.push(v & 255, (v >>> 8) & 255, (v >>> 16) & 255, (v >>> 24) & 255);
  ascii("RIFF");
  u32(0);
  ascii("WAVE");
  for (const c of chunks) {
    ascii(c.id);
    u32(c.size ?? c.body.length);
    for (const b of c.body) parts.push(b);
    if (c.body.length % 2 === 1 && c.pad !== false) parts.push(0);
  }
  const bytes = Uint8Array.from(parts);
  new DataView(bytes.buffer).setUint32(4, riffSize ?? bytes.length - 8, true);
  return bytes;
}

export interface Fmt {
  code: number;
  channels: number;
  rate: number;
  bits: number;
  blockAlign?: number;
  /** Extensible: the first two bytes of the sub-format identifier. */
  subCode?: number;
}

export function fmt(f: Fmt): number[] {
  const blockAlign = f.blockAlign ?? (f.bits / 8) * f.channels;
  const b = new Uint8Array(f.subCode === undefined ? 16 : 40);
  const v = new DataView(b.buffer);
  v.setUint16(0, f.subCode === undefined ? f.code : 0xfffe, true);
  v.setUint16(2, f.channels, true);
  v.setUint32(4, f.rate, true);
  v.setUint32(8, f.rate * blockAlign, true);
  v.setUint16(12, blockAlign, true);
  v.setUint16(14, f.bits, true);
  if (f.subCode !== undefined) {
    v.setUint16(16, 22, true);
    v.setUint16(18, f.bits, true);
    v.setUint32(20, 0, true);
    v.setUint16(24, f.subCode, true);
    // the rest of the usual sub-format identifier
    b.set([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71], 26);
  }
  return Array.from(b);
}

export const le16 = (...values: number[]) => {
  const out: number[] = [];
  for (const v of values) out.push(v & 255, (v >> 8) & 255);
  return out;
};

/** Rewrites the first plain format chunk of a file as an extensible one. */
export function toExtensible(bytes: Uint8Array): Uint8Array {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const chunks: Chunk[] = [];
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = String.fromCharCode(...bytes.subarray(at, at + 4));
    const size = view.getUint32(at + 4, true);
    let body: Uint8Array | number[] = bytes.slice(at + 8, at + 8 + size);
    if (id === "fmt ") {
      const b = body as Uint8Array;
      const bv = new DataView(b.buffer, b.byteOffset);
      body = fmt({
        code: bv.getUint16(0, true),
        channels: bv.getUint16(2, true),
        rate: bv.getUint32(4, true),
        blockAlign: bv.getUint16(12, true),
        bits: bv.getUint16(14, true),
        subCode: bv.getUint16(0, true),
      });
    }
    chunks.push({ id, body });
    at += 8 + size + (size & 1);
  }
  return riff(chunks);
}
