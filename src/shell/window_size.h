#pragma once
// The window's first size: the configured one, made smaller only where the
// screen's free area would not hold it with the window's frame.

namespace ovra::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Room a window manager's frame takes around the window's own area.
inline constexpr Size FRAME_ALLOWANCE{32, 64};

// `wanted` where `area` holds it with the frame; otherwise as much of the
// area as the frame leaves, never below `minimum`. An empty area (no screen
// known) keeps `wanted`.
Size fit_to_area(Size wanted, Size minimum, Size area);

}  // namespace ovra::shell
