// The floor of a start-up on this platform: a GTK window with one WebKit view
// that loads an empty page from a custom scheme, whose script asks that scheme
// for one more path as soon as it runs, as our page's first command does.
// Prints "FIRST <microseconds since the epoch>" when that request arrives and
// ends; the bench times it from exec.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<script type=\"module\">fetch(\"/ready\", { method: \"POST\" });</script></head><body></body></html>";

void answer(WebKitURISchemeRequest* request, const char* type, const char* body) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)), type);
  g_object_unref(stream);
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (std::strcmp(path, "/ready") == 0) {
    std::printf("FIRST %lld\n", static_cast<long long>(g_get_real_time()));
    std::fflush(stdout);
    answer(request, "text/plain", "");
    g_idle_add(
        [](gpointer) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return;
  }
  answer(request, "text/html", PAGE);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
