import { describe, expect, it } from "vitest";
import { tooltipPosition } from "./tooltip";

describe("tooltip placement", () => {
  const tip = { width: 120, height: 20 };
  it.each([
    // centred below the control
    { control: { left: 400, right: 440, top: 30, bottom: 60 }, at: { left: 360, top: 66 } },
    // at the right edge it moves left to stay 4 px inside
    { control: { left: 1060, right: 1096, top: 30, bottom: 60 }, at: { left: 976, top: 66 } },
    // at the left edge it moves right
    { control: { left: 0, right: 30, top: 30, bottom: 60 }, at: { left: 4, top: 66 } },
    // no room below: above the control
    { control: { left: 400, right: 440, top: 640, bottom: 670 }, at: { left: 360, top: 614 } },
  ])("control $control.left–$control.right, $control.top–$control.bottom", ({ control, at }) => {
    expect(tooltipPosition(control, tip, 1100, 680)).toEqual(at);
  });
});
