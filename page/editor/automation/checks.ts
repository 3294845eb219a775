// Argument checks and size limits of the automation commands. Each check
// throws the text the agent sees; nothing has changed when one fails.

import { automationSampleBudget, maxAutomationAudio, maxSoundSamples } from "../../facts";
import { roomFor, type SampleLimit } from "../../engine/budget";
import { base64ToBytes } from "../base64";
import { decodeAudio, type DecodedAudio } from "../audio";
import type { SoundDocument } from "../document";

/** Largest audio input and WAV export, in bytes. */
export const automationByteLimit = maxAutomationAudio;
/** The same limit as agents read it. */
export const automationByteLimitText = `${automationByteLimit / (1024 * 1024)} MiB`;
/** Largest decoded or produced sound, as frames × channels (128 MiB of floats). */
export const automationSampleLimit = maxSoundSamples;
/**
 * The most samples, as frames × channels over every layer of every tab, that
 * the open sounds may hold once an agent has added to them: every tab an agent
 * fills stays in the web process until the user closes it.
 */
export const automationSampleBudgetLimit = automationSampleBudget / Float32Array.BYTES_PER_ELEMENT;
/** The budget as agents read it. */
export const automationSampleBudgetText = `${automationSampleBudget / 2 ** 30} GiB`;
/** Base64 text of `automationByteLimit` bytes. */
export const automationBase64Limit = Math.ceil(automationByteLimit / 3) * 4;

export class AutomationError extends Error {}

export function checkRange(value: unknown, name: string, min: number, max: number, integer = false): number {
  const ok =
    typeof value === "number" &&
    Number.isFinite(value) &&
    value >= min &&
    value <= max &&
    (!integer || Number.isInteger(value));
  if (!ok) throw new AutomationError(`${name} must be ${integer ? "an integer" : "a number"} from ${min} to ${max}`);
  return value as number;
}

/** A number argument as the catalogue bounds it. */
export interface NumberArgument {
  readonly type: string;
  readonly minimum: number;
  readonly maximum: number;
}

/** `checkRange` with the catalogue's bounds of the argument. */
export function checkArgument(value: unknown, name: string, schema: NumberArgument): number {
  return checkRange(value, name, schema.minimum, schema.maximum, schema.type === "integer");
}

export function checkChoice<T>(value: unknown, list: readonly T[], name: string): T {
  if (!list.includes(value as T)) throw new AutomationError(`Invalid ${name}; use ${list.join(", ")}`);
  return value as T;
}

export function checkBoolean(value: unknown, name: string): boolean {
  if (typeof value !== "boolean") throw new AutomationError(`${name} must be boolean`);
  return value;
}

export function checkName(value: unknown): string {
  if (typeof value !== "string" || value.length > 255)
    throw new AutomationError("name must be a string up to 255 characters");
  return value;
}

const sampleCapText = "Automation sounds are limited to 128 MiB of decoded samples";

export function checkSampleCap(frames: number, channels: number): void {
  if (frames * channels > automationSampleLimit) throw new AutomationError(sampleCapText);
}

/** An agent's sound: the automation cap, or the editor's room when that is smaller. */
function automationDecodeLimit(): SampleLimit {
  const room = roomFor("The sound");
  const cap = automationSampleLimit * Float32Array.BYTES_PER_ELEMENT;
  return room.bytes < cap ? room : { bytes: cap, refuse: () => new AutomationError(sampleCapText) };
}

/**
 * Refuses an agent's addition of `growth` samples (frames × channels, less
 * what it replaces) once the open sounds and what their undo keeps would
 * together hold more than the budget. The user's own work is never checked
 * against it.
 */
export function checkSampleBudget(documents: readonly SoundDocument[], growth: number): void {
  let held = 0;
  for (const doc of documents) for (const { sound } of doc.layers) held += sound.length * sound.channelCount;
  for (const budget of new Set(documents.map((doc) => doc.history.budget)))
    held += budget.bytes() / Float32Array.BYTES_PER_ELEMENT;
  if (held + growth > automationSampleBudgetLimit) {
    throw new AutomationError(
      `The open sounds would hold more than ${automationSampleBudgetText} of samples, the limit for automation: ` +
        "ask the user to save and close tabs that are no longer needed, then try again",
    );
  }
}

export async function decodeAutomationAudio(args: Record<string, unknown>): Promise<DecodedAudio> {
  const text = args.base64;
  if (typeof text !== "string" || text.length > automationBase64Limit)
    throw new AutomationError(`Provide base64 audio up to ${automationByteLimitText}`);
  // Held to the cap by what it declares, before it is decoded.
  const decoded = await decodeAudio(base64ToBytes(text), automationDecodeLimit());
  checkSampleCap(decoded.sound.length, decoded.sound.channelCount);
  return decoded;
}
