/*
 * Checks the scheme, then launches the browser registered for it. A handler with a desktop entry
 * is started through a spawn hook that clears the inherited signal mask in the child; any other
 * case goes through GIO's plain default launch, which has no such hook.
 */
#include "shell/url_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "shell/process.h"

namespace ovra::shell {

Status open_in_shell(const std::string& url) {
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower-cased, interned
  // A missing scheme, as in a relative or malformed address, counts as not https.
  const bool https = scheme != nullptr && std::string(scheme) == "https";
  if (!https) return fail("Only https addresses can be opened: " + url);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GAppInfo) browser = g_app_info_get_default_for_uri_scheme(scheme);
  bool launched = false;
  if (browser != nullptr && G_IS_DESKTOP_APP_INFO(browser)) {
    // The browser must not keep the termination signals this process holds.
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(browser), &uris, nullptr, G_SPAWN_SEARCH_PATH, [](gpointer) { reset_signal_mask(); },
        nullptr, nullptr, nullptr, &error);
  } else {
    launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  }
  // The generic text is used only when GIO left no error.
  if (!launched) return fail(error != nullptr ? error->message : "The default browser could not be started.");
  return {};
}

}  // namespace ovra::shell
