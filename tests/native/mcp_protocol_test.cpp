/*
 * Tests drive the MCP JSON-RPC handler through handle_message against a Bridge whose app is a
 * FakePage, and compare each compact JSON reply to an exact string. Before each test the fixture
 * builds the bridge, attaches the page and marks it ready, so forwarded tool calls reach the fake
 * page as scripts it records. Cases cover framing and validation errors that never reach the page,
 * the tool catalogue listing, notifications that are never run, how arguments are forwarded, and
 * tool calls that run one at a time while ping is answered at once. A last test checks the
 * protocol constants and version lookup.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "automation/bridge.h"
#include "base/embedded.h"
#include "base/json_read.h"
#include "fake_page.h"
#include "mcp/catalog.h"
#include "mcp/protocol.h"

namespace ovra::mcp {
namespace {

using namespace std::chrono_literals;
using test::FakePage;
using test::PageCall;

class Protocol : public ::testing::Test {
 protected:
  // The page is attached with set_app and only then reports ready, so later tool calls find a
  // ready page; ready and reply timeouts are both two seconds.
  void SetUp() override {
    automation::BridgeOptions options;
    options.ready_timeout = 2s;
    options.reply_timeout = 2s;
    bridge = std::make_shared<automation::Bridge>(47818, false, options);
    page = std::make_shared<FakePage>(bridge);
    bridge->set_app(page);
    page->report_ready();
  }

  // The reply as the transports write it, or "" for none.
  std::string reply(std::string_view message) {
    // A parse failure is recorded by the expectation with the message attached, so a typo in a
    // test string shows up as a failed check.
    auto parsed = read_json(message);
    EXPECT_TRUE(parsed.ok()) << message;
    // An empty result stands for "no reply written", as for notifications and incoming responses;
    // it becomes "" so cases compare plain strings. compact_json writes members in key order,
    // which is why expected strings read error, id, jsonrpc, result.
    const auto out = handle_message(bridge, *parsed);
    return out ? compact_json(*out) : "";
  }

  // The bridge and page point at each other: the page is built from the bridge and then set as its
  // app.
  std::shared_ptr<automation::Bridge> bridge;
  std::shared_ptr<FakePage> page;
};

// Framing rules checked in order: arrays (batches included) and non-objects get -32600 with a null
// id, as does a missing or non-string "2.0" jsonrpc. A valid envelope with no string method gets
// "Invalid request" and echoes any id. Messages without an id get no reply even when unknown or
// malformed, and responses carrying result or error are dropped.
TEST_F(Protocol, FramingDispatchAndErrors) {
  // These pieces build the expected initialize result with its keys in sorted order: capabilities,
  // instructions, protocolVersion, then serverInfo after the version string that each case fills
  // in.
  const std::string version = R"("serverInfo":{"name":"ovrasound","title":"Ovra Sound","version":"0.1.4"})";
  const std::string instructions = R"("instructions":")" + std::string(SERVER_INSTRUCTIONS) + "\"";
  const std::string init =
      R"({"capabilities":{"tools":{"listChanged":false}},)" + instructions + R"(,"protocolVersion":")";
  // Every case runs on the same bridge, so each must leave no state that changes a later one.
  const struct {
    const char* message;
    std::string reply;
  } cases[] = {
      // Framing
      {R"([])", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({})", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"(7)", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":4,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":5})",
       R"({"error":{"code":-32600,"message":"Invalid request"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0"})", R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"no/such/method"})", ""},
      {R"({"jsonrpc":"2.0","method":"ping","params":[]})", ""},
      // Dispatch; ids are echoed as sent, null included
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"z":1,"a":[2]},"method":"ping"})",
       R"({"id":{"a":[2],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})",
       R"({"id":"x","jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"prompts/list","params":7})",
       R"({"id":2.5,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":3,"jsonrpc":"2.0"})"},
      // initialize: a supported version is echoed, anything else gets the default
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2024-11-05",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-06-18",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-03-26",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-10-07"}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-11-25",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25 "}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-11-25",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20241105}})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-11-25",)" + version + "}}"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":)" + init + R"(2025-11-25",)" + version + "}}"},
      // tools/call before the lock: JSON-RPC errors
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":[]})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"Guide"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: Guide"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"export_sound"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: export_sound"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"effect","arguments":[1]}})",
       R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"effect","arguments":"x"}})",
       R"({"error":{"code":-32602,"message":"arguments must be an object"},"id":5,"jsonrpc":"2.0"})"},
      // From validation on: tool results
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"save_sound","arguments":{"overwrite":true}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"path is required","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"guide","arguments":{"x":1}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown argument: x","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"save_sound","arguments":{"path":"/a.wav","bit_depth":16.0}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Invalid value for bit_depth","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"generate","arguments":{"amplitude":2,"seconds":500}}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"amplitude is out of range","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"effect","arguments":null}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"action is required","type":"text"}],"isError":true}})"},
  };
  // The sent message is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(reply(c.message), c.reply) << c.message;
  // Nothing above reached the page.
  EXPECT_TRUE(page->calls().empty());
}

// tools/list must return the embedded catalogue unchanged, compared as JSON values, with twenty
// tools.
TEST_F(Protocol, ToolsListIsTheCatalogueWithSortedMembers) {
  const auto out = handle_message(bridge, read_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").value());
  ASSERT_TRUE(out);
  const json file = read_json(embedded::tool_catalog).value();
  EXPECT_EQ((*out)["result"]["tools"], file);
  EXPECT_EQ((*out)["result"]["tools"].size(), 20u);
  // Members in ascending key order at every depth.
  const std::string text = compact_json(*out);
  // The text search shows the sorted order inside a tool: annotations before description, and the
  // three hints in alphabetical order.
  EXPECT_NE(
      text.find(R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},"description":)"),
      std::string::npos);
}

// Both messages are valid tool calls but carry no id, so neither may run.
TEST_F(Protocol, NotificationsAreNeverExecuted) {
  for (const char* message :
       {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"effect","arguments":{"action":"reverse"}}})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"agent_control","arguments":{"enabled":true}}})"}) {
    EXPECT_EQ(reply(message), "");
  }
  // The pause gives any dispatch that runs later time to reach the page before the checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(page->calls().empty());
  // A null endpoint shows the agent_control call did not bring up an HTTP endpoint.
  EXPECT_EQ(bridge->http_endpoint(), nullptr);
}

// arguments null is forwarded as {}, and the tool result is a JSON text inside a text content
// item.
TEST_F(Protocol, ForwardedCallsReachThePageWithTheirArguments) {
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_state","arguments":null}})"),
      R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"active_sound\":0,\"playing\":false,\"recording\":false,\"sounds\":[{\"dirty\":false,\"index\":0,\"name\":\"Untitled\"}]}","type":"text"}]}})");
  // Only the forwarded script matters here, so the reply is discarded.
  reply(
      R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"select","arguments":{"start":1.5,"all":false}}})");
  const auto calls = page->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Page call ids count 1, 2 across the two calls even though the requests used ids 9 and 10.
  EXPECT_EQ(calls[0].script, R"(window.__ovrasoundAutomation.run(1, "get_state", {}))");
  // Arguments were sent as start then all and arrive with keys sorted.
  EXPECT_EQ(calls[1].script, R"(window.__ovrasoundAutomation.run(2, "select", {"all":false,"start":1.5}))");
}

// Holds every call the page gets until the test answers it: the order of what
// happens then tells whether ping waited for the calls.
TEST_F(Protocol, ToolCallsRunOneAtATimeWhilePingIsAnsweredAtOnce) {
  // A handler that returns nullopt leaves the call unanswered, so it stays held until the test
  // answers it.
  page->set_handler([](const PageCall&) { return std::nullopt; });
  // Polls up to 400 times at 5ms, about two seconds, and returns early once the count is reached;
  // the returned count is what the asserts check.
  const auto calls_reached = [&](std::size_t count) {
    for (int i = 0; i < 400 && page->calls().size() < count; ++i) std::this_thread::sleep_for(5ms);
    return page->calls().size();
  };
  const char* call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state"}})";
  std::vector<std::future<std::string>> calls;
  // Three threads send the same get_state call at once; the lambda captures call and the fixture
  // by reference.
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return reply(call); }));
  // Only one of the three has reached the page; the others are queued behind it.
  ASSERT_EQ(calls_reached(1), 1u);
  // Answered while the first call is held by the page and the others wait behind it.
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // The ping did not add a page call and did not let a queued call through.
  EXPECT_EQ(page->calls().size(), 1u);
  // A zero wait that times out shows none of the three replies has come back.
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  // Each call reaches the page only once the one before it is answered.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call i+1 appears only after call i is answered; answering the held call releases the next.
    ASSERT_EQ(calls_reached(i + 1), i + 1);
    const auto held = page->calls()[i];
    // The answer is the editor state FakePage::editor builds for that call.
    page->answer(held.id, *FakePage::editor(held));
  }
  // Each reply holds the answered state, so every queued call completed with its own answer.
  for (auto& c : calls) EXPECT_NE(c.get().find("active_sound"), std::string::npos);
  EXPECT_EQ(page->calls().size(), 3u);
  // A most_open of 1 confirms the page never held two calls at the same time.
  EXPECT_EQ(page->most_open(), 1);
}

TEST(ProtocolConstants, VersionsInstructionsAndLookup) {
  // The first supported version is the one initialize falls back to for unknown, malformed or
  // missing versions.
  EXPECT_EQ(SUPPORTED_PROTOCOL_VERSIONS.front(), "2025-11-25");
  // What an agent reads before it edits: where to start, the unit of time,
  // what opening and saving do to tabs and files, and that unsaved work stays.
  EXPECT_EQ(SERVER_INSTRUCTIONS,
            "Ovra Sound tools edit the live sound editor. Read guide and get_state first. Times are seconds. "
            "Open and New add tabs; save_sound writes a WAV copy and preserves GUI save handles and dirty state. "
            "Never discard unsaved work.");
  // The tools it sends the agent to are tools it can call.
  for (const char* tool : {"guide", "get_state", "save_sound"}) {
    // Every tool the instructions name must exist in the catalogue, or an agent following them
    // would hit "Unknown tool".
    EXPECT_NE(find_tool(load_catalog(), tool), nullptr) << tool;
  }
  // Lookup is by exact match: a prefix and the empty string both miss, as the trailing-space
  // initialize case also showed.
  EXPECT_EQ(find_protocol_version("2025-03-26"), "2025-03-26");
  EXPECT_EQ(find_protocol_version("2025-03-2"), std::nullopt);
  EXPECT_EQ(find_protocol_version(""), std::nullopt);
}

}  // namespace
}  // namespace ovra::mcp
