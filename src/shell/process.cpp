#include "shell/process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/os_error.h"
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

namespace {

// The page keeps its sounds in typed arrays, which go back to the system only
// when the engine collects. Left to itself the engine lets its heap grow to two
// to four times what was alive at its last collection before the next (the
// most on machines of 16 GB or more), so with gigabytes of samples open,
// dropped undo steps and the texts of agents' files pile up to gigabytes more.
// Small heaps still grow by the engine's minimum cycle first.
constexpr std::pair<const char*, const char*> PAGE_HEAP_GROWTH[] = {
    {"JSC_smallHeapGrowthFactor", "1.2"},
    {"JSC_mediumHeapGrowthFactor", "1.2"},
    {"JSC_largeHeapGrowthFactor", "1.2"},
    {"JSC_heapGrowthMaxIncrease", "0.2"},
};

}  // namespace

void tune_page_heap() {
  for (const auto& [name, value] : PAGE_HEAP_GROWTH) ::setenv(name, value, 0);
}

namespace {

// Written by the signal handler, read on the main loop: the handler may run
// on any thread that does not block the signals.
int signal_pipe[2] = {-1, -1};

void note_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void hold_termination_signals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    print_diagnostic("termination signals cannot be answered: " + last_os_error());
    return;
  }
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    sigaction(signal, &action, nullptr);
    sigaddset(&held, signal);
  }
  // Libraries may have started threads of their own before this; the handler
  // serves them too. This thread, started before the block, makes sure one
  // thread always takes the signals.
  try {
    std::thread([] {
      for (;;) pause();
    }).detach();
  } catch (const std::system_error& e) {
    print_diagnostic(std::string("termination signals may go unheard: ") + e.what());
  }
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void reset_signal_mask() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void close_on_termination_signals(App& app) {
  if (signal_pipe[0] < 0) return;
  // Runs on the main context, so the window may be touched here.
  g_unix_fd_add(
      signal_pipe[0], G_IO_IN,
      [](int ready, GIOCondition, gpointer data) -> gboolean {
        char bytes[64];
        while (read(ready, bytes, sizeof bytes) > 0) {
        }
        auto* shell = static_cast<App*>(data);
        if (GtkWindow* window = shell->window(); window != nullptr && shell->window_open()) gtk_window_close(window);
        return G_SOURCE_CONTINUE;
      },
      &app);
}

}  // namespace ovra::shell
