#include "shell/url_opener.h"

#include <gio/gio.h>

namespace ovra::shell {

Status open_in_shell(const std::string& url) {
  const char* scheme = g_uri_peek_scheme(url.c_str());  // lower-cased, interned
  const bool https = scheme != nullptr && std::string(scheme) == "https";
  if (!https) return fail("Only https addresses can be opened: " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "The default browser could not be started.";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return {};
}

}  // namespace ovra::shell
