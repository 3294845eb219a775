/*
 * Starts the program. Lost pipes are ignored, and decide_startup, given the arguments and the
 * OVRASOUND_MCP_PORT variable, may end the run at once with its exit code. Otherwise the shell
 * runs the embedded page.
 */
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/cli.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // A closed pipe on stdout or an FFmpeg child going away must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto decision = ovra::decide_startup(arguments, std::getenv("OVRASOUND_MCP_PORT"));
  if (decision.exit_code) return *decision.exit_code;
  auto config = ovra::shell::editor_config(ovra::embedded::page_assets);
  config.arguments = arguments;
  // A single instance is claimed only for a plain launch. A later plain launch then just brings
  // the existing window forward.
  if (!decision.launch.stdio && !decision.launch.new_window) config.single_instance_id = ovra::shell::kAppId;
  config.on_second_launch = [](ovra::shell::App& app, std::vector<std::string>, std::string) { app.bring_forward(); };
  return ovra::shell::run_shell(std::move(config));
}
