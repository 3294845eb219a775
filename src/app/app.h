#pragma once
// The program itself: start-up in order, the setup hook and the hand-over of
// later launches.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/state.h"
#include "automation/bridge.h"
#include "base/result.h"
#include "mcp/stdio.h"
#include "shell/assets.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace ovra {

// The real file service and FFmpeg probe for the agent tools; every agent
// read grants into a set of its own that is dropped after the call.
automation::NativeFileServices native_file_services();

// The running shell as the bridge sees it.
std::shared_ptr<automation::AppHandle> app_handle(shell::App& app);

// Called once on the main thread when the window exists: hands the bridge the
// application, starts HTTP for --agent/--mcp-http and the standard-input reader
// for --mcp.
void setup_app(shell::App& app, const AppState& state, bool stdio, bool http, mcp::StdioOptions stdio_options);

// A later launch's arguments (program path first) and working folder.
void on_second_launch(shell::App& app, const AppState& state, const std::vector<std::string>& arguments,
                      const std::string& cwd);

// The application configuration around the embedded page; a failure here
// ends start-up with 101.
Result<shell::ShellConfig> build_configuration(const shell::PageAssets& assets);

struct AppOptions {
  shell::PageAssets assets;
  UrlOpener open_url;  // empty: the system's default browser
  // Test builds only: commands of their own beside the program's.
  std::function<void(shell::CommandRegistry&, const std::shared_ptr<AppState>&)> extra_commands;
};

// The whole program; ends the process with its exit code.
[[noreturn]] void run_app(int argc, char** argv, AppOptions options);

}  // namespace ovra
