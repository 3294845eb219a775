#include "shell/process.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace ovra::shell {

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void clear_inspector_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("WEBKIT_INSPECTOR")) names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void close_on_termination_signals(App& app) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Runs on the main context, so the window may be touched here.
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<App*>(data);
          if (GtkWindow* window = shell->window(); window != nullptr && shell->window_open()) gtk_window_close(window);
          return G_SOURCE_CONTINUE;
        },
        &app);
  }
}

}  // namespace ovra::shell
