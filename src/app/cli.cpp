/*
 * Turns the command line into a start-up decision. decide_startup first answers any information
 * option by printing its text and setting exit code 0. It then reads the port variable and hands
 * the arguments after the program path to parse_launch_options. A bad port in the variable or in
 * --mcp-http=, or an unknown dash option, prints a message to standard error and sets exit code 2.
 * Otherwise the parsed options come back in `launch` for the rest of start-up.
 */
#include "app/cli.h"

#include <unistd.h>

#include <cerrno>

#include "base/embedded.h"
#include "base/facts.h"
#include "base/fd_write.h"
#include "base/utf8.h"

namespace ovra {
namespace {

std::string port_message(std::string_view text) {
  return "Port must be an integer from 1 to 65535: " + std::string(text);
}

std::string version_line() {
  return std::string(facts::PRODUCT_NAME) + " " + std::string(facts::VERSION) + " (" + std::to_string(facts::REVISION) +
         ")\n";
}

// Only whole arguments match, so "--help=x" is not help. An empty `b` means only `a` is looked
// for.
bool has_argument(const std::vector<std::string>& arguments, std::string_view a, std::string_view b = {}) {
  for (const auto& arg : arguments) {
    if (arg == a || (!b.empty() && arg == b)) return true;
  }
  return false;
}

}  // namespace

Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& arguments, std::uint16_t initial_port) {
  LaunchOptions options;
  options.port = initial_port;
  bool rest_are_files = false;
  static constexpr std::string_view PORT_PREFIX = "--mcp-http=";
  for (const auto& arg : arguments) {
    // Once "--" is seen, every later argument is a file, even one starting with a dash.
    if (rest_are_files) {
      options.files.push_back(arg);
    } else if (arg == "--") {
      rest_are_files = true;
    } else if (arg == "--mcp") {
      options.stdio = true;
    } else if (arg == "--agent" || arg == "--mcp-http") {
      options.http = true;
    } else if (arg == "--new-window") {
      options.new_window = true;
    } else if (arg.starts_with(PORT_PREFIX)) {
      options.http = true;
      const std::string_view text = std::string_view(arg).substr(PORT_PREFIX.size());
      const auto port = parse_port(text);
      if (!port) return fail(port_message(lossy_utf8(text)));
      options.port = *port;
    } else if (arg.starts_with("-")) {
      return fail("Unknown option: " + lossy_utf8(arg) + ". Use --help.");
    } else {
      options.files.push_back(arg);
    }
  }
  return options;
}

std::optional<std::string_view> information_text(const std::vector<std::string>& all_arguments) {
  // Built once and kept static, because the returned view must outlive this call.
  static const std::string version = version_line();
  // The order of these checks sets the priority: "-V --help" prints help, not the version.
  if (has_argument(all_arguments, "-h", "--help")) return embedded::help_text;
  if (has_argument(all_arguments, "-V", "--version")) return version;
  if (has_argument(all_arguments, "--guide")) return embedded::agent_guide;
  if (has_argument(all_arguments, "--list")) return embedded::tool_catalog;
  if (has_argument(all_arguments, "--license")) return embedded::license_text;
  return std::nullopt;
}

StartupDecision decide_startup(const std::vector<std::string>& all_arguments, const char* port_variable) {
  StartupDecision decision;
  if (const auto text = information_text(all_arguments)) {
    write_ignoring_errors(STDOUT_FILENO, *text);
    write_ignoring_errors(STDOUT_FILENO, "\n");
    decision.exit_code = 0;
    return decision;
  }
  std::uint16_t initial_port = DEFAULT_MCP_PORT;
  // A variable that is not valid UTF-8 is passed over and the default port kept. Valid text that
  // is not a port ends start-up with 2.
  if (port_variable != nullptr && is_valid_utf8(port_variable)) {
    const auto port = parse_port(port_variable);
    if (!port) {
      write_ignoring_errors(STDERR_FILENO, port_message(port_variable) + "\n");
      decision.exit_code = 2;
      return decision;
    }
    initial_port = *port;
  }
  std::vector<std::string> rest;
  // Drops the program path; an empty argument list leaves `rest` empty rather than reading past
  // the end.
  if (!all_arguments.empty()) rest.assign(all_arguments.begin() + 1, all_arguments.end());
  auto parsed = parse_launch_options(rest, initial_port);
  if (!parsed) {
    write_ignoring_errors(STDERR_FILENO, parsed.error() + "\n");
    decision.exit_code = 2;
    return decision;
  }
  decision.launch = std::move(parsed).value();
  return decision;
}

}  // namespace ovra
