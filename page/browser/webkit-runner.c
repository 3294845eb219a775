// Test runner for the page in WebKitGTK, the desktop program's web view: opens
// one URL in a window (under Xvfb), lets it capture audio and start sound
// without a gesture, and ends when the page sets its title to "done".
// Usage: webkit-runner URL SECONDS. Exit 0 when done, 2 on time-out, 3 when
// the web process died.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int status = 2;

static gboolean on_permission(WebKitWebView *view, WebKitPermissionRequest *request, gpointer data) {
  (void)view;
  (void)data;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

static void on_title(GObject *object, GParamSpec *pspec, gpointer data) {
  (void)pspec;
  (void)data;
  const char *title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
  if (title && strcmp(title, "done") == 0) {
    status = 0;
    gtk_main_quit();
  }
}

static void on_crash(WebKitWebView *view, WebKitWebProcessTerminationReason reason, gpointer data) {
  (void)view;
  (void)data;
  fprintf(stderr, "web process terminated (%d)\n", (int)reason);
  status = 3;
  gtk_main_quit();
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "timed out\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: webkit-runner URL SECONDS\n");
    return 1;
  }
  WebKitWebsitePolicies *policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL);
  WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, NULL));
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), NULL);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crash), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, argv[1]);
  g_timeout_add_seconds((guint)atoi(argv[2]), on_timeout, NULL);
  gtk_main();
  return status;
}
