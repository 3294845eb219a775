#pragma once
// How the main window looks before and around the page: its icons, the
// background colour shown until the page paints, and the theme's variant.
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::shell {

// The colour of a CSS colour text; none when GDK cannot read it.
std::optional<GdkRGBA> parse_colour(const std::string& css);

// The window's icons from PNG images of any sizes; images that do not decode
// are left out.
void set_window_icons(GtkWindow* window, const std::vector<std::string_view>& pngs);

// Asks GTK for the dark variant of the theme for everything this process
// draws, where the theme has one.
void prefer_dark_theme();

// Paints the window's own background in `css`, a colour GDK reads.
void paint_window_background(GtkWindow* window, const std::string& css);

}  // namespace ovra::shell
