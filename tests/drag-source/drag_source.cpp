// A drag source for the drop tests: another X client holding the files named
// on its command line. A button press on its window starts a drag that
// offers them as a `text/uri-list`, as a file manager does; when the drag
// ends it prints DROPPED, or FAILED and GTK's reason, and exits.
//
//   ovra-drag-source FILE...
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

namespace {

struct Source {
  std::vector<gchar*> uris;  // null-terminated
  int exit_code = 1;
};

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* source = static_cast<Source*>(user);
  gtk_selection_data_set_uris(data, source->uris.data());
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  std::printf("FAILED %d\n", static_cast<int>(result));
  std::fflush(stdout);
  return TRUE;  // no animation of the icon flying back
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer user) {
  auto* source = static_cast<Source*>(user);
  if (gdk_drag_drop_succeeded(context)) {
    std::printf("DROPPED\n");
    std::fflush(stdout);
    source->exit_code = 0;
  }
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: ovra-drag-source FILE...\n");
    return 2;
  }
  Source source;
  for (int i = 1; i < argc; ++i) {
    g_autofree gchar* path = g_canonicalize_filename(argv[i], nullptr);
    gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
    if (uri == nullptr) {
      std::fprintf(stderr, "ovra-drag-source: no URI for %s\n", argv[i]);
      return 2;
    }
    source.uris.push_back(uri);
  }
  source.uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 100);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), &source);
  g_signal_connect(area, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(on_end), &source);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  for (gchar* uri : source.uris) g_free(uri);
  return source.exit_code;
}
