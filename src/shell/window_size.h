#pragma once
// Sizes and places that fit the screen: the window's first size, and a file
// dialog's size and place, each made smaller only where the screen's free
// area would not hold it with a window manager's frame.

typedef struct _GtkWindow GtkWindow;

namespace ovra::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Area&) const = default;
};

// Room a window manager's frame takes around the window's own area.
inline constexpr Size FRAME_ALLOWANCE{32, 64};

// `wanted` where `area` holds it with the frame; otherwise as much of the
// area as the frame leaves, never below `minimum`. An empty area (no screen
// known) keeps `wanted`.
Size fit_to_area(Size wanted, Size minimum, Size area);

// A dialog fitted to `area` as `fit_to_area` fits a window, centred on its
// owner and moved only as far as keeps it, with its frame, inside the area.
// An empty area keeps `wanted` centred on the owner.
Area place_dialog(Size wanted, Size minimum, Area owner, Area area);

// The free area (panels and docks left out) of the monitor `window` is on;
// of the primary or first monitor while the window is not on one yet, or
// when `window` is null. Empty when no screen is known.
Area work_area(GtkWindow* window);

}  // namespace ovra::shell
