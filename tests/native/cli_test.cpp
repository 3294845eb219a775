/*
 * Tests the launcher's parsing in tables, then runs the built executable and compares its standard
 * output, standard error and exit code exactly, with the OVRASOUND_MCP_PORT variable set per row.
 * parse_port and parse_launch_options are checked directly; the executable rows show the order in
 * which the environment port, informational options and unknown options are reported. The stored
 * help and notice files are also checked for their line endings and content.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include "support.h"

namespace ovra {
namespace {

using test::run_process;

TEST(ParsePort, Table) {
  // parse_port accepts only digits after at most one '+', with any number of leading zeros. It
  // rejects blanks, '-', 0 and anything above 65535. A 26-digit value gives no port rather than a
  // wrapped one.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"80", 80},
      {"+80", 80},
      {"0080", 80},
      {"65535", 65535},
      {"1", 1},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"0", {}},
      {"65536", {}},
      {"-1", {}},
      {" 80", {}},
      {"80 ", {}},
      {"++80", {}},
      {"8a", {}},
      {"000000000000000000000000000000080", 80},
      {"99999999999999999999999999", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_port(text), expected) << "'" << text << "'";
  }
}

TEST(ParseLaunchOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::uint16_t port;
    bool stdio, http, new_window;
    std::string error;
  };
  // After "--" every remaining argument is a file, including "--" itself and an empty string.
  // --agent sets both stdio and http. A later --mcp-http=PORT replaces an earlier one, so 5000
  // then 6000 gives 6000. In the last row the first bad argument, -x, is the one reported.
  const std::vector<Case> cases = {
      {{}, {}, 47818, false, false, false, ""},
      {{"--", "--mcp", "-x", "a.wav"}, {"--mcp", "-x", "a.wav"}, 47818, false, false, false, ""},
      {{"--", "a", "--"}, {"a", "--"}, 47818, false, false, false, ""},
      {{""}, {""}, 47818, false, false, false, ""},
      {{"--agent", "--mcp"}, {}, 47818, true, true, false, ""},
      {{"--mcp-http"}, {}, 47818, false, true, false, ""},
      {{"--mcp-http=5000", "--mcp-http=6000"}, {}, 6000, false, true, false, ""},
      {{"--mcp-http=+80"}, {}, 80, false, true, false, ""},
      {{"--new-window", "b.wav", "a.wav"}, {"b.wav", "a.wav"}, 47818, false, false, true, ""},
      {{"--mcp-http="}, {}, 0, false, false, false, "Port must be an integer from 1 to 65535: "},
      {{"--mcp-http= 80"}, {}, 0, false, false, false, "Port must be an integer from 1 to 65535:  80"},
      {{"--mcp-http=0"}, {}, 0, false, false, false, "Port must be an integer from 1 to 65535: 0"},
      {{"--HELP"}, {}, 0, false, false, false, "Unknown option: --HELP. Use --help."},
      {{"-"}, {}, 0, false, false, false, "Unknown option: -. Use --help."},
      {{"-x", "--mcp-http=0"}, {}, 0, false, false, false, "Unknown option: -x. Use --help."},
  };
  for (const auto& c : cases) {
    const auto result = parse_launch_options(c.args, DEFAULT_MCP_PORT);
    const std::string label = ::testing::PrintToString(c.args);
    // A non-empty error marks a failing row; the other fields of that row are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << label;
      EXPECT_EQ(result.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(result.ok()) << label << ": " << result.error();
    EXPECT_EQ(result->files, c.files) << label;
    EXPECT_EQ(result->port, c.port) << label;
    EXPECT_EQ(result->stdio, c.stdio) << label;
    EXPECT_EQ(result->http, c.http) << label;
    EXPECT_EQ(result->new_window, c.new_window) << label;
  }
}

TEST(ParseLaunchOptions, InitialPortIsKeptWithoutAPortArgument) {
  // A bare --mcp-http takes the port passed in as the starting value, here 5555, rather than the
  // default.
  const auto result = parse_launch_options({"--mcp-http"}, 5555);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->port, 5555);
}

// Each expected output is the stored file plus one newline, the way the program prints it.
std::string help() { return test::read_file(test::source_path("src/app/help.txt")) + "\n"; }
std::string guide() { return test::read_file(test::source_path("agent/AGENTS.md")) + "\n"; }
std::string catalog() { return test::read_file(test::source_path("agent/tools.json")) + "\n"; }
std::string notice() { return test::read_file(test::source_path("PROPRIETARY-NOTICE.txt")) + "\n"; }

// The real executable, as a user runs it.
TEST(Executable, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> port_variable;
    std::string out;
    std::string err;
    int exit_code;
  };
  const std::string port_abc = "Port must be an integer from 1 to 65535: abc\n";
  // --help with the variable set to "abc" still exits 0, so informational options are answered
  // before the variable is checked. --bogus with "abc" reports the port, so the variable is
  // checked before unknown options. An empty value fails, while {} succeeds. Invalid UTF-8 in an
  // argument is echoed as the bytes EF BF BD.
  const std::vector<Case> cases = {
      {{"--version"}, {}, "Ovra Sound 0.1.4 (7)\n\n", "", 0},
      {{"-V"}, {}, "Ovra Sound 0.1.4 (7)\n\n", "", 0},
      {{"--help"}, {}, help(), "", 0},
      {{"sound.wav", "-h"}, {}, help(), "", 0},
      {{"--", "--help"}, {}, help(), "", 0},
      {{"--list", "--help"}, {}, help(), "", 0},
      {{"--guide", "--version"}, {}, "Ovra Sound 0.1.4 (7)\n\n", "", 0},
      {{"--list", "--guide"}, {}, guide(), "", 0},
      {{"--license", "--list"}, {}, catalog(), "", 0},
      {{"--license"}, {}, notice(), "", 0},
      {{"--help"}, "abc", help(), "", 0},
      {{"--bogus"}, "abc", "", port_abc, 2},
      {{}, "abc", "", port_abc, 2},
      {{}, "", "", "Port must be an integer from 1 to 65535: \n", 2},
      {{"--bogus"}, {}, "", "Unknown option: --bogus. Use --help.\n", 2},
      {{"--help=1"}, {}, "", "Unknown option: --help=1. Use --help.\n", 2},
      {{"-hV"}, {}, "", "Unknown option: -hV. Use --help.\n", 2},
      {{"--mcp-http=65536"}, {}, "", "Port must be an integer from 1 to 65535: 65536\n", 2},
      {{"--mcp-http=-1"}, "6000", "", "Port must be an integer from 1 to 65535: -1\n", 2},
      {{"--x\xff"}, {}, "", "Unknown option: --x\xEF\xBF\xBD. Use --help.\n", 2},
      {{"--mcp-http=80", "--bogus"}, "\xff", "", "Unknown option: --bogus. Use --help.\n", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {test::exe_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The variable is given per row; {} and "" lead to different results, as shown by the rows
    // with no arguments.
    const auto r = run_process(argv, {{"OVRASOUND_MCP_PORT", c.port_variable}});
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
  }
}

TEST(Executable, ClosedStandardOutputKeepsExitCode) {
  // The extra true argument is the only difference from the table runs; the expectation is exit
  // code 0 and nothing on standard error.
  const auto r = run_process({test::exe_path(), "--guide"}, {}, {}, true);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(Executable, HelpIsTheStoredText) {
  const std::string text = test::read_file(test::source_path("src/app/help.txt"));
  // The help text must have exactly 28 lines, LF endings only, and no Windows-specific wording.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.starts_with("Ovra Sound 0.1.4 (7) - shared Ovra agent standard 1\n"));
  EXPECT_NE(text.find("  ovrasound --mcp-http[=PORT]         Enable local Streamable HTTP MCP\n"), std::string::npos);
  EXPECT_EQ(text.find(".exe"), std::string::npos);
  EXPECT_EQ(text.find("PowerShell"), std::string::npos);
}

TEST(Executable, NoticeUsesCrLf) {
  const std::string text = test::read_file(test::source_path("PROPRIETARY-NOTICE.txt"));
  ASSERT_TRUE(text.ends_with("\r\n"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // The i > 0 check keeps a file that starts with LF from reading before its first byte.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

}  // namespace
}  // namespace ovra
