// The editor's test build: the real start-up, commands and hand-over of
// `ovrasound` with the built editor page, plus a probe script in that page
// that reports what the editor shows through the commands below, one line
// each on standard output.
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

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
