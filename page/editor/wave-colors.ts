// The wave's colours, as the page's style sheet gives them.

import { waveColorKeys, type WaveColors } from "./paint";

/**
 * The wave's colours from the page's style, or null while the style sheet
 * has not applied yet: the editor's script may run before it has loaded.
 */
function readColors(): WaveColors | null {
  const style =
    typeof getComputedStyle === "function" && typeof document !== "undefined"
      ? getComputedStyle(document.documentElement)
      : null;
  const colors = {} as WaveColors;
  for (const key of waveColorKeys) {
    const value = style?.getPropertyValue(`--wf-${key}`).trim();
    if (!value) return null;
    colors[key] = value;
  }
  return colors;
}

const unstyledColors = Object.fromEntries(waveColorKeys.map((key) => [key, "#888"])) as WaveColors;

/** The colours once styled; read again at each call until the style sheet has applied. */
export class StyleColors {
  private styled: WaveColors | null = null;

  get(): WaveColors {
    if (!this.styled) this.styled = readColors();
    return this.styled ?? unstyledColors;
  }
}
