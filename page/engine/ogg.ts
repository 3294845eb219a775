// What an Ogg file's pages declare without decoding it: the rate and channels
// of its first stream, from its identification header, and its length, from
// the granule position of its last page.

export interface OggLayout {
  sampleRate: number;
  channels: number;
  /** Seconds the last page's granule position reaches; 0 when it says nothing. */
  seconds: number;
}

const capture = [0x4f, 0x67, 0x67, 0x53]; // "OggS"

function pageAt(bytes: Uint8Array, at: number): boolean {
  return at + 27 <= bytes.length && capture.every((b, i) => bytes[at + i] === b) && bytes[at + 4] === 0;
}

function ascii(bytes: Uint8Array, at: number, text: string): boolean {
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
}

/** Whether the bytes begin as an Ogg file does. */
export function startsAsOgg(bytes: Uint8Array): boolean {
  return bytes.length >= 4 && capture.every((b, i) => bytes[i] === b);
}

/**
 * Where an Ogg file's first page ends, from the start of the file: "damaged"
 * when that page is not followed by another page or the end (see oggLayout),
 * null while `whole` is false and too little of the file is there to tell.
 */
export function firstPageEnd(bytes: Uint8Array, whole: boolean): number | "damaged" | null {
  const tooShort = whole ? "damaged" : null;
  if (bytes.length < 27) return tooShort;
  if (!pageAt(bytes, 0)) return "damaged";
  const segments = bytes[26];
  let end = 27 + segments;
  if (end > bytes.length) return tooShort;
  for (let i = 0; i < segments; i++) end += bytes[27 + i];
  if (end > bytes.length) return tooShort;
  if (end === bytes.length) return whole ? end : null;
  if (pageAt(bytes, end)) return end;
  return whole || end + 27 <= bytes.length ? "damaged" : null;
}

/**
 * The layout of an Ogg file, null when it does not begin with a page, and
 * "damaged" when its first page is not followed by another page or the end:
 * no decoder reads such a file, and the web view's spends gigabytes finding
 * that out. The stream's codec is known only for Vorbis and Opus; for any
 * other the layout has no rate (0).
 */
export function oggLayout(bytes: Uint8Array): OggLayout | "damaged" | null {
  if (!startsAsOgg(bytes)) return null;
  const end = firstPageEnd(bytes, true);
  if (typeof end !== "number") return "damaged";
  const packet = 27 + bytes[26];
  let sampleRate = 0;
  let channels = 0;
  if (ascii(bytes, packet, "\x01vorbis") && end - packet >= 16) {
    channels = bytes[packet + 11];
    sampleRate = new DataView(bytes.buffer, bytes.byteOffset).getUint32(packet + 12, true);
  } else if (ascii(bytes, packet, "OpusHead") && end - packet >= 19) {
    channels = bytes[packet + 9];
    sampleRate = 48000; // Opus counts its granules at 48 kHz, whatever rate it was made at
  }
  let seconds = 0;
  for (let at = bytes.length - 27; at >= Math.max(end, bytes.length - 65536 - 27); at--) {
    if (!pageAt(bytes, at)) continue;
    const view = new DataView(bytes.buffer, bytes.byteOffset + at + 6, 8);
    const granule = view.getUint32(4, true) * 2 ** 32 + view.getUint32(0, true);
    if (sampleRate > 0 && granule < 2 ** 53) seconds = granule / sampleRate;
    break;
  }
  return { sampleRate, channels, seconds };
}
