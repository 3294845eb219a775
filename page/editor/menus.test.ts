import { describe, expect, it } from "vitest";
import { isMacPlatform, macShortcutText } from "./menus";
import { recentPanelLimits, recentPanelPosition } from "./recent-menu";

describe("Mac shortcut labels", () => {
  it.each([
    ["Ctrl+Shift+S", true, "\u21e7\u2318S"],
    ["Undo (Ctrl+Z)", true, "Undo (\u2318Z)"],
    ["Ctrl+Shift+Z or Ctrl+Y", true, "\u21e7\u2318Z or \u2318Y"],
    ["Ctrl++", true, "\u2318+"],
    ["Del", true, "Del"],
    ["Ctrl+Shift+S", false, "Ctrl+Shift+S"],
  ])("%s on a Mac %s", (text, mac, shown) => {
    expect(macShortcutText(text, mac)).toBe(shown);
  });

  it.each([
    ["MacIntel", true],
    ["Macintosh", true],
    ["Linux x86_64", false],
    ["iPhone", false],
    ["", false],
  ])("platform %s is a Mac: %s", (platform, mac) => {
    expect(isMacPlatform(platform)).toBe(mac);
  });
});

describe("Recent panel placement", () => {
  const trigger = (left: number, right: number, top = 100) => ({ left, right, top });
  it.each([
    // room right 1100-300-12 = 788: opens right, widths capped at 560/720
    { t: trigger(100, 300), w: 1100, h: 680, limits: { toLeft: false, minWidth: 560, maxWidth: 720, maxHeight: 656 } },
    // room right 1100-800-12 = 288 < 360 and room left 588 is larger: opens left
    { t: trigger(600, 800), w: 1100, h: 680, limits: { toLeft: true, minWidth: 560, maxWidth: 588, maxHeight: 656 } },
    // little room on both sides, the right has more: stays right with what it has
    { t: trigger(100, 300), w: 500, h: 680, limits: { toLeft: false, minWidth: 188, maxWidth: 188, maxHeight: 656 } },
    // no room at all (the left is less negative): widths never go negative, nor the height
    { t: trigger(5, 300), w: 250, h: 10, limits: { toLeft: true, minWidth: 0, maxWidth: 0, maxHeight: 0 } },
  ])("trigger $t.left–$t.right in $w × $h", ({ t, w, h, limits }) => {
    expect(recentPanelLimits(t, w, h)).toEqual(limits);
  });

  it.each([
    // to the right, one pixel over the drop-down; top 4 px above the trigger
    { t: trigger(100, 300, 100), toLeft: false, size: { width: 560, height: 200 }, h: 680, at: { left: 299, top: 96 } },
    { t: trigger(600, 800, 100), toLeft: true, size: { width: 560, height: 200 }, h: 680, at: { left: 41, top: 96 } },
    // a short window moves the panel up so its bottom stays 12 px inside
    {
      t: trigger(100, 300, 400),
      toLeft: false,
      size: { width: 560, height: 300 },
      h: 600,
      at: { left: 299, top: 288 },
    },
    // but its top never goes above 12 px
    { t: trigger(100, 300, 400), toLeft: false, size: { width: 560, height: 900 }, h: 600, at: { left: 299, top: 12 } },
  ])("panel $size.width × $size.height at trigger top $t.top", ({ t, toLeft, size, h, at }) => {
    expect(recentPanelPosition(t, toLeft, size, h)).toEqual(at);
  });
});
