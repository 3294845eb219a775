// The editor's test build: the real start-up, commands and hand-over of
// `ovrasound` with the built editor page, plus a probe script in that page
// that reports what the editor shows through the commands below, one line
// each on standard output.
#include <dirent.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "app/app.h"

namespace ovra::embedded {
extern const ovra::shell::PageAssets editor_test_page;
}

namespace {

using namespace ovra;
using namespace ovra::shell;
using json = nlohmann::json;

std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_lock);
  std::cout << line << std::endl;
}

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A field in KiB of a /proc file of "Name: value kB" lines, 0 when it is not there.
long status_kib(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The resident size and its peak of the largest web process this program
// started: what the editor holds, read by the kernel rather than sampled.
json web_process_memory() {
  const std::string self = std::to_string(getpid());
  long rss = 0;
  long peak = 0;
  long huge = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {{"rss_kib", 0}, {"peak_kib", 0}, {"huge_kib", 0}};
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) continue;
    if (text.compare(open + 1, close - open - 1, "WebKitWebProces") != 0) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    const long kib = status_kib("/proc/" + pid + "/status", "VmRSS");
    if (kib > rss) {
      rss = kib;
      peak = status_kib("/proc/" + pid + "/status", "VmHWM");
      huge = status_kib("/proc/" + pid + "/smaps_rollup", "AnonHugePages");
    }
  }
  closedir(proc);
  return {{"rss_kib", rss}, {"peak_kib", peak}, {"huge_kib", huge}};
}

// OVRA_EDITOR_CONTROLS: kinds of control separated by commas.
json controls() {
  json kinds = json::array();
  std::string list = env("OVRA_EDITOR_CONTROLS", "");
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    kinds.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return kinds;
}

void add_probe_commands(CommandRegistry& r, std::int64_t started) {
  const auto main = RunOn::main_thread;
  r.add("probe_scenario", main, [started](CommandCall&) {
    return CommandReply::json({{"name", env("OVRA_EDITOR_SCENARIO", "watch")},
                               {"tabs", std::atoi(env("OVRA_EDITOR_TABS", "2").c_str())},
                               {"feed", env("OVRA_EDITOR_FEED", "")},
                               {"controls", controls()},
                               {"started", started},
                               {"now", g_get_real_time()}});
  });
  // One line of the probe's, stamped with the time it arrived (microseconds).
  r.add("probe_say", main, [](CommandCall& call) -> Result<CommandReply> {
    auto line = arg_string(call, "line");
    if (!line.ok()) return line.failure();
    say(std::to_string(g_get_real_time()) + " " + *line);
    return CommandReply::json(nullptr);
  });
  // As the title bar's close button does.
  r.add("probe_close_request", main, [](CommandCall& call) {
    gtk_window_close(call.app()->window());
    return CommandReply::json(nullptr);
  });
  r.add("probe_window_title", main, [](CommandCall& call) {
    const char* title = gtk_window_get_title(call.app()->window());
    return CommandReply::json(title ? title : "");
  });
  r.add("probe_web_memory", main, [](CommandCall&) { return CommandReply::json(web_process_memory()); });
  r.add("probe_window_visible", main, [](CommandCall& call) {
    return CommandReply::json(call.app()->window_open() && gtk_widget_get_visible(GTK_WIDGET(call.app()->window())));
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t started = g_get_real_time();
  ovra::AppOptions options;
  options.assets = ovra::embedded::editor_test_page;
  options.extra_commands = [started](CommandRegistry& registry, const std::shared_ptr<ovra::AppState>&) {
    add_probe_commands(registry, started);
  };
  ovra::run_app(argc, argv, std::move(options));
}
