// The effects, one entry each: the window's actions, the agents' effect
// command and the checks of the tool catalogue and the agent guide all come
// from here; the samples each changes are in effects.ts. This module imports
// nothing, so that page/gen-tools.mjs can read it before anything is built.

/** The bounds of a level in dBFS; without a default the caller must give one. */
export interface EffectLevel {
  minimum: number;
  maximum: number;
  default?: number;
}

export interface EffectEntry {
  /** The engine's name, which agents use too. */
  name: string;
  /** The editor's action. */
  action: string;
  /** The undo step's label. */
  label: string;
  /** The status while long work runs. */
  progress: string;
  /** The `db` option, for an effect that takes one. */
  db?: EffectLevel;
  /** The window applies it to a selection only; agents to the whole sound as well. */
  selectionOnly?: boolean;
}

const table = [
  {
    name: "amplify",
    action: "amplify",
    label: "Amplify",
    progress: "Amplifying\u2026",
    db: { minimum: -60, maximum: 60 },
  },
  // A target above full scale would clip.
  {
    name: "normalize",
    action: "normalize",
    label: "Normalize",
    progress: "Normalizing\u2026",
    db: { minimum: -60, maximum: 0, default: -1 },
  },
  { name: "fadeIn", action: "fade-in", label: "Fade in", progress: "Fading in\u2026" },
  { name: "fadeOut", action: "fade-out", label: "Fade out", progress: "Fading out\u2026" },
  { name: "reverse", action: "reverse", label: "Reverse", progress: "Reversing\u2026" },
  { name: "silence", action: "silence-selection", label: "Silence", progress: "Silencing\u2026", selectionOnly: true },
] as const satisfies readonly EffectEntry[];

export type EffectName = (typeof table)[number]["name"];
export type EffectAction = (typeof table)[number]["action"];

export const effectTable: readonly (EffectEntry & { name: EffectName; action: EffectAction })[] = table;

export const effectNames: readonly EffectName[] = effectTable.map((entry) => entry.name);

export function effectEntry(name: EffectName): EffectEntry {
  return effectTable.find((entry) => entry.name === name) as EffectEntry;
}
