#include "shell/file_drop.h"

#include <stdlib.h>

namespace ovra::shell {
namespace {

struct FileDrop {
  DroppedFiles on_drop;
  WebKitWebView* view = nullptr;
  guint drop_signal = 0;
  gulong drop_hook = 0;
  // The URI list of the drag over the view now; WebKit asks for the drag's
  // data when it enters, long before the drop.
  GdkDragContext* context = nullptr;
  std::vector<std::string> paths;
};

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer user) {
  auto* drop = static_cast<FileDrop*>(user);
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  drop->context = nullptr;
  drop->paths.clear();
  // A drag the page started itself: its list is whatever the page wrote, and
  // naming those files would hand the page any file it names.
  if (gtk_drag_get_source_widget(context) != nullptr) return;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
  drop->context = context;
  drop->paths = uris == nullptr ? std::vector<std::string>{} : local_files(uris);
}

// WebKit's own drop handler ends the signal's emission, so the drop is seen
// by a hook, which runs before any handler.
gboolean on_drop_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer user) {
  auto* drop = static_cast<FileDrop*>(user);
  if (count < 2 || g_value_get_object(&values[0]) != drop->view) return TRUE;
  auto* context = static_cast<GdkDragContext*>(g_value_get_object(&values[1]));
  if (context != drop->context || gtk_drag_get_source_widget(context) != nullptr) return TRUE;
  std::vector<std::string> paths = std::move(drop->paths);
  drop->context = nullptr;
  drop->paths.clear();
  if (!paths.empty()) drop->on_drop(std::move(paths));
  return TRUE;
}

void on_view_gone(gpointer user, GObject*) {
  auto* drop = static_cast<FileDrop*>(user);
  g_signal_remove_emission_hook(drop->drop_signal, drop->drop_hook);
  delete drop;
}

}  // namespace

std::vector<std::string> local_files(const char* const* uris) {
  std::vector<std::string> paths;
  for (; *uris != nullptr; ++uris) {
    g_autofree gchar* host = nullptr;
    g_autofree gchar* path = g_filename_from_uri(*uris, &host, nullptr);
    // A file URI naming another machine is no file of ours.
    if (path == nullptr || (host != nullptr && g_strcmp0(host, "localhost") != 0)) continue;
    g_autofree char* resolved = realpath(path, nullptr);  // g_free is free()
    paths.emplace_back(resolved != nullptr ? resolved : path);
  }
  return paths;
}

void take_file_drops(WebKitWebView* view, DroppedFiles on_drop) {
  auto* drop = new FileDrop;
  drop->on_drop = std::move(on_drop);
  drop->view = view;
  drop->drop_signal = g_signal_lookup("drag-drop", GTK_TYPE_WIDGET);
  drop->drop_hook = g_signal_add_emission_hook(drop->drop_signal, 0, on_drop_emitted, drop, nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), drop);
  g_object_weak_ref(G_OBJECT(view), on_view_gone, drop);
}

}  // namespace ovra::shell
