// A message that names a member twice could mean one thing to us and another
// to a gateway or a log that keeps the first: both transports refuse it as a
// parse error before anything runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "automation/page_commands.h"
#include "fake_page.h"
#include "http_client.h"
#include "mcp/http.h"
#include "mcp/stdio.h"
#include "support.h"

namespace ovra::mcp {
namespace {

using namespace std::chrono_literals;

// The one line stdio writes for `line`, without its line feed.
std::string stdio_reply(const std::string& line, const std::shared_ptr<automation::Bridge>& bridge) {
  test::TempDir dir;
  const auto path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  StdioOutput output(fd);
  handle_stdio_line(line, bridge, output);
  ::close(fd);
  std::string out = test::read_file(path);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string parse_error(const std::string& name) {
  return R"({"error":{"code":-32700,"message":"Parse error: duplicate member name \")" + name +
         R"(\""},"id":null,"jsonrpc":"2.0"})";
}

TEST(DuplicateNames, EitherTransportRefusesThemBeforeAnythingRuns) {
  const std::uint16_t port = test::free_port();
  automation::BridgeOptions options;
  options.ready_timeout = 2s;
  options.reply_timeout = 5s;
  auto bridge = std::make_shared<automation::Bridge>(port, false, options);
  attach_http(bridge, {.read = 5s, .write = 5s, .keep_alive = 5s});
  auto page = std::make_shared<test::FakePage>(bridge);
  bridge->set_app(page);
  page->report_ready();
  ASSERT_TRUE(set_http(bridge, true).ok());

  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const struct {
    const char* label;
    std::string message;
    std::string reply;
  } cases[] = {
      // Read by the last `method`, this switched the endpoint off.
      {"method",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/call","params":{"name":"agent_control","arguments":{"enabled":false}}})",
       parse_error("method")},
      {"id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", parse_error("id")},
      {"jsonrpc", R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"method":"ping"})", parse_error("jsonrpc")},
      {"tool name",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","name":"agent_control","arguments":{"enabled":false}}})",
       parse_error("name")},
      {"deep in the arguments",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{"x":[{"y":{"z":1,"z":2}}]}}})",
       parse_error("z")},
      {"spelled with an escape", R"({"jsonrpc":"2.0","id":1,"method":"ping","\u006dethod":"tools/call"})",
       parse_error("method")},
      {"a notification", R"({"jsonrpc":"2.0","method":"ping","method":"tools/call"})", parse_error("method")},
      // One name per object: the same name elsewhere, or in other letters, is another member.
      {"one name in several objects",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"id":{"id":2},"method":{"method":3}}})", pong},
      {"names differing in case", R"({"jsonrpc":"2.0","id":1,"method":"ping","Method":"tools/call"})", pong},
  };
  for (const auto& c : cases) {
    const auto http = test::round_trip(port, test::post(port, c.message));
    EXPECT_EQ(http.status, 200) << c.label;
    EXPECT_EQ(http.body, c.reply) << "HTTP: " << c.label;
    EXPECT_EQ(stdio_reply(c.message, bridge), c.reply) << "stdio: " << c.label;
  }
  // Nothing reached the page, and the endpoint is still on.
  EXPECT_TRUE(page->calls().empty());
  EXPECT_TRUE(automation::automation_info(*bridge)["http_running"].get<bool>());
  EXPECT_EQ(test::round_trip(port, test::post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).body, pong);
  EXPECT_TRUE(set_http(bridge, false).ok());
}

}  // namespace
}  // namespace ovra::mcp
