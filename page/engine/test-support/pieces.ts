import { WavPieceDecoder, type DecodedAudio } from "../wav";

/** Decodes `bytes` with a `WavPieceDecoder`, cut into pieces of the given sizes in turn. */
export function decodeInPieces(bytes: Uint8Array, sizes: readonly number[]): DecodedAudio | null {
  const decoder = new WavPieceDecoder(bytes.length);
  for (let at = 0, k = 0; at < bytes.length; k++) {
    const size = sizes[k % sizes.length];
    decoder.push(bytes.subarray(at, at + size));
    at += size;
  }
  return decoder.finish();
}

/** What a decode gave: its samples and depth, or its failure's text. */
export function outcome(decode: () => DecodedAudio | null): unknown {
  try {
    const out = decode();
    return (
      out && {
        rate: out.sound.sampleRate,
        bitDepth: out.bitDepth,
        channels: out.sound.channels.map((c) => Array.from(c)),
      }
    );
  } catch (error) {
    return (error as Error).message;
  }
}
