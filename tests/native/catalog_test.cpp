/*
 * Checks the tool catalog built into the program and the validation of tool arguments against it.
 * The embedded text must equal agent/tools.json byte for byte, with CRLF line ends and two-space
 * indents. Tools and members stay in their stored order, and numbers keep the form they were
 * written in. load_catalog parses the text, find_tool picks an entry by exact name, and
 * validate_arguments checks read_json output against that entry's inputSchema.
 */
#include "mcp/catalog.h"

#include <gtest/gtest.h>

#include "base/embedded.h"
#include "base/json_read.h"
#include "support.h"

namespace ovra::mcp {
namespace {

using json = nlohmann::json;

TEST(Catalog, TwentyToolsInOrderWithCrLfAndTwoSpaceIndent) {
  const std::string text = test::read_file(test::source_path("agent/tools.json"));
  EXPECT_EQ(text, embedded::tool_catalog);
  // A line feed at the very start also counts as bare, because the check requires i > 0.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  // Pins the opening bytes: the array's bracket, the two-space indent steps, and "guide" as the
  // first tool with name before description.
  EXPECT_TRUE(text.starts_with("[\r\n  {\r\n    \"name\": \"guide\",\r\n    \"description\": "));
  const auto& catalog = load_catalog();
  const std::vector<std::string> names = {
      "guide",      "get_state",      "new_sound",     "open_sound",   "import_sound",
      "save_sound", "activate_sound", "select",        "generate",     "effect",
      "edit",       "channels",       "history",       "view",         "compare_waveforms",
      "transport",  "agent_control",  "analyze_sound", "prepare_clip", "ffmpeg_info"};
  ASSERT_EQ(catalog.size(), names.size());
  // Every tool must take an object, refuse members its schema does not list, and be marked as not
  // reaching the open world.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& tool = catalog[i];
    EXPECT_EQ(tool["name"], names[i]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    EXPECT_FALSE(tool["annotations"]["openWorldHint"].get<bool>());
  }
}

// Member order as stored, which --list shows.
TEST(Catalog, MembersAreWrittenInTheirOrder) {
  const std::string text(embedded::tool_catalog);
  // Each key is found at its first occurrence after save_sound's name, so strictly rising
  // positions show the members kept in the order written, not sorted by name.
  const auto at = [&](std::size_t from, const char* s) { return text.find(s, from); };
  const std::size_t tool = at(0, "\"name\": \"save_sound\"");
  ASSERT_NE(tool, std::string::npos);
  const std::size_t keys[] = {at(tool, "\"description\""),      at(tool, "\"inputSchema\""),
                              at(tool, "\"type\": \"object\""), at(tool, "\"properties\""),
                              at(tool, "\"bit_depth\""),        at(tool, "\"enum\""),
                              at(tool, "\"required\""),         at(tool, "\"additionalProperties\""),
                              at(tool, "\"annotations\""),      at(tool, "\"readOnlyHint\""),
                              at(tool, "\"destructiveHint\""),  at(tool, "\"openWorldHint\"")};
  for (std::size_t i = 1; i < std::size(keys); ++i) EXPECT_LT(keys[i - 1], keys[i]) << i;
  // Numbers keep their written form. The integer keeps its twelve zeros rather than an exponent,
  // sits at ten spaces of indent at that depth, and the negative maximum keeps all fifteen of its
  // decimals.
  EXPECT_NE(text.find("\"minimum\": 0,\r\n          \"maximum\": 1000000000000\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"maximum\": -0.175478486150103"), std::string::npos);
}

TEST(FindTool, ExactNamesOnly) {
  const auto& catalog = load_catalog();
  EXPECT_NE(find_tool(catalog, "guide"), nullptr);
  EXPECT_EQ(find_tool(catalog, "Guide"), nullptr);
  EXPECT_EQ(find_tool(catalog, "guide "), nullptr);
  // A six-byte view that ends in a NUL is not matched, so the name is not cut short at the NUL.
  EXPECT_EQ(find_tool(catalog, std::string_view("guide\0", 6)), nullptr);
  // Entries that are not objects, or whose name is not a string, are passed over rather than read
  // as text, so the number 5 matches no name "5".
  EXPECT_EQ(find_tool(json::array({1, json::object({{"name", 5}})}), "5"), nullptr);
}

// A missing required argument is reported before an unknown one, and when several values are wrong
// the first name in byte order is reported, so amplitude comes before seconds. Ranges include
// their ends. Whole numbers written as 2.0, 3e0 or -0.0 pass as integers while 1.5 is a type
// error, yet bit_depth's list matches only 16 written as an integer. A value such as the 64-bit
// maximum is out of range rather than of the wrong type.
TEST(ValidateArguments, Table) {
  struct Case {
    const char* tool;
    const char* arguments;  // JSON text, read the way messages are
    const char* error;      // empty: accepted
  };
  const Case cases[] = {
      {"save_sound", R"({"overwrite":true})", "path is required"},
      {"save_sound", R"({"zzz":1})", "path is required"},
      {"save_sound", R"({"path":"/a.wav","bogus":1})", "Unknown argument: bogus"},
      {"save_sound", R"({"path":"/a.wav","bit_depth":16})", ""},
      {"save_sound", R"({"path":"/a.wav","bit_depth":16.0})", "Invalid value for bit_depth"},
      {"save_sound", R"({"path":"/a.wav","bit_depth":1.6e1})", "Invalid value for bit_depth"},
      {"save_sound", R"({"path":"/a.wav","bit_depth":8})", "Invalid value for bit_depth"},
      {"save_sound", R"({"path":"/a.wav","bit_depth":"16"})", "Invalid type for bit_depth"},
      {"save_sound", R"({"path":"/a.wav","overwrite":1})", "Invalid type for overwrite"},
      {"save_sound", R"({"path":null})", "Invalid type for path"},
      {"generate", R"({"amplitude":2,"seconds":500})", "amplitude is out of range"},
      {"generate", R"({"seconds":300})", ""},
      {"generate", R"({"seconds":0.001})", ""},
      {"generate", R"({"seconds":300.0001})", "seconds is out of range"},
      {"generate", R"({"seconds":0.000999})", "seconds is out of range"},
      {"generate", R"({"seconds":1,"kind":"Tone"})", "Invalid value for kind"},
      {"generate", R"({"seconds":1,"kind":"tone","waveform":"sine","frequency":96000,"amplitude":0})", ""},
      {"generate", R"({"seconds":1e400})", "parse"},
      {"select", R"({"start":"1"})", "Invalid type for start"},
      {"select", R"({"start":1000000000000,"end":0})", ""},
      {"select", R"({"start":1000000000001})", "start is out of range"},
      {"activate_sound", R"({"index":1.5})", "Invalid type for index"},
      {"activate_sound", R"({"index":2.0})", ""},
      {"activate_sound", R"({"index":3e0})", ""},
      {"activate_sound", R"({"index":-0.0})", ""},
      {"activate_sound", R"({"index":-1})", "index is out of range"},
      {"activate_sound", R"({"index":100001})", "index is out of range"},
      {"activate_sound", R"({"index":18446744073709551615})", "index is out of range"},
      {"activate_sound", R"({"index":true})", "Invalid type for index"},
      {"activate_sound", R"({})", "index is required"},
      {"new_sound", R"({"name":null})", "Invalid type for name"},
      {"new_sound", R"({"channels":0})", "channels is out of range"},
      {"new_sound", R"({"channels":9,"sample_rate":7999})", "channels is out of range"},
      {"guide", R"({"x":1})", "Unknown argument: x"},
      {"guide", R"({})", ""},
      {"prepare_clip", R"({"peak_db":-0.175478486150103})", ""},
      {"prepare_clip", R"({"peak_db":-0.17})", "peak_db is out of range"},
      {"prepare_clip", R"({"peakOver":"recording","peak":0.98})", ""},
      {"prepare_clip", R"({"peak":0.98000001})", "peak is out of range"},
      // Ascending byte order: upper-case names sort before lower-case ones.
      {"prepare_clip", R"({"mono":"yes","Zed":1})", "Unknown argument: Zed"},
      {"history", R"({"action":"jump","index":99})", ""},
      {"history", R"({"index":100})", "index is out of range"},
      {"analyze_sound", R"({"bins":4096,"threshold":0.000001})", ""},
      {"analyze_sound", R"({"bins":4097})", "bins is out of range"},
  };
  // One catalog serves the whole table, and each tool's entry is looked up by name.
  const auto& catalog = load_catalog();
  for (const auto& c : cases) {
    const auto* tool = find_tool(catalog, c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    const auto arguments = read_json(c.arguments);
    const std::string label = std::string(c.tool) + " " + c.arguments;
    if (std::string(c.error) == "parse") {
      EXPECT_FALSE(arguments.ok()) << label;  // numbers beyond double range never reach validation
      continue;
    }
    ASSERT_TRUE(arguments.ok()) << label << ": " << arguments.error();
    const auto status = validate_arguments(*tool, *arguments);
    // An empty error text marks a case that must be accepted.
    if (*c.error == '\0') {
      EXPECT_TRUE(status.ok()) << label << ": " << status.error();
    } else {
      EXPECT_FALSE(status.ok()) << label;
      // error() is read only on a failure, so an unexpected success reports just the label above.
      if (!status.ok()) {
        EXPECT_EQ(status.error(), c.error) << label;
      }
    }
  }
}

}  // namespace
}  // namespace ovra::mcp
