#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace ovra::cli {
namespace {

// Both spellings of every option, values after a blank or "=", and the
// usage errors that end the client with 2.
TEST(ClientOptions, BothSpellingsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::string tool;
    std::string arguments;
    std::string file;
    int port;
    bool launch;
    bool connect_only;
    std::string exe;
    Information information;
  };
  const std::vector<Case> cases = {
      // args, error, tool, arguments, file, port, launch, connect_only, exe, information
      {{}, "", "get_state", "", "", 47818, false, false, "", Information::none},
      {{"-Tool", "history", "-Arguments", R"({"action":"list"})", "-Port", "5000", "-Launch"},
       "",
       "history",
       R"({"action":"list"})",
       "",
       5000,
       true,
       false,
       "",
       Information::none},
      {{"--tool=history", "--arguments-file", "a.json", "--port=1", "--connect-only", "--exe-path", "/x/ovrasound"},
       "",
       "history",
       "",
       "a.json",
       1,
       false,
       true,
       "/x/ovrasound",
       Information::none},
      {{"-tool", "guide", "-ARGUMENTSFILE", "b.json", "-connectonly", "-exepath", "e"},
       "",
       "guide",
       "",
       "b.json",
       47818,
       false,
       true,
       "e",
       Information::none},
      {{"-Guide", "-Help"}, "", "get_state", "", "", 47818, false, false, "", Information::help},
      {{"--list", "-guide"}, "", "get_state", "", "", 47818, false, false, "", Information::guide},
      {{"--list"}, "", "get_state", "", "", 47818, false, false, "", Information::list},
      {{"-Tool"}, "Option -Tool needs a value.", "", "", "", 0, false, false, "", Information::none},
      {{"-Tool", ""}, "-Tool needs a tool name.", "", "", "", 0, false, false, "", Information::none},
      {{"-Port", "0"},
       "Port must be an integer from 1 to 65535: 0",
       "",
       "",
       "",
       0,
       false,
       false,
       "",
       Information::none},
      {{"--port=65536"},
       "Port must be an integer from 1 to 65535: 65536",
       "",
       "",
       "",
       0,
       false,
       false,
       "",
       Information::none},
      {{"-Port", "12x"},
       "Port must be an integer from 1 to 65535: 12x",
       "",
       "",
       "",
       0,
       false,
       false,
       "",
       Information::none},
      {{"-Arguments", "{}", "-ArgumentsFile", "a.json"},
       "Use -Arguments or -ArgumentsFile, not both.",
       "",
       "",
       "",
       0,
       false,
       false,
       "",
       Information::none},
      {{"--launch=yes"}, "Option launch takes no value.", "", "", "", 0, false, false, "", Information::none},
      {{"-Bogus"}, "Unknown option: -Bogus. Use -Help.", "", "", "", 0, false, false, "", Information::none},
      {{"--Tool", "x"}, "Unknown option: --Tool. Use -Help.", "", "", "", 0, false, false, "", Information::none},
      {{"--exepath", "x"}, "Unknown option: --exepath. Use -Help.", "", "", "", 0, false, false, "", Information::none},
      {{"get_state"}, "Unexpected argument: get_state. Use -Help.", "", "", "", 0, false, false, "", Information::none},
      {{"-"}, "Unexpected argument: -. Use -Help.", "", "", "", 0, false, false, "", Information::none},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    const auto parsed = parse_client_options(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << label;
      EXPECT_EQ(parsed.error(), c.error) << label;
      continue;
    }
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
