/*
 * Gives a GTK window its look from data in memory: PNG bytes become its icons, a CSS colour text
 * its background, and the process-wide settings ask for the theme's dark variant. The functions
 * share no state.
 */
#include "shell/window_look.h"

namespace ovra::shell {

std::optional<GdkRGBA> parse_colour(const std::string& css) {
  GdkRGBA colour{};
  if (!gdk_rgba_parse(&colour, css.c_str())) return std::nullopt;
  return colour;
}

void set_window_icons(GtkWindow* window, const std::vector<std::string_view>& pngs) {
  g_autolist(GdkPixbuf) icons = nullptr;
  for (auto png : pngs) {
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns its pixbuf and is freed at the end of each pass, so the list takes its own
      // reference, which g_autolist drops on return.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
  }
  // With no image decoded, the window keeps whatever icons it had.
  if (icons != nullptr) gtk_window_set_icon_list(window, icons);
}

void prefer_dark_theme() {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

void paint_window_background(GtkWindow* window, const std::string& css) {
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  g_autofree gchar* rule = g_strdup_printf("window { background-color: %s; }", css.c_str());
  // A colour text that leaves the rule unreadable adds no provider, so the background stays as the
  // theme paints it.
  if (gtk_css_provider_load_from_data(provider, rule, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace ovra::shell
