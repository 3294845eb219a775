// The shell with the test page and test commands. OVRA_SHELL_SCENARIO names
// what the page does; results are printed one per line on standard output.
#include <csignal>

#include "shell/icons.h"
#include "test_commands.h"

namespace ovra::embedded {
extern const ovra::shell::PageAssets shell_test_page;
}

using namespace ovra::test_page;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ShellConfig config;
  config.assets = ovra::embedded::shell_test_page;
  config.icons = window_icons();
  config.arguments.assign(argv, argv + argc);
  add_commands(config.commands);
  if (const char* ms = std::getenv("OVRA_SHELL_CLOSE_TIMEOUT_MS")) {
    config.close_answer_timeout = std::chrono::milliseconds(std::atoi(ms));
  }
  if (const char* slice = std::getenv("OVRA_SHELL_REPLY_SLICE")) config.reply_slice = std::strtoul(slice, nullptr, 10);
  // 0 leaves the page without its extension.
  if (const char* min = std::getenv("OVRA_SHELL_EXTENSION_MIN")) {
    config.extension_reply_min = std::strtoul(min, nullptr, 10);
  }
  if (env("OVRA_SHELL_SINGLE") == "1") {
    config.single_instance_id = APP_ID;
    config.on_second_launch = [](App& app, std::vector<std::string> args, std::string cwd) {
      json list = args;
      say("LAUNCH " + json{{"args", list}, {"cwd", cwd}}.dump());
      app.bring_forward();
    };
  }
  const int code = run_shell(std::move(config));
  say("EXIT " + std::to_string(code));
  return code;
}
