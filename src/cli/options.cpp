/*
 * Parses the client's arguments into ClientOptions in a single pass, looking each option up in a
 * table that holds both of its spellings. A single-dash name is matched ignoring case. A
 * double-dash name must match exactly and may carry its value after "=", and options that take
 * values otherwise consume the next argument. Repeats overwrite earlier values, except the help,
 * guide and list choices, which keep the highest ranked one. The only check made across options is
 * that inline arguments and an arguments file are not both given.
 */
#include "cli/options.h"

#include <array>
#include <string_view>

#include "base/ascii.h"
#include "base/port.h"
#include "base/utf8.h"

namespace ovra::cli {
namespace {

// Only the options that need it carry a value.
enum class Key { help, guide, list, tool, arguments, arguments_file, port, launch, exe_path, connect_only };

// The two spellings of one option. `takes_value` decides whether the parser demands a value or
// refuses one.
struct Spelling {
  std::string_view shell;  // -Name, matched ignoring case
  std::string_view gnu;    // --name
  Key key;
  bool takes_value;
};

constexpr std::array<Spelling, 10> SPELLINGS = {{
    {"help", "help", Key::help, false},
    {"guide", "guide", Key::guide, false},
    {"list", "list", Key::list, false},
    {"tool", "tool", Key::tool, true},
    {"arguments", "arguments", Key::arguments, true},
    {"argumentsfile", "arguments-file", Key::arguments_file, true},
    {"port", "port", Key::port, true},
    {"launch", "launch", Key::launch, false},
    {"exepath", "exe-path", Key::exe_path, true},
    {"connectonly", "connect-only", Key::connect_only, false},
}};

// Returns nullptr for an unknown name. With `gnu` only the exact double-dash spelling matches, so
// "--Port" is unknown while "-PORT" is accepted.
const Spelling* find_spelling(std::string_view name, bool gnu) {
  for (const auto& s : SPELLINGS) {
    if (gnu ? name == s.gnu : equals_ignoring_case(name, s.shell)) return &s;
  }
  return nullptr;
}

}  // namespace

Result<ClientOptions> parse_client_options(const std::vector<std::string>& arguments) {
  ClientOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    const bool gnu = arg.starts_with("--");
    // Bare words, a lone "-" and "--" are all refused.
    if (!arg.starts_with("-") || arg.size() < 2 || arg == "--") {
      return fail("Unexpected argument: " + lossy_utf8(arg) + ". Use -Help.");
    }
    std::string_view name = arg.substr(gnu ? 2 : 1);
    std::optional<std::string> value;
    // "=" splits off a value only in the double-dash form, so "-Port=5" is looked up as the name
    // "Port=5" and is unknown.
    if (const auto equals = name.find('='); gnu && equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const Spelling* spelling = find_spelling(name, gnu);
    if (!spelling) return fail("Unknown option: " + lossy_utf8(arg) + ". Use -Help.");
    // For example, "--launch=yes" is refused.
    if (!spelling->takes_value && value) return fail("Option " + lossy_utf8(name) + " takes no value.");
    if (spelling->takes_value && !value) {
      // A value that starts with "-" is still taken as the value. For example, "-Tool -List" names
      // a tool "-List".
      if (i + 1 >= arguments.size()) return fail("Option " + lossy_utf8(arg) + " needs a value.");
      value = arguments[++i];
    }
    switch (spelling->key) {
      // Help before guide before list, whatever the order given.
      case Key::help:
        options.information = Information::help;
        break;
      case Key::guide:
        if (options.information != Information::help) options.information = Information::guide;
        break;
      case Key::list:
        if (options.information == Information::none) options.information = Information::list;
        break;
      case Key::tool:
        // An empty name given after "=" or as "" is refused here.
        if (value->empty()) return fail("-Tool needs a tool name.");
        options.tool = *value;
        break;
      case Key::arguments:
        options.arguments = *value;
        break;
      case Key::arguments_file:
        options.arguments_file = *value;
        break;
      case Key::port: {
        const auto port = parse_port(*value);
        if (!port) return fail("Port must be an integer from 1 to 65535: " + lossy_utf8(*value));
        options.port = *port;
        break;
      }
      case Key::launch:
        options.launch = true;
        break;
      case Key::exe_path:
        if (value->empty()) return fail("-ExePath needs a path.");
        options.exe_path = *value;
        break;
      case Key::connect_only:
        options.connect_only = true;
        break;
    }
  }
  // Checked after all arguments, so the order in which the two appear does not matter.
  if (options.arguments && options.arguments_file) return fail("Use -Arguments or -ArgumentsFile, not both.");
  return options;
}

}  // namespace ovra::cli
