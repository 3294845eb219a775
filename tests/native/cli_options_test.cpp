/*
 * Checks parse_client_options against two tables: argument lists that must fail with an exact
 * message, and argument lists that must succeed with every parsed field compared. A result reports
 * ok(), gives its message through error(), and gives the parsed options through operator->.
 * Optional fields are compared through value_or(""), so an unset field and an empty string count
 * as the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"

namespace ovra::cli {
namespace {

// Both spellings of every option, values after a blank or "=", and the
// usage errors that end the client with 2.
TEST(ClientOptions, BothSpellingsAndUsageErrors) {
  // These rows show how names are matched: single-dash names ignore case elsewhere in the test,
  // but double-dash names are only accepted lowercase and hyphenated, so --Tool and --exepath are
  // unknown. A bare word or a lone "-" is an unexpected argument, and a flag written with "=" is
  // rejected.
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"-Tool"}, "Option -Tool needs a value."},
      {{"-Tool", ""}, "-Tool needs a tool name."},
      {{"-Port", "0"}, "Port must be an integer from 1 to 65535: 0"},
      {{"--port=65536"}, "Port must be an integer from 1 to 65535: 65536"},
      {{"-Port", "12x"}, "Port must be an integer from 1 to 65535: 12x"},
      {{"-Arguments", "{}", "-ArgumentsFile", "a.json"}, "Use -Arguments or -ArgumentsFile, not both."},
      {{"--launch=yes"}, "Option launch takes no value."},
      {{"-Bogus"}, "Unknown option: -Bogus. Use -Help."},
      {{"--Tool", "x"}, "Unknown option: --Tool. Use -Help."},
      {{"--exepath", "x"}, "Unknown option: --exepath. Use -Help."},
      {{"get_state"}, "Unexpected argument: get_state. Use -Help."},
      {{"-"}, "Unexpected argument: -. Use -Help."},
  };
  for (const auto& [args, error] : errors) {
    std::string label;
    // Bracketing each argument keeps empty ones visible: {"-Tool", ""} is labelled "[-Tool][]".
    for (const auto& a : args) label += "[" + a + "]";
    const auto parsed = parse_client_options(args);
    // An ASSERT inside the loop returns from the whole test, so the rows after an unexpected
    // success go unchecked.
    ASSERT_FALSE(parsed.ok()) << label;
    EXPECT_EQ(parsed.error(), error) << label;
  }

  struct Case {
    std::vector<std::string> args;
    std::string tool;
    std::string arguments;
    std::string file;
    int port;
    bool launch;
    bool connect_only;
    std::string exe;
    Information information;
  };
  // With no arguments the defaults are tool get_state and port 47818, with every flag off. In the
  // last three rows help is chosen over guide, and guide over list.
  const std::vector<Case> cases = {
      // args, tool, arguments, file, port, launch, connect_only, exe, information
      {{}, "get_state", "", "", 47818, false, false, "", Information::none},
      {{"-Tool", "history", "-Arguments", R"({"action":"list"})", "-Port", "5000", "-Launch"},
       "history",
       R"({"action":"list"})",
       "",
       5000,
       true,
       false,
       "",
       Information::none},
      {{"--tool=history", "--arguments-file", "a.json", "--port=1", "--connect-only", "--exe-path", "/x/ovrasound"},
       "history",
       "",
       "a.json",
       1,
       false,
       true,
       "/x/ovrasound",
       Information::none},
      {{"-tool", "guide", "-ARGUMENTSFILE", "b.json", "-connectonly", "-exepath", "e"},
       "guide",
       "",
       "b.json",
       47818,
       false,
       true,
       "e",
       Information::none},
      {{"-Guide", "-Help"}, "get_state", "", "", 47818, false, false, "", Information::help},
      {{"--list", "-guide"}, "get_state", "", "", 47818, false, false, "", Information::guide},
      {{"--list"}, "get_state", "", "", 47818, false, false, "", Information::list},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    const auto parsed = parse_client_options(c.args);
    // On failure the parser's own message is printed, to show why the row was refused.
    ASSERT_TRUE(parsed.ok()) << label << ": " << parsed.error();
    EXPECT_EQ(parsed->tool, c.tool) << label;
    EXPECT_EQ(parsed->arguments.value_or(""), c.arguments) << label;
    EXPECT_EQ(parsed->arguments_file.value_or(""), c.file) << label;
    EXPECT_EQ(parsed->port, c.port) << label;
    EXPECT_EQ(parsed->launch, c.launch) << label;
    EXPECT_EQ(parsed->connect_only, c.connect_only) << label;
    EXPECT_EQ(parsed->exe_path.value_or(""), c.exe) << label;
    EXPECT_EQ(parsed->information, c.information) << label;
  }
}

}  // namespace
}  // namespace ovra::cli
