// The one budget for the bytes of samples the editor holds. The desktop
// program works it out from the machine's memory (and its memory group's
// limit) at start-up; a browser gives no such figure, so it gets a fixed one.
// Every way a sound enters is held to the room the budget leaves beside what
// the open sounds hold, and checked against what a file declares before it is
// decoded.

/** Bytes of samples a browser's page is trusted with. */
export const browserSampleBudget = 2 ** 31;

let budget = browserSampleBudget;
let held: () => number = () => 0;

/** Bytes of samples the editor can hold in all. */
export function sampleBudgetBytes(): number {
  return budget;
}

export function setSampleBudgetBytes(bytes: number): void {
  if (Number.isSafeInteger(bytes) && bytes >= 0) budget = bytes;
}

/** How the open sounds' samples are counted; the editor sets it once. */
export function countHeldSamples(count: () => number): void {
  held = count;
}

/** Bytes of samples a sound may still bring in. */
export function sampleRoomBytes(): number {
  return Math.max(0, budget - held());
}

/** "9.6 GB", "310.2 MB", "12 KB", "512 bytes": the program's own spelling of sizes. */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(0)} KB`;
  return `${bytes} bytes`;
}

/** A sound refused for its size; its text names the file and both sizes. */
export class TooLargeError extends Error {}

/** The one text of every refusal by size: what would not fit, what it would hold, and what is left. */
export function tooLargeText(name: string, wouldHold: number, room: number, action = "open"): string {
  const beside = room < budget ? " more beside the open sounds" : "";
  return `${name} is too large to ${action}: it would hold ${sizeText(wouldHold)} of samples, and this editor can hold ${sizeText(room)}${beside}.`;
}

/** The most bytes of samples a decode may produce, and the failure once it would produce more. */
export interface SampleLimit {
  readonly bytes: number;
  refuse(sampleBytes: number): Error;
}

/** The room left now, for the sound named `name`. */
export function roomFor(name: string): SampleLimit {
  const bytes = sampleRoomBytes();
  return { bytes, refuse: (sampleBytes) => new TooLargeError(tooLargeText(name, sampleBytes, bytes)) };
}

const refusals = new WeakSet<object>();

/** Throws the limit's failure when `sampleBytes` do not fit it. */
export function checkSampleLimit(limit: SampleLimit, sampleBytes: number): void {
  if (sampleBytes <= limit.bytes) return;
  const error = limit.refuse(sampleBytes);
  refusals.add(error);
  throw error;
}

/** Whether `error` is a limit's refusal, which no decoder's fallback may hide. */
export function isRefusal(error: unknown): boolean {
  return typeof error === "object" && error !== null && refusals.has(error);
}
