/*
 * Computes window and dialog geometry. fit_to_area clamps a wanted size between a minimum and the
 * free area less FRAME_ALLOWANCE. place_dialog takes that size, centres it on the owner and clamps
 * the position into the area. work_area supplies the area from GDK.
 */
#include "shell/window_size.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace ovra::shell {

Size fit_to_area(Size wanted, Size minimum, Size area) {
  if (area.width <= 0 || area.height <= 0) return wanted;
  // For example, a wanted 1400x900 with an 800x600 minimum in a 1366x768 area gives 1334x704; the
  // minimum wins even where the room is smaller.
  const auto fit = [](int want, int least, int room) { return std::max(least, std::min(want, room)); };
  return {fit(wanted.width, minimum.width, area.width - FRAME_ALLOWANCE.width),
          fit(wanted.height, minimum.height, area.height - FRAME_ALLOWANCE.height)};
}

Area place_dialog(Size wanted, Size minimum, Area owner, Area area) {
  const Size size = fit_to_area(wanted, minimum, {area.width, area.height});
  Area placed{owner.x + (owner.width - size.width) / 2, owner.y + (owner.height - size.height) / 2, size.width,
              size.height};
  if (area.width <= 0 || area.height <= 0) return placed;
  // Half the frame's allowance on each side; a dialog larger than the area
  // (its minimum) keeps its top left corner in view.
  const auto keep = [](int at, int length, int start, int room, int allowance) {
    const int first = start + allowance / 2;
    const int last = start + room - length - allowance / 2;
    // When the dialog is longer than the room less the allowance, last falls below first and the
    // max keeps first, so the top or left edge stays in view.
    return std::max(first, std::min(at, last));
  };
  placed.x = keep(placed.x, size.width, area.x, area.width, FRAME_ALLOWANCE.width);
  placed.y = keep(placed.y, size.height, area.y, area.height, FRAME_ALLOWANCE.height);
  return placed;
}

Area work_area(GtkWindow* window) {
  GdkDisplay* display = window != nullptr ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = nullptr;
  if (window != nullptr) {
    // gtk_widget_get_window is null until the window is realized, so a window not yet shown takes
    // the fallbacks below.
    if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window)); shown != nullptr)
      monitor = gdk_display_get_monitor_at_window(display, shown);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

}  // namespace ovra::shell
