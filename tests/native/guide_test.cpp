// The guide is the manual agents read first: its tool table must follow the
// catalogue and its numbers must be the ones the program uses.
#include <gtest/gtest.h>

#include <regex>

#include "app/cli.h"
#include "base/embedded.h"
#include "base/utf8.h"
#include "mcp/catalog.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "sounds/automation_wav.h"
#include "support.h"

namespace ovra {
namespace {

const std::string& guide() {
  // Built from the embedded text on the first call and shared by every later call.
  static const std::string text(embedded::agent_guide);
  return text;
}

// A plain substring search, so a fact must appear exactly as written, punctuation and non-ASCII
// dashes included.
bool says(const std::string& fact) { return guide().find(fact) != std::string::npos; }

TEST(Guide, IsTheFileUtf8WithCrLf) {
  // The embedded copy must match the source file byte for byte, so a stale guide cannot be built
  // in.
  EXPECT_EQ(guide(), test::read_file(test::source_path("agent/AGENTS.md")));
  EXPECT_TRUE(is_valid_utf8(guide()));
  EXPECT_TRUE(guide().starts_with("# Ovra Sound agent help\r\n"));
  for (std::size_t i = 0; i < guide().size(); ++i) {
    if (guide()[i] == '\n') {
      // Every LF must follow a CR. The i > 0 check keeps a leading LF from reading before the
      // start, and the ASSERT stops at the first bare LF.
      ASSERT_TRUE(i > 0 && guide()[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST(Guide, SectionsInOrder) {
  const std::vector<std::string> headings = {"## Shared Ovra agent standard (version 1)",
                                             "### Discover commands without opening the app",
                                             "### Control the existing editor",
                                             "### Connect an MCP client",
                                             "### Session and editing rules",
                                             "## Audio preparation and measurements",
                                             "## Ownership and permitted use",
                                             "## Editing rules and command reference"};
  std::size_t at = 0;
  for (const auto& h : headings) {
    // Each heading must fill a whole line and be found after the previous one, so both presence
    // and order are checked. found + 1 starts the next search just past the previous match's CR.
    const auto found = guide().find("\r\n" + h + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << h;
    at = found + 1;
  }
}

TEST(Guide, CommandReferenceFollowsTheCatalogue) {
  // Captures the tool name from every line that starts with a table cell of the form | `name` |.
  const std::regex row("\r\n\\| `([a-z_]+)` \\|");
  std::vector<std::string> rows;
  for (auto it = std::sregex_iterator(guide().begin(), guide().end(), row); it != std::sregex_iterator(); ++it) {
    rows.push_back((*it)[1]);
  }
  std::vector<std::string> tools;
  for (const auto& tool : mcp::load_catalog()) tools.push_back(tool["name"]);
  // The whole lists are compared, so the table must name each catalogue tool exactly once, in
  // catalogue order, and no other tool.
  EXPECT_EQ(rows, tools);
}

double bound(const char* tool, const char* argument, const char* which) {
  const auto* t = mcp::find_tool(mcp::load_catalog(), tool);
  // Reads one numeric bound, such as minimum or maximum, from the tool's JSON input schema.
  return (*t)["inputSchema"]["properties"][argument][which].get<double>();
}

TEST(Guide, NumbersAreTheProgramsOwn) {
  // Each number is checked twice, once against the program's constant or schema and once against
  // the guide's wording, so the two cannot drift apart.
  EXPECT_TRUE(says("port " + std::to_string(DEFAULT_MCP_PORT) + " on the loopback address 127.0.0.1"));
  EXPECT_TRUE(says("http://127.0.0.1:" + std::to_string(DEFAULT_MCP_PORT) + "/mcp"));
  EXPECT_EQ(bound("generate", "seconds", "maximum"), 300);
  EXPECT_TRUE(says("300 seconds of generation per call"));
  EXPECT_EQ(bound("generate", "seconds", "minimum"), 0.001);
  EXPECT_TRUE(says("`seconds` (required) 0.001–300"));
  EXPECT_EQ(bound("analyze_sound", "bins", "maximum"), 4096);
  EXPECT_TRUE(says("`bins` from 0 to 4096"));
  EXPECT_EQ(bound("prepare_clip", "peak", "maximum"), 0.98);
  EXPECT_TRUE(says("the peak ceiling is 0.98"));
  EXPECT_EQ(bound("prepare_clip", "sample_rate", "minimum"), 8000);
  EXPECT_EQ(bound("new_sound", "channels", "maximum"), 8);
  EXPECT_TRUE(says("`channels` 1–8"));
  EXPECT_EQ(bound("effect", "db", "minimum"), -60);
  EXPECT_TRUE(says("amplify needs `db` −60 to 60"));
  EXPECT_TRUE(says("Ports are integers from 1 to 65535"));

  EXPECT_EQ(mcp::MAX_AUTOMATION_AUDIO, 64u << 20);
  EXPECT_EQ(sounds::AUTOMATION_WAV_LIMIT, mcp::MAX_AUTOMATION_AUDIO);
  EXPECT_TRUE(says("audio inputs and WAV copies up to 64 MiB"));
  EXPECT_TRUE(says("Opens a file of up to 64 MiB"));
}

TEST(Guide, ProtocolVersionsAreTheServersOwn) {
  std::string listed;
  // Builds "A (the default), B and C" from versions A, B and C. Commas go between middle entries
  // and "and" before the last. A single version gives only "A (the default)".
  for (std::size_t i = 0; i < mcp::SUPPORTED_PROTOCOL_VERSIONS.size(); ++i) {
    const std::string v(mcp::SUPPORTED_PROTOCOL_VERSIONS[i]);
    if (i == 0) {
      listed = v + " (the default)";
    } else {
      listed += (i + 1 == mcp::SUPPORTED_PROTOCOL_VERSIONS.size() ? " and " : ", ") + v;
    }
  }
  EXPECT_TRUE(says("Supported protocol versions: " + listed + ".")) << listed;
}

}  // namespace
}  // namespace ovra
