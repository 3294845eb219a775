/*
 * Tests the bridge that hands a tool call to the page as a script, waits for the page's reply and
 * maps it to a value or a failure text. Each test pairs a Bridge, built with short ready and reply
 * timeouts, with a FakePage set as its application, and a call goes ahead only once the page has
 * reported ready. The tests pin the exact script text and how replies are mapped. They also cover
 * how ids are counted across refusals and failures, the dropping of late replies, a page that
 * stops and loads again, and what the bridge reports about itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "automation/bridge.h"
#include "automation/page_commands.h"
#include "fake_page.h"
#include "support.h"

namespace ovra::automation {
namespace {

using namespace std::chrono_literals;
using test::FakePage;
using test::PageCall;

// Two-second limits keep a failing test short. The bool passed here is what automation_info
// reports as stdio, as the last test shows with true.
std::shared_ptr<Bridge> make_bridge(std::chrono::milliseconds ready = 2s, std::chrono::milliseconds reply = 2s) {
  BridgeOptions options;
  options.ready_timeout = ready;
  options.reply_timeout = reply;
  return std::make_shared<Bridge>(47818, false, options);
}

struct Connected {
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<FakePage> page;
};

// set_app comes before report_ready so that a call finds both the application handle and
// readiness. The refusal test shows that each missing one gives its own text.
Connected connected(std::chrono::milliseconds ready = 2s, std::chrono::milliseconds reply = 2s) {
  auto bridge = make_bridge(ready, reply);
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  page->report_ready();
  return {bridge, page};
}

TEST(AutomationScript, ExactText) {
  // Ids print as whole unsigned numbers even at the 64-bit maximum, and the name is a JSON string
  // with its escapes. Object members come out sorted by name and without spaces, and neither
  // "</script>" nor é is escaped.
  const struct {
    std::uint64_t id;
    std::string name;
    json args;
    std::string script;
  } cases[] = {
      {3, "effect", {{"action", "reverse"}}, R"(window.__ovrasoundAutomation.run(3, "effect", {"action":"reverse"}))"},
      {1, "get_state", json::object(), R"(window.__ovrasoundAutomation.run(1, "get_state", {}))"},
      {18446744073709551615ull,
       "a\"b\\c\n",
       {{"z", 1}, {"a", {{"y", 2.5}, {"b", nullptr}}}},
       R"(window.__ovrasoundAutomation.run(18446744073709551615, "a\"b\\c\n", {"a":{"b":null,"y":2.5},"z":1}))"},
      {7, "x</script>", json::array({1, "\u00e9"}),
       "window.__ovrasoundAutomation.run(7, \"x</script>\", [1,\"\u00e9\"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(automation_script(c.id, c.name, c.args), c.script);
  EXPECT_EQ(abandon_script(18446744073709551615ull), "window.__ovrasoundAutomation.abandon(18446744073709551615)");
}

// Only a boolean true in ok means success, with value, or null when value is absent. A failure
// shows error only when it is a string, and "Command failed" otherwise; it never takes its text
// from messages.
TEST(MapReply, Table) {
  struct Case {
    const char* reply;
    bool ok;
    const char* value_or_error;  // value as JSON text, or the failure text
  };
  // Members the page never sends (messages, summary) change nothing.
  const Case cases[] = {
      {R"({"ok":true})", true, "null"},
      {R"({"ok":true,"value":{"b":1,"a":2}})", true, R"({"a":2,"b":1})"},
      {R"({"ok":true,"value":1,"messages":[1,2],"summary":null})", true, "1"},
      {R"({"ok":true,"value":1,"messages":[],"summary":{"s":1}})", true, "1"},
      {R"({"ok":true,"messages":"not an array"})", true, "null"},
      {R"({"ok":"true"})", false, "Command failed"},
      {R"({"ok":1,"value":1})", false, "Command failed"},
      {R"([true])", false, "Command failed"},
      {R"("ok")", false, "Command failed"},
      {R"({})", false, "Command failed"},
      {R"({"ok":false,"error":"Select a non-empty range first"})", false, "Select a non-empty range first"},
      {R"({"ok":false,"error":5})", false, "Command failed"},
      {R"({"ok":false,"messages":["a",3,"b"]})", false, "Command failed"},
      {R"({"ok":false,"error":"E","messages":["only"]})", false, "E"},
      {R"({"ok":false,"messages":[]})", false, "Command failed"},
      {R"({"ok":false,"messages":[""]})", false, "Command failed"},
      {R"({"ok":false,"messages":[1,null]})", false, "Command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto out = map_reply(json::parse(c.reply));
    ASSERT_EQ(out.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out->value, json::parse(c.value_or_error));
    } else {
      EXPECT_EQ(out.error(), c.value_or_error);
    }
  }
}

// Whole seconds print without a fraction, while 250 ms gives 0.25s and 1500 ms gives 1.5s.
TEST(SecondsText, ShippedAndShortLimits) {
  EXPECT_EQ(seconds_text(REPLY_TIMEOUT), "180s");
  EXPECT_EQ(seconds_text(READY_TIMEOUT), "60s");
  EXPECT_EQ(seconds_text(250ms), "0.25s");
  EXPECT_EQ(seconds_text(1500ms), "1.5s");
}

TEST(RunTool, HandsTheCallToThePageAndReturnsItsValue) {
  auto [bridge, page] = connected();
  const auto out = bridge->run_tool("effect", {{"action", "reverse"}});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->value["active_sound"], 0);
  const auto calls = page->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script, R"(window.__ovrasoundAutomation.run(1, "effect", {"action":"reverse"}))");
  // Ids start at 1 and the one handed-over call took one, so the next id is 2.
  EXPECT_EQ(bridge->next_id(), 2u);
}

TEST(RunTool, RefusalsBeforeTheIdConsumeNone) {
  // Not ready in time; the next call waits its own time again.
  auto bridge = make_bridge(150ms);
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = bridge->run_tool("get_state", json::object());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Ovra Sound's window did not finish loading");
  }
  // Ready, but no application handle yet.
  auto early = make_bridge(150ms);
  // automation_ready marks this bridge ready although set_app was never called on it, which gives
  // the "still starting" refusal.
  automation_ready(*early);
  EXPECT_EQ(early->run_tool("get_state", json::object()).error(), "Ovra Sound is still starting");
  // Ready, handle set, window gone.
  page->report_ready();
  page->set_window_closed(true);
  EXPECT_EQ(bridge->run_tool("get_state", json::object()).error(), "Ovra Sound's window is closed");
  // None of the three refusals took an id or reached the page, so both bridges would still hand
  // out 1 next.
  EXPECT_EQ(bridge->next_id(), 1u);
  EXPECT_EQ(early->next_id(), 1u);
  EXPECT_TRUE(page->calls().empty());
}

TEST(RunTool, ReadinessReportedDuringTheWaitLetsTheCallGoOn) {
  auto bridge = make_bridge(5s);
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  // run_tool blocks in the other thread. 200 ms later it is still waiting, and report_ready
  // releases it long before its 5 s limit.
  auto call = std::async(std::launch::async, [&] { return bridge->run_tool("get_state", json::object()); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  page->report_ready();
  EXPECT_TRUE(call.get().ok());
}

TEST(RunTool, FailuresAfterTheIdKeepCountingAndLateRepliesAreDropped) {
  // The 200 ms reply limit is what the timeout text below shows as 0.2s, in the same form
  // seconds_text gives.
  auto [bridge, page] = connected(2s, 200ms);
  // The hand-over fails: the id is spent, nothing stays pending.
  page->set_hand_over_failure("the web view is gone");
  // The failed hand-over still spends id 1, and its text is the page's reason after a fixed
  // prefix.
  EXPECT_EQ(bridge->run_tool("get_state", json::object()).error(), "Could not reach the page: the web view is gone");
  page->set_hand_over_failure(std::nullopt);
  EXPECT_EQ(bridge->next_id(), 2u);

  // The page never answers: the call times out, naming the tool, and the
  // page is told to stop waiting for it; calls answered in time are not.
  page->set_handler([](const PageCall&) { return std::nullopt; });
  EXPECT_EQ(bridge->run_tool("effect", json::object()).error(), "Timed out after 0.2s waiting for effect");
  // Its late reply, a reply to an unknown id and a second reply change nothing.
  automation_reply(*bridge, 2, {{"ok", true}, {"value", "late"}});
  automation_reply(*bridge, 999, {{"ok", true}});

  // With the handler cleared the page answers again, as the object value below shows.
  page->set_handler(nullptr);
  const auto out = bridge->run_tool("get_state", json::object());
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->value.is_object());
  EXPECT_EQ(page->calls().back().id, 3u);
  EXPECT_EQ(bridge->next_id(), 4u);
  // The page's main thread took the abandon before the next call.
  EXPECT_EQ(page->abandoned(), std::vector<std::uint64_t>{2});
}

// A page whose process ends fails the call waiting on it at once, with the
// text the shell gives; a call made while the page loads again reaches only
// the new page, once it reports ready.
TEST(RunTool, APageThatStopsFailsItsCallAtOnceAndTheNextWaitsForTheNewPage) {
  const std::string stopped_text = "The editor stopped unexpectedly and has been started again.";
  // A 60 s reply limit means that only the reported stop can end the stalled call within the 2 s
  // wait below.
  auto [bridge, page] = connected(10s, 60s);
  page->set_handler([](const PageCall&) { return std::nullopt; });  // hangs, then dies
  auto stalled = std::async(std::launch::async, [&] { return bridge->run_tool("effect", json::object()); });
  // Polls for up to 2 s until the call reaches the page, so the stop lands on a call that is in
  // flight.
  for (int i = 0; i < 200 && page->calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(page->calls().size(), 1u);
  page->report_stopped(stopped_text);
  ASSERT_EQ(stalled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(stalled.get().error(), stopped_text);

  page->set_handler(nullptr);
  auto next = std::async(std::launch::async, [&] { return bridge->run_tool("get_state", json::object()); });
  std::this_thread::sleep_for(200ms);
  // The stop took the page's readiness away, so the next call waits and does not reach the page.
  EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(page->calls().size(), 1u);
  // The dead page's late reply is nobody's.
  automation_reply(*bridge, 1, {{"ok", true}, {"value", "late"}});
  // Only now does the waiting call go to the page, as its second recorded call.
  page->report_ready();
  const auto out = next.get();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->value.is_object());
  EXPECT_EQ(page->calls().size(), 2u);
}

TEST(RunTool, PageFailureBecomesTheFailureText) {
  auto [bridge, page] = connected();
  page->set_handler([](const PageCall&) {
    return json{{"ok", false}, {"error", "The sound is empty"}, {"messages", {"a", "b"}}};
  });
  // The error text is used as it stands, and the messages are left out.
  EXPECT_EQ(bridge->run_tool("effect", json::object()).error(), "The sound is empty");
}

TEST(PageCommands, RepliesNeverWaitForTheToolCallLock) {
  auto [bridge, page] = connected();
  page->set_handler(FakePage::delayed(page, 50ms));
  // std::mutex is not recursive, so run_tool on this thread cannot take call_lock itself. The
  // reply that arrives 50 ms later must reach the waiting call without that lock.
  std::lock_guard<std::mutex> held(bridge->call_lock());  // as tools/call holds it
  const auto out = bridge->run_tool("get_state", json::object());
  EXPECT_TRUE(out.ok()) << out.error();
}

TEST(AutomationInfo, ReportsTheEndpointAndTheGuideBesideTheExecutable) {
  test::TempDir dir;
  BridgeOptions options;
  options.exe_path = (dir / "ovrasound").string();
  auto bridge = std::make_shared<Bridge>(5123, true, options);
  // dump sorts members by name, so comparing dumps checks every member and its value. guide_path
  // stays null while no AGENTS.md sits beside exe_path, and no HTTP server was started.
  json info = automation_info(*bridge);
  EXPECT_EQ(info.dump(), json({{"exe_path", options.exe_path},
                               {"guide_path", nullptr},
                               {"http_error", nullptr},
                               {"http_running", false},
                               {"http_url", "http://127.0.0.1:5123/mcp"},
                               {"stdio", true}})
                             .dump());
  // Writing the guide beside exe_path makes guide_path name it.
  test::write_file(dir / "AGENTS.md", "guide");
  EXPECT_EQ(automation_info(*bridge)["guide_path"], (dir / "AGENTS.md").string());

  // The real executable's path when none is given.
  auto plain = std::make_shared<Bridge>(47818, false);
  // Without options, exe_path is the running test program itself.
  const std::string exe = automation_info(*plain)["exe_path"];
  EXPECT_EQ(std::filesystem::path(exe).filename(), "automation_bridge_test");
}

}  // namespace
}  // namespace ovra::automation
