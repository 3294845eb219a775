/*
 * Builds the objects the editor's web view is made from: a data manager that decides where storage
 * lives, a context made over that manager that serves the page scheme, and the view settings.
 */
#include "shell/web_context.h"

#include <sys/stat.h>

#include <string>

#include "base/facts.h"
#include "base/os_error.h"
#include "shell/shell.h"

namespace ovra::shell {

WebKitWebsiteDataManager* editor_website_data() {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/ovrasound";
  // chmod is needed as well because g_mkdir_with_parents leaves an existing folder's mode
  // unchanged. A failure is only reported, and the manager is still created over that path.
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0 || chmod(data_dir.c_str(), 0700) != 0) {
    print_diagnostic("cannot keep website data in " + data_dir + ": " + last_os_error());
  }
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/ovrasound";
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), nullptr);
}

WebKitWebContext* editor_web_context(WebKitWebsiteDataManager* data, WebKitURISchemeRequestCallback on_scheme,
                                     gpointer user_data) {
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The final null is the destroy notify, so the context never frees user_data.
  webkit_web_context_register_uri_scheme(context, facts::PAGE_SCHEME, on_scheme, user_data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure makes the page count as a secure origin, which features such as
  // media capture require.
  webkit_security_manager_register_uri_scheme_as_secure(security, facts::PAGE_SCHEME);
  // The smallest caching model suits a single page loaded from its own scheme.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

WebKitSettings* editor_web_settings(bool developer_tools) {
  WebKitSettings* settings = webkit_settings_new();
  // Media stream and web audio are on, and playback needs no gesture. File-URL access and
  // script-opened windows are off.
  g_object_set(settings, "enable-developer-extras", developer_tools ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-media-stream", TRUE, "enable-webaudio", TRUE,
               "media-playback-requires-user-gesture", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               nullptr);
  // The waveform is thousands of one-pixel rectangles a frame: drawn on the
  // processor they paint two to three times faster than through the GPU path.
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  return settings;
}

}  // namespace ovra::shell
