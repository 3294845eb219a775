// FLAC frames depend on nothing before them, so a long file can go to the
// web view's decoder in pieces that decode side by side: each piece is the
// stream's header followed by a run of whole frames.

export interface FlacLayout {
  sampleRate: number;
  channels: number;
  /** Frames of sound the header declares; 0 when unknown. */
  totalFrames: number;
  /** Where the first audio frame begins. */
  framesAt: number;
  /** The header each piece starts with: the marker and the stream information alone, totals cleared. */
  header: Uint8Array;
}

function crc8(bytes: Uint8Array, from: number, to: number): number {
  let crc = 0;
  for (let i = from; i < to; i++) {
    crc ^= bytes[i];
    for (let k = 0; k < 8; k++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

/** The stream information of a FLAC file, or null when the bytes are no FLAC stream this can cut. */
export function flacLayout(bytes: Uint8Array): FlacLayout | null {
  if (bytes.length < 42 || bytes[0] !== 0x66 || bytes[1] !== 0x4c || bytes[2] !== 0x61 || bytes[3] !== 0x43)
    return null;
  let at = 4;
  let info = -1;
  for (let last = false; !last;) {
    if (at + 4 > bytes.length) return null;
    last = (bytes[at] & 0x80) !== 0;
    const type = bytes[at] & 0x7f;
    const length = (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    if (type === 0 && length === 34 && info < 0) info = at;
    at += 4 + length;
  }
  if (info < 0 || at >= bytes.length) return null;
  const s = info + 4;
  const sampleRate = (bytes[s + 10] << 12) | (bytes[s + 11] << 4) | (bytes[s + 12] >> 4);
  const channels = ((bytes[s + 12] >> 1) & 7) + 1;
  const totalFrames =
    (bytes[s + 13] & 15) * 2 ** 32 +
    ((bytes[s + 14] << 24) >>> 0) +
    ((bytes[s + 15] << 16) | (bytes[s + 16] << 8) | bytes[s + 17]);
  const header = new Uint8Array(4 + 4 + 34);
  header.set(bytes.subarray(0, 4));
  header.set(bytes.subarray(info, info + 38), 4);
  header[4] = 0x80; // the last (only) metadata block
  header[8 + 13] &= 0xf0; // total and signature unknown: each piece holds only part
  header.fill(0, 8 + 14);
  return { sampleRate, channels, totalFrames, framesAt: at, header };
}

/** The end of a valid frame header at `i` (its checksum included), or -1. */
function frameHeaderEnd(bytes: Uint8Array, i: number): number {
  if (i + 16 > bytes.length || bytes[i] !== 0xff || (bytes[i + 1] & 0xfe) !== 0xf8) return -1;
  const blockCode = bytes[i + 2] >> 4;
  const rateCode = bytes[i + 2] & 15;
  const channelCode = bytes[i + 3] >> 4;
  const sizeCode = (bytes[i + 3] >> 1) & 7;
  if (blockCode === 0 || rateCode === 15 || channelCode > 10 || sizeCode === 3 || bytes[i + 3] & 1) return -1;
  let j = i + 4;
  const lead = bytes[j];
  let extra: number;
  if (lead < 0x80) extra = 0;
  else if ((lead & 0xe0) === 0xc0) extra = 1;
  else if ((lead & 0xf0) === 0xe0) extra = 2;
  else if ((lead & 0xf8) === 0xf0) extra = 3;
  else if ((lead & 0xfc) === 0xf8) extra = 4;
  else if ((lead & 0xfe) === 0xfc) extra = 5;
  else if (lead === 0xfe) extra = 6;
  else return -1;
  for (let k = 1; k <= extra; k++) if ((bytes[j + k] & 0xc0) !== 0x80) return -1;
  j += 1 + extra;
  if (blockCode === 6) j += 1;
  else if (blockCode === 7) j += 2;
  if (rateCode === 12) j += 1;
  else if (rateCode === 13 || rateCode === 14) j += 2;
  return crc8(bytes, i, j) === bytes[j] ? j + 1 : -1;
}

/**
 * The file cut into `count` pieces at frame headers (fewer when the file has
 * no header near a cut), each a FLAC stream of its own. A cut that lands on
 * bytes that only look like a header shows as a wrong total once decoded.
 */
export function flacPieces(bytes: Uint8Array, layout: FlacLayout, count: number): Uint8Array[] {
  const cuts = [layout.framesAt];
  const span = bytes.length - layout.framesAt;
  for (let k = 1; k < count; k++) {
    let i = Math.max(cuts[cuts.length - 1] + 1, layout.framesAt + Math.floor((span * k) / count));
    const limit = Math.min(bytes.length, i + (1 << 20));
    while (i < limit && frameHeaderEnd(bytes, i) < 0) i++;
    if (i < limit) cuts.push(i);
  }
  cuts.push(bytes.length);
  const pieces: Uint8Array[] = [];
  for (let k = 0; k + 1 < cuts.length; k++) {
    const piece = new Uint8Array(layout.header.length + cuts[k + 1] - cuts[k]);
    piece.set(layout.header);
    piece.set(bytes.subarray(cuts[k], cuts[k + 1]), layout.header.length);
    pieces.push(piece);
  }
  return pieces;
}
