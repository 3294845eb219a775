#pragma once
// The client's command line: each option in its PowerShell spelling (any
// case) or its GNU spelling, values as the next argument or after "=".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/port.h"
#include "base/result.h"

namespace ovra::cli {

inline constexpr const char* DEFAULT_TOOL = "get_state";

enum class Information { none, help, guide, list };

struct ClientOptions {
  Information information = Information::none;
  std::string tool = DEFAULT_TOOL;
  std::optional<std::string> arguments;       // inline JSON
  std::optional<std::string> arguments_file;  // a path to read it from
  std::uint16_t port = DEFAULT_MCP_PORT;
  bool launch = false;
  std::optional<std::string> exe_path;
  bool connect_only = false;
};

// Arguments exclude the program path; the failure is the usage message.
Result<ClientOptions> parse_client_options(const std::vector<std::string>& arguments);

}  // namespace ovra::cli
