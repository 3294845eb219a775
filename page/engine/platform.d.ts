// The engine runs in the page and in Node tests alike, so it is checked
// against the language alone plus the two text codecs both hosts provide.
declare class TextEncoder {
  encode(input?: string): Uint8Array;
}
declare class TextDecoder {
  constructor(label?: string, options?: { fatal?: boolean; ignoreBOM?: boolean });
  decode(input?: Uint8Array): string;
}
