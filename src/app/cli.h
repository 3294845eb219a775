#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/port.h"
#include "base/result.h"

namespace ovra {

struct LaunchOptions {
  std::vector<std::string> files;  // as typed, not yet resolved
  std::uint16_t port = DEFAULT_MCP_PORT;
  bool stdio = false;
  bool http = false;
  bool new_window = false;
};

// Arguments exclude the program path; the failure is the message to print.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments, std::uint16_t initial_port);

// The information option's text when one is present anywhere in the
// arguments (the program path included), by priority.
std::optional<std::string_view> information_text(const std::vector<std::string>& all_arguments);

// What start-up does before any window exists: answer an information option,
// read the port variable, parse the launch options. `exit_code` is set when
// the program ends here; otherwise `launch` holds the parsed options.
struct StartupDecision {
  std::optional<int> exit_code;
  LaunchOptions launch;
};
StartupDecision decide_startup(const std::vector<std::string>& all_arguments, const char* port_variable);

}  // namespace ovra
