#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "automation/page_commands.h"
#include "base/json_read.h"
#include "base/unique_fd.h"
#include "fake_page.h"
#include "http_client.h"
#include "mcp/http.h"
#include "mcp/protocol.h"
#include "net/head.h"
#include "support.h"

namespace ovra::mcp {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::FakePage;
using test::post;
using test::round_trip;
using json = nlohmann::json;

constexpr const char* PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* PONG = R"({"id":1,"jsonrpc":"2.0","result":{}})";

class Http : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { EXPECT_TRUE(set_http(bridge, false).ok()); }

  // Short limits, so that tests of what happens at them do not wait long.
  static constexpr HttpTimeouts SHORT = {.read = 300ms, .write = 5s, .keep_alive = 600ms};
  // Limits no test outlasts: whatever is answered meanwhile did not wait for them.
  static constexpr HttpTimeouts LONG = {.read = 600s, .write = 600s, .keep_alive = 600s};

  void start(std::chrono::milliseconds ready = 2s, bool page_ready = true, HttpTimeouts timeouts = SHORT) {
    port = test::free_port();
    automation::BridgeOptions options;
    options.ready_timeout = ready;
    options.reply_timeout = 5s;
    bridge = std::make_shared<automation::Bridge>(port, false, options);
    attach_http(bridge, timeouts);
    page = std::make_shared<FakePage>(bridge);
    bridge->set_app(page);
    if (page_ready) page->report_ready();
    const Status on = set_http(bridge, true);
    ASSERT_TRUE(on.ok()) << on.error();
  }

  // Starts again with the limits no test outlasts.
  void restart_with_long_limits() {
    ASSERT_TRUE(set_http(bridge, false).ok());
    start(2s, true, LONG);
  }

  json info() { return automation::automation_info(*bridge); }

  // Waits until the page has received `count` calls; returns how many it has.
  std::size_t calls_reached(std::size_t count) {
    for (int i = 0; i < 1000 && page->calls().size() < count; ++i) std::this_thread::sleep_for(5ms);
    return page->calls().size();
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  std::uint16_t port = 0;
  std::shared_ptr<automation::Bridge> bridge;
  std::shared_ptr<FakePage> page;
};

TEST_F(Http, StatusCodesAndTexts) {
  const std::string p = std::to_string(port);
  const std::string h = host();
  const std::string ping = PING;
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n";
  const auto framed = [&](const std::string& body) {
    return "POST /mcp HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  char rest[16];
  std::snprintf(rest, sizeof rest, "%zx", ping.size() - 5);
  const struct {
    std::string request;
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      // Host: exactly one of two authorities with our port
      {"POST /mcp HTTP/1.1\r\n" + length + ping, 403, "Forbidden host", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: evil.example\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: localhost.:" + p + "\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + ping, 403, "Forbidden host", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1" + p + "\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: [::1]:" + p + "\r\n" + length + ping, 200, PONG, "application/json"},
      {"POST /mcp HTTP/1.1\r\nHost: [::1]:1" + p + "\r\n" + length + ping, 403, "Forbidden host",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: evil.example\r\n" + h + length + ping, 400, "Host given more than once",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nhOsT: localhost:" + p + "\r\n" + length + ping, 200, PONG, "application/json"},
      // Origin: absent, or exactly one of ours
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\n" + length + ping, 403, "Forbidden origin",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: null\r\n" + length + ping, 403, "Forbidden origin",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: https://127.0.0.1:" + p + "\r\n" + length + ping, 403,
       "Forbidden origin", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: http://localhost\r\n" + length + ping, 403, "Forbidden origin",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:" + p + "\r\n" + length +
           ping,
       403, "Forbidden origin", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n" + length + ping, 200,
       PONG, "application/json"},
      // Path before method; a query is ignored
      {"GET /other HTTP/1.1\r\n" + h + "\r\n", 404, "Ovra Sound's MCP endpoint is /mcp", "text/plain; charset=UTF-8"},
      {"POST /mcp/ HTTP/1.1\r\n" + h + length + ping, 404, "Ovra Sound's MCP endpoint is /mcp",
       "text/plain; charset=UTF-8"},
      {"POST /MCP HTTP/1.1\r\n" + h + length + ping, 404, "Ovra Sound's MCP endpoint is /mcp",
       "text/plain; charset=UTF-8"},
      {"POST /%6Dcp HTTP/1.1\r\n" + h + length + ping, 404, "Ovra Sound's MCP endpoint is /mcp",
       "text/plain; charset=UTF-8"},
      {"POST http://127.0.0.1:" + p + "/mcp HTTP/1.1\r\n" + h + length + ping, 404, "Ovra Sound's MCP endpoint is /mcp",
       "text/plain; charset=UTF-8"},
      {"POST /mcp?x=1 HTTP/1.1\r\n" + h + length + ping, 200, PONG, "application/json"},
      {"POST / HTTP/1.1\r\n" + h + length + ping, 200, PONG, "application/json"},
      {"GET /mcp HTTP/1.1\r\n" + h + "\r\n", 405, "POST JSON-RPC messages to /mcp", "text/plain; charset=UTF-8"},
      {"DELETE /mcp HTTP/1.1\r\n" + h + "\r\n", 405, "POST JSON-RPC messages to /mcp", "text/plain; charset=UTF-8"},
      // The content type is not examined; the body is read as it is
      {"POST /mcp HTTP/1.1\r\n" + h + length + ping, 200, PONG, "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Type: multipart/form-data; boundary=x\r\n" + length + ping, 200, PONG,
       "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Type: application/x-www-form-urlencoded\r\n" + length + ping, 200, PONG,
       "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Encoding: gzip\r\n" + length + ping, 200, PONG, "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Range: bytes=0-3\r\n" + length + ping, 200, PONG, "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"jso\r\n" + rest + "\r\n" +
           ping.substr(5) + "\r\n0\r\n\r\n",
       200, PONG, "application/json"},
      // Bodies that are not one JSON-RPC request
      {framed("{\"a\":"), 200, "", "application/json"},
      {framed("{} {}"), 200, "", "application/json"},
      {framed("\xEF\xBB\xBF" + ping), 200, "", "application/json"},
      {"POST /mcp HTTP/1.1\r\n" + h + "\r\n", 200, "", "application/json"},
      {framed("[]"), 200,
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})",
       "application/json"},
      {framed("{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"} \r\n\t"), 202, "", ""},
      {framed(" " + ping + "\n"), 200, PONG, "application/json"},
      // Framing two readers could take differently, or that the server cannot read
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Length: 4x\r\n\r\n{}  ", 400, "Content-Length is not a number",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Length: 2\r\n" + length + ping, 400,
       "Content-Length given more than once", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n" + length + ping, 400,
       "Content-Length with Transfer-Encoding", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999\r\n\r\n", 413, "Request too large",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Only the chunked transfer coding is read", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: compress\r\n\r\n{}", 501,
       "Only the chunked transfer coding is read", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400,
       "Malformed chunked body", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n", 400,
       "Malformed chunked body", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2;x=y\r\n{}\r\n0\r\n\r\n", 200,
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})",
       "application/json"},
      // A line end or NUL inside a field, which another reader could take for
      // the end of the line
      {"POST /mcp HTTP/1.1\r\n" + h + "X-A: a\nContent-Length: 5\r\n" + length + ping, 400, "Malformed request head",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "X-A: a\rContent-Length: 5\r\n" + length + ping, 400, "Malformed request head",
       "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\n" + h + "X-A: a" + std::string(1, '\0') + "b\r\n" + length + ping, 400,
       "Malformed request head", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\nHost: 127.0.0.1:" + p + "\nContent-Length: " + std::to_string(ping.size()) + "\n\n" + ping,
       400, "Malformed request head", "text/plain; charset=UTF-8"},
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\n" +
           ping,
       400, "Malformed request head", "text/plain; charset=UTF-8"},
      // HTTP/1.0 has no chunks: another reader takes them for the next request
      {"POST /mcp HTTP/1.0\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"jso\r\n" + rest + "\r\n" +
           ping.substr(5) + "\r\n0\r\n\r\n",
       400, "Transfer-Encoding in an HTTP/1.0 request", "text/plain; charset=UTF-8"},
      // Of two origins, a browser's could be either
      {"POST /mcp HTTP/1.1\r\n" + h + "Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n" + length +
           ping,
       403, "Forbidden origin", "text/plain; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 160));
    // After a head or framing it could not trust, nothing more is read from
    // that connection: a request sent behind it is not answered.
    const bool untrusted = c.status == 400 || c.status == 501;
    Connection connection(port);
    ASSERT_TRUE(connection.send(c.request + (untrusted ? post(port, PING) : "")));
    ::shutdown(connection.fd(), SHUT_WR);
    const auto response = connection.read(10s);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), c.content_type);
    if (untrusted) {
      EXPECT_EQ(response.header("connection"), "close");
      EXPECT_EQ(connection.read(5s).status, 0);
    }
    if (c.status == 405) {
      EXPECT_EQ(response.header("allow"), "POST");
    }
    if (c.status == 200 && c.body.empty()) {
      // A parse error: -32700 with id null, the reader's detail after the colon.
      const auto reply = read_json(response.body);
      ASSERT_TRUE(reply.ok()) << response.body;
      EXPECT_EQ((*reply)["error"]["code"], -32700);
      EXPECT_EQ((*reply)["id"], nullptr);
      EXPECT_EQ((*reply)["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
    } else {
      EXPECT_EQ(response.body, c.body);
    }
  }
}

TEST_F(Http, ChunkedBodiesWithBareLineEndsAreRefusedAtOnce) {
  // With limits nobody reaches, an answer that waited for more bytes would
  // not come; the client keeps its side open, as one that means to go on.
  restart_with_long_limits();
  const struct {
    const char* label;
    std::string chunks;
  } cases[] = {
      {"every line end bare", "2\n{}\n0\n\n"},
      {"after a size", "2\n{}\r\n0\r\n\r\n"},
      {"after a size with an extension", "2;x=y\n{}\r\n0\r\n\r\n"},
      {"a bare CR after a size", "2\r{}\r\n0\r\n\r\n"},
      {"after data", "2\r\n{}\n0\r\n\r\n"},
      {"after data, nothing more sent", "2\r\n{}\n"},
      {"a CR then no LF after data", "2\r\n{}\rx"},
      {"after the last size", "2\r\n{}\r\n0\n"},
      {"the final line", "2\r\n{}\r\n0\r\n\n"},
  };
  for (const auto& c : cases) {
    Connection connection(port);
    ASSERT_TRUE(connection.send("POST /mcp HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n" + c.chunks));
    const auto started = std::chrono::steady_clock::now();
    const auto response = connection.read(5s);
    EXPECT_EQ(response.status, 400) << c.label;
    EXPECT_EQ(response.body, "Malformed chunked body") << c.label;
    EXPECT_EQ(response.header("connection"), "close") << c.label;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.label;
  }
  // Whole CR LF framing split anywhere is still read.
  Connection split(port);
  ASSERT_TRUE(split.send("POST /mcp HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string ping = PING;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", ping.size());
  for (const std::string& piece :
       {std::string(size) + "\r", "\n" + ping + "\r", std::string("\n0\r"), std::string("\n\r"), std::string("\n")}) {
    ASSERT_TRUE(split.send(piece));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(split.read(5s).body, PONG);
}

TEST_F(Http, HeadIsAnsweredWithTheHeadAlone) {
  // A body after the head would be read as the answer to the request behind it.
  const struct {
    std::string target;
    std::string status_line;
  } cases[] = {
      {"/mcp", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"/other", "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& c : cases) {
    Connection connection(port);
    ASSERT_TRUE(connection.send("HEAD " + c.target + " HTTP/1.1\r\n" + host() + "\r\n" + post(port, PING)));
    std::string received;
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         !received.ends_with(PONG) && std::chrono::steady_clock::now() < until;) {
      pollfd pfd{connection.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(received.starts_with(c.status_line)) << received;
    const auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << received;
    EXPECT_EQ(received.substr(end + 4, 17), "HTTP/1.1 200 OK\r\n") << received;
    EXPECT_TRUE(received.ends_with(PONG)) << received;
  }
}

TEST_F(Http, BodiesUpToTheCapAreReadAndOneByteMoreIsRefused) {
  const std::string ping = PING;
  std::string body = ping + std::string(MAX_MCP_BODY - ping.size(), ' ');
  auto response = round_trip(port, post(port, body), 30s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, PONG);
  body += ' ';
  response = round_trip(port, post(port, body), 30s);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.body, "Request too large");
  // The same without a declared length.
  Connection chunked(port);
  chunked.send("POST /mcp HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n");
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  chunked.send(size + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read(30s).status, 413);
}

TEST_F(Http, ManyLargestBodiesAtOnceAreAllAnsweredWithinBoundedMemory) {
  // Senders that pause on a loaded machine are not what this is about.
  ASSERT_TRUE(set_http(bridge, false).ok());
  start(2s, true, {.read = 10s, .write = 5s, .keep_alive = 600ms});
  const std::string ping = PING;
  const std::string request = post(port, ping + std::string(MAX_MCP_BODY - ping.size(), ' '));
  constexpr int CONNECTIONS = 24;
  // Freed bodies go back to the system at once, so the peak counts the bodies
  // held together rather than what the allocator keeps for reuse.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::size_t before = test::resident_memory();
  test::reset_peak_memory();
  std::vector<std::future<test::HttpResponse>> responses;
  for (int i = 0; i < CONNECTIONS; ++i) {
    responses.push_back(std::async(std::launch::async, [&] { return round_trip(port, request, 60s); }));
  }
  for (auto& response : responses) EXPECT_EQ(response.get().body, PONG);
  const double grown = (static_cast<double>(test::peak_memory()) - static_cast<double>(before)) / (1 << 20);
  std::printf("[ figure ] peak memory growth while %d bodies of 16 MiB arrive at once: %.1f MiB\n", CONNECTIONS, grown);
  // Held all at once they would be 384 MiB.
  EXPECT_LT(grown, 160.0);
}

TEST_F(Http, SlowOrWaitingLargeBodiesLeaveRoomForEveryoneElse) {
  restart_with_long_limits();
  const std::string ping = PING;
  // Four bodies declared at the cap that come a byte at a time hold only the
  // bytes they sent: a small request and a large one are both read at once.
  std::vector<Connection> slow;
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().send("POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(MAX_MCP_BODY) +
                                 "\r\n\r\n{"));
  }
  const std::string padded = post(port, ping + std::string((4 << 20) - ping.size(), ' '));
  for (int round = 0; round < 3; ++round) {
    for (auto& connection : slow) ASSERT_TRUE(connection.send(" "));
    EXPECT_EQ(round_trip(port, post(port, PING), 2s).body, PONG);
    EXPECT_EQ(round_trip(port, padded, 5s).body, PONG);
  }
  for (auto& connection : slow) EXPECT_FALSE(connection.closed_by_server(0ms));
  slow.clear();

  // Four whole bodies at the cap, their tool calls held or waiting for their
  // turn, hold all the room large bodies share: a small request still needs
  // none of it.
  page->set_handler([](const test::PageCall&) { return std::nullopt; });
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_state"}})";
  const std::string large = post(port, call + std::string(MAX_MCP_BODY - call.size(), ' '));
  std::vector<Connection> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back(port);
    ASSERT_TRUE(waiting.back().send(large));
  }
  ASSERT_EQ(calls_reached(1), 1u);
  std::this_thread::sleep_for(200ms);  // the last bytes are read
  EXPECT_EQ(round_trip(port, post(port, PING), 2s).body, PONG);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_EQ(calls_reached(i + 1), i + 1);
    const auto held = page->calls()[i];
    page->answer(held.id, *FakePage::editor(held));
  }
  for (auto& connection : waiting) EXPECT_NE(connection.read(5s).body.find("active_sound"), std::string::npos);
}

TEST_F(Http, OversizedDeclarationsAreRefusedBeforeTheBodyIsSent) {
  // With Expect, nobody is invited to send 17 MiB; without it, the answer
  // comes before the body is read.
  Connection expecting(port);
  expecting.send("POST /mcp HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: 17825792\r\n\r\n");
  auto response = expecting.read(2s, true);
  EXPECT_EQ(response.status, 413);
  Connection plain(port);
  plain.send("POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 17825792\r\n\r\n{");
  response = plain.read(2s);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.header("connection"), "close");
  EXPECT_TRUE(plain.closed_by_server(2s));
  // A refused host with Expect gets its answer, not an invitation.
  Connection refused(port);
  refused.send("POST /mcp HTTP/1.1\r\nHost: evil.example\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(refused.read(2s, true).status, 403);
  // An accepted one is invited, then answered.
  Connection invited(port);
  invited.send("POST /mcp HTTP/1.1\r\n" + host() +
               "Expect: 100-continue\r\nContent-Length: " + std::to_string(std::string(PING).size()) + "\r\n\r\n");
  EXPECT_EQ(invited.read(2s, true).status, 100);
  invited.send(PING);
  EXPECT_EQ(invited.read(2s).body, PONG);
}

TEST_F(Http, UnfinishedBodiesAndSlowHeadersHoldUpNobodyElse) {
  {
    // The body that never finishes is refused after the read limit; the head
    // that stopped arriving is dropped.
    Connection unfinished(port);
    unfinished.send("POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"jsonrpc\"");
    Connection slow(port);
    slow.send("POST /mcp HTTP/1.1\r\nHo");
    EXPECT_EQ(unfinished.read(3s).status, 413);
    EXPECT_TRUE(unfinished.closed_by_server(2s));
    EXPECT_EQ(slow.read(3s).status, 0);  // a head that never ended gets no answer
    EXPECT_TRUE(slow.closed_by_server(3s));
  }
  // With limits nobody reaches, others are served while both are held: a
  // server that waited for either would answer nobody until it gave up.
  restart_with_long_limits();
  Connection unfinished(port);
  unfinished.send("POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"jsonrpc\"");
  Connection slow(port);
  slow.send("POST /mcp HTTP/1.1\r\nHo");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
    slow.send(i % 2 ? "s" : "");
  }
  EXPECT_FALSE(unfinished.closed_by_server(0ms));
  EXPECT_FALSE(slow.closed_by_server(0ms));
}

TEST_F(Http, HeadsBeyondTheirLimitsAreRefusedAndTheirMemoryComesBack) {
  const auto lines = [](std::size_t count, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    return out;
  };
  const std::string ping = PING;
  const struct {
    const char* label;
    std::string fields;
    int status;
  } cases[] = {
      {"every header line allowed", lines(net::MAX_HEAD_FIELDS - 3, 8), 200},
      {"one line too many", lines(net::MAX_HEAD_FIELDS - 2, 8), 431},
      {"one line near the byte limit", lines(1, net::MAX_HEAD_BYTES - 200), 200},
      {"one line over it", lines(1, net::MAX_HEAD_BYTES), 431},
  };
  for (const auto& c : cases) {
    // Host, Content-Type and Content-Length are three of the lines.
    const auto response = round_trip(port, post(port, ping, "/mcp", c.fields));
    EXPECT_EQ(response.status, c.status) << c.label;
    if (c.status == 431) {
      EXPECT_EQ(response.header("connection"), "close") << c.label;
    }
  }

  // 256 MiB of header lines: refused once the limit is passed, and the
  // process holds no more memory for it than a few buffers.
  const std::size_t before = test::resident_memory();
  test::reset_peak_memory();
  Connection flood(port);
  ASSERT_TRUE(flood.send("POST /mcp HTTP/1.1\r\n" + host()));
  auto sender = std::async(std::launch::async, [&, line = lines(1, 1020)] {
    for (std::size_t sent = 0; sent < (256u << 20); sent += line.size()) {
      if (!flood.send(line)) break;
    }
  });
  EXPECT_EQ(flood.read(10s).status, 431);
  sender.wait();
  const double grown = (static_cast<double>(test::peak_memory()) - static_cast<double>(before)) / (1 << 20);
  std::printf("[ figure ] peak memory growth while 256 MiB of header lines arrive: %.1f MiB\n", grown);
  EXPECT_LT(grown, 32.0);
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
}

TEST_F(Http, KeepAliveServesManyRequestsAndIdleConnectionsAreClosed) {
  Connection connection(port);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(connection.send(post(port, PING)));
    EXPECT_EQ(connection.read(2s).body, PONG);
  }
  // Nothing more is sent: closed after the keep-alive limit.
  EXPECT_TRUE(connection.closed_by_server(3s));
}

TEST_F(Http, AThousandIdleConnectionsDoNotStopOtherClients) {
  const auto limit = test::raise_file_limit();
  const std::size_t count = std::min<std::size_t>(1000, (limit - 64) / 2);
  std::vector<Connection> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // In bursts no longer than the listen backlog, so no connect waits for a
    // dropped handshake to be sent again.
    if (i % 100 == 99) std::this_thread::sleep_for(50ms);
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  // They are let go, so they hold nothing for long.
  for (std::size_t i = 0; i < count; i += 97) EXPECT_TRUE(idle[i].closed_by_server(5s)) << i;
  idle.clear();
  // With limits nobody reaches, ping is answered while every one of them is
  // still held: it did not wait for any of them to time out.
  restart_with_long_limits();
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 100 == 99) std::this_thread::sleep_for(50ms);
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
  for (std::size_t i = 0; i < count; i += 97) EXPECT_FALSE(idle[i].closed_by_server(0ms)) << i;
}

// Opens `count` connections that each send as much of `first` as the socket
// takes at once and no more, in bursts no longer than the listen backlog.
std::vector<Connection> flood(std::uint16_t port, std::size_t count, const std::string& first) {
  std::vector<Connection> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 100 == 99) std::this_thread::sleep_for(50ms);
    held.emplace_back(port);
    if (!held.back().connected()) continue;
    ::fcntl(held.back().fd(), F_SETFL, O_NONBLOCK);
    held.back().send(first);
  }
  return held;
}

// What the server has sent on `connection` so far, whole; status 0 when
// nothing has come.
test::HttpResponse sent_so_far(Connection& connection) {
  pollfd pfd{connection.fd(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return {};
  return connection.read(1s);
}

// How long one ping takes to be answered; nothing when it is not.
std::optional<std::chrono::milliseconds> timed_ping(std::uint16_t port) {
  const auto started = std::chrono::steady_clock::now();
  const auto response = round_trip(port, post(port, PING), 10s);
  if (response.body != PONG) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

TEST_F(Http, ConnectionsThatSendTooSlowlyGiveTheirSlotsToClientsThatSend) {
  const auto limit = test::raise_file_limit();
  ASSERT_GE(limit, 2 * 2000 + 256u) << "too few descriptors for the flood";
  const struct {
    const char* label;
    std::string sent;  // after the Host line, when not empty
    std::string told;
  } cases[] = {
      {"heads that never end", "", "The request head came too slowly"},
      {"bodies that never come", "Content-Length: 100\r\n\r\n{", "The request body came too slowly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // With limits nobody reaches, only making room lets anyone in.
    restart_with_long_limits();
    auto held = flood(port, 2000, "POST /mcp HTTP/1.1\r\n" + (c.sent.empty() ? "" : host() + c.sent));
    // Right after the flood (its connections may still be in the listen
    // backlog, which the machine's load decides), and once it has held its
    // slots a while.
    const auto first = timed_ping(port);
    ASSERT_TRUE(first.has_value());
    std::printf("[ figure ] a ping during a flood of 2000 %s: %lld ms\n", c.label,
                static_cast<long long>(first->count()));
    std::this_thread::sleep_for(1200ms);
    for (int i = 0; i < 5; ++i) {
      const auto later = timed_ping(port);
      ASSERT_TRUE(later.has_value()) << i;
      EXPECT_LT(*later, 1000ms) << i;
    }
    // Those closed to make room were told why, and those that found none in
    // time that there was none; the slots stay bounded.
    std::size_t open = 0, told = 0;
    for (auto& connection : held) {
      const auto response = sent_so_far(connection);
      if (response.status == 0 && !connection.closed_by_server(0ms)) ++open;
      if (response.status == 408) {
        // A thread the machine kept from running for a second may still
        // have been reading the head of a body that never came.
        told += response.body == c.told;
        EXPECT_TRUE(response.body == c.told || response.body == "The request head came too slowly") << response.body;
      } else if (response.status != 0) {
        EXPECT_EQ(response.status, 503);
        EXPECT_EQ(response.body, "Too many connections\n");
      }
    }
    EXPECT_LE(open, MCP_MAX_CONNECTIONS);
    EXPECT_GT(told, 0u);
  }
}

TEST_F(Http, BodiesThatTrickleGiveTheirRoomToABodySentAtNormalSpeed) {
  restart_with_long_limits();
  test::raise_file_limit();
  const std::string ping = PING;
  const std::string large = post(port, ping + std::string(MAX_MCP_BODY - ping.size(), ' '));
  const auto timed_call = [&] {
    const auto started = std::chrono::steady_clock::now();
    const bool answered = round_trip(port, large, 20s).body == PONG;
    const auto took = std::chrono::steady_clock::now() - started;
    return answered ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(took)) : std::nullopt;
  };
  // What such a call costs on this machine with nobody else there.
  const auto alone = timed_call();
  ASSERT_TRUE(alone.has_value());
  // 200 bodies declared at the cap that sent a little and then stall hold
  // all the room large bodies share.
  const std::string head =
      "POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(MAX_MCP_BODY) + "\r\n\r\n{";
  auto held = flood(port, 200, head + std::string(300 * 1024, ' '));
  // Once they have had their second, they are the slowest senders by far.
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 3; ++i) {
    const auto took = timed_call();
    ASSERT_TRUE(took.has_value()) << i;
    std::printf("[ figure ] a 16 MiB call while 200 trickling bodies hold the budget: %lld ms (alone: %lld ms)\n",
                static_cast<long long>(took->count()), static_cast<long long>(alone->count()));
    // On a loaded machine the call's own cost varies by as much again.
    EXPECT_LT(*took, 2 * *alone + 1000ms) << i;
  }
  std::size_t ended = 0;
  for (auto& connection : held) {
    const auto response = sent_so_far(connection);
    if (response.status == 0) continue;
    EXPECT_EQ(response.status, 408);
    EXPECT_EQ(response.body, "The request body came too slowly");
    ++ended;
  }
  EXPECT_GT(ended, 0u);
}

TEST_F(Http, OnOffAndTheStateItReports) {
  // On while on: nothing changes; the same listener keeps serving.
  EXPECT_TRUE(set_http(bridge, true).ok());
  EXPECT_TRUE(info()["http_running"].get<bool>());
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
  // Off: the port is free at once and can be taken again at once.
  EXPECT_TRUE(set_http(bridge, false).ok());
  EXPECT_TRUE(set_http(bridge, false).ok());
  EXPECT_FALSE(info()["http_running"].get<bool>());
  Connection refused(port);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.connect_error(), ECONNREFUSED);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set_http(bridge, true).ok());
    EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
    ASSERT_TRUE(set_http(bridge, false).ok());
  }
  // Another program holds the port: the start fails and says why, until an
  // explicit off or a successful start.
  // (Another server, which like us sets SO_REUSEADDR, as the port may have
  // connections in TIME_WAIT.)
  const int yes = 1;
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  const std::string expected = "Port " + std::to_string(port) + " is unavailable: Address already in use (os error 98)";
  const Status failed = set_http(bridge, true);
  EXPECT_EQ(failed.error(), expected);
  EXPECT_FALSE(info()["http_running"].get<bool>());
  EXPECT_EQ(info()["http_error"], expected);
  EXPECT_EQ(set_http(bridge, true).error(), expected);
  ::close(other);
  EXPECT_TRUE(set_http(bridge, true).ok());
  EXPECT_EQ(info()["http_error"], nullptr);
  EXPECT_TRUE(info()["http_running"].get<bool>());
  // A failed start is forgotten by an explicit off too.
  EXPECT_TRUE(set_http(bridge, false).ok());
  const int again = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ASSERT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(again, 1), 0);
  EXPECT_FALSE(set_http(bridge, true).ok());
  EXPECT_TRUE(set_http(bridge, false).ok());
  EXPECT_EQ(info()["http_error"], nullptr);
  ::close(again);
}

TEST_F(Http, NoSecondListenerCanShareThePort) {
  for (const int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(other, SOL_SOCKET, option, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << option;
    EXPECT_EQ(errno, EADDRINUSE);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << option;
    ::close(other);
  }
}

// Clients that resolve "localhost" to ::1 first reach the endpoint there,
// with the same checks; nobody else can take that address's port.
TEST_F(Http, TheIpv6LoopbackIsServedWithTheSameChecksAndCannotBeTaken) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const std::string p = std::to_string(port);
  const std::string ping = PING;
  const std::string length = "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n";
  const struct {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"Host: localhost:" + p + "\r\n", 200, PONG},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", 200, PONG},
      {"Host: [::1]:" + p + "\r\n", 200, PONG},
      {"Host: [::1]:" + p + "\r\nOrigin: http://[::1]:" + p + "\r\n", 200, PONG},
      {"Host: [::1]\r\n", 403, "Forbidden host"},
      {"Host: [::1]:" + p + "\r\nOrigin: http://[::1]\r\n", 403, "Forbidden origin"},
      {"Host: localhost:" + p + "\r\nOrigin: http://evil.example\r\n", 403, "Forbidden origin"},
  };
  for (const auto& c : cases) {
    const auto response =
        round_trip(port, "POST /mcp HTTP/1.1\r\n" + c.headers + length + ping, 10s, test::Loopback::v6);
    EXPECT_EQ(response.status, c.status) << c.headers;
    EXPECT_EQ(response.body, c.body) << c.headers;
  }
  // Neither [::1] nor every IPv6 address can be bound at the port, whatever
  // the options.
  for (const int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    for (const in6_addr& address : {in6addr_loopback, in6addr_any}) {
      UniqueFd other(::socket(AF_INET6, SOCK_STREAM, 0));
      const int yes = 1;
      ::setsockopt(other.get(), SOL_SOCKET, option, &yes, sizeof yes);
      ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = address;
      EXPECT_NE(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << option;
      EXPECT_EQ(errno, EADDRINUSE);
    }
  }
  // Turned off, the port is free there too; held there by another program,
  // the endpoint does not start, lest "localhost" reach that program.
  ASSERT_TRUE(set_http(bridge, false).ok());
  UniqueFd other(::socket(AF_INET6, SOCK_STREAM, 0));
  const int yes = 1;
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);
  EXPECT_EQ(set_http(bridge, true).error(), "Port " + p + " is unavailable: Address already in use (os error 98)");
  EXPECT_FALSE(Connection(port).connected());
  other.reset();
  EXPECT_TRUE(set_http(bridge, true).ok());
  EXPECT_EQ(round_trip(port, post(port, PING), 10s, test::Loopback::v6).body, PONG);
}

TEST_F(Http, TurningOffAnswersRequestsInFlightAndDropsIdleClients) {
  Connection idle(port);
  ASSERT_TRUE(idle.send(post(port, PING)));
  ASSERT_EQ(idle.read(2s).body, PONG);
  // A slow page call in flight on another connection.
  page->set_handler(FakePage::delayed(page, 300ms));
  Connection busy(port);
  ASSERT_TRUE(busy.send(post(port, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_state"}})")));
  ASSERT_EQ(calls_reached(1), 1u);
  // The agent turns HTTP off over HTTP: it waits for the lock, then gets its answer.
  Connection control(port);
  ASSERT_TRUE(control.send(post(
      port,
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"agent_control","arguments":{"enabled":false}}})")));
  const auto off = control.read(5s);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.header("connection"), "close");
  EXPECT_EQ(off.body,
            R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\"http_enabled\":false}","type":"text"}]}})");
  const auto answered = busy.read(5s);
  EXPECT_EQ(answered.status, 200);
  EXPECT_NE(answered.body.find("active_sound"), std::string::npos);
  // Nobody can go on talking to it.
  EXPECT_TRUE(idle.closed_by_server(5s));
  EXPECT_TRUE(control.closed_by_server(5s));
  EXPECT_FALSE(Connection(port).connected());
  EXPECT_FALSE(info()["http_running"].get<bool>());
  // And it can be turned on again at once.
  ASSERT_TRUE(set_http(bridge, true).ok());
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
}

// The listening socket of this process at `port`.
int listening_socket(std::uint16_t port) {
  DIR* fds = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
        listening) {
      found = fd;
    }
  }
  ::closedir(fds);
  return found;
}

TEST_F(Http, AListenerThatEndsByItselfIsReportedAndCanBeRestarted) {
  Connection idle(port);
  ASSERT_TRUE(idle.send(post(port, PING)));
  ASSERT_EQ(idle.read(2s).body, PONG);
  const int fd = listening_socket(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accepting now fails, as on a broken socket
  for (int i = 0; i < 100 && info()["http_running"].get<bool>(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(info()["http_running"].get<bool>());
  EXPECT_EQ(info()["http_error"], "The HTTP listener stopped: Invalid argument (os error 22)");
  EXPECT_TRUE(idle.closed_by_server(5s));
  ASSERT_TRUE(set_http(bridge, true).ok());
  EXPECT_TRUE(info()["http_running"].get<bool>());
  EXPECT_EQ(info()["http_error"], nullptr);
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
}

TEST_F(Http, ToolCallsFromManyClientsRunOneAtATime) {
  // The page holds every call until the test answers it.
  page->set_handler([](const test::PageCall&) { return std::nullopt; });
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"effect","arguments":{"action":"reverse"}}})";
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      Connection connection(port);
      int good = 0;
      for (int i = 0; i < 2; ++i) {
        connection.send(post(port, call));
        good += connection.read(10s).body.find("active_sound") != std::string::npos;
      }
      return good;
    }));
  }
  // Ping is answered while the first call is held and the rest wait behind it.
  ASSERT_EQ(calls_reached(1), 1u);
  EXPECT_EQ(round_trip(port, post(port, PING)).body, PONG);
  EXPECT_EQ(page->calls().size(), 1u);
  // Each call reaches the page only once the one before it is answered.
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(calls_reached(i + 1), i + 1);
    const auto held = page->calls()[i];
    page->answer(held.id, *FakePage::editor(held));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), 2);
  EXPECT_EQ(page->calls().size(), 16u);
  EXPECT_EQ(page->most_open(), 1);
}

TEST_F(Http, ACallWhoseClientLeftBeforeItsTurnIsDroppedOneThatStartedFinishes) {
  page->set_handler(FakePage::delayed(page, 300ms));
  const auto call = [&](int id) {
    return post(port, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"effect","arguments":{"action":"reverse"}}})");
  };
  {
    // The first is running when its client goes; the second is still waiting.
    Connection started(port), waiting(port);
    ASSERT_TRUE(started.send(call(1)));
    ASSERT_EQ(calls_reached(1), 1u);
    ASSERT_TRUE(waiting.send(call(2)));
    std::this_thread::sleep_for(50ms);
  }
  Connection last(port);
  ASSERT_TRUE(last.send(call(3)));
  const auto answer = last.read(5s);
  EXPECT_NE(answer.body.find(R"("id":3)"), std::string::npos) << answer.body;
  const auto calls = page->calls();
  EXPECT_EQ(calls.size(), 2u);  // the first and the last
  EXPECT_EQ(page->most_open(), 1);
}

TEST_F(Http, BodiesOfTinyValuesAreBoundedInWhatTheyCreate) {
  // 16 MiB of small objects, four at once: each is refused once it has made
  // its share of values, and only a few are parsed at the same time.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":[)";
  while (body.size() < MAX_MCP_BODY - 32) body += R"({"b":0},)";
  body += R"({"b":0}]}})";
  const std::string request = post(port, body);
  const std::size_t before = test::resident_memory();
  test::reset_peak_memory();
  std::vector<std::future<test::HttpResponse>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::async(std::launch::async, [&] { return round_trip(port, request, 60s); }));
  }
  for (auto& client : clients) {
    const auto response = client.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("Parse error: more than " + std::to_string(MAX_MESSAGE_VALUES) + " values"),
              std::string::npos)
        << response.body.substr(0, 200);
  }
  const double grown = (static_cast<double>(test::peak_memory()) - static_cast<double>(before)) / (1 << 20);
  std::printf("[ figure ] peak memory growth for four 16 MiB bodies of small objects at once: %.0f MiB\n", grown);
  EXPECT_LT(grown, 256.0);
}

// Runs an endpoint in a child process whose descriptors are nearly all taken
// by half-sent requests, and reports what went wrong (nothing: empty).
std::string out_of_descriptors() {
  const std::uint16_t port = test::free_port();
  automation::BridgeOptions options;
  auto bridge = std::make_shared<automation::Bridge>(port, false, options);
  // Limits nobody reaches here: an answer that waited for a held connection
  // to time out would not come while they are all still held.
  attach_http(bridge, {.read = 600s, .write = 600s, .keep_alive = 600s});
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  page->report_ready();
  if (!set_http(bridge, true).ok()) return "no endpoint";
  const rlimit low{256, 256};
  if (::prlimit(0, RLIMIT_NOFILE, &low, nullptr) != 0) return "prlimit failed";
  std::vector<Connection> held;
  for (std::size_t i = 0; i < 10; ++i) {
    held.emplace_back(port);
    if (!held.back().connected() || !held.back().send("POST /mcp HTTP/1.1\r\n"))
      return "could not hold " + std::to_string(i);
  }
  std::this_thread::sleep_for(100ms);
  // Every other descriptor taken, then one given back: the client takes it
  // and the server has none left for its side.
  std::vector<UniqueFd> taken;
  for (UniqueFd fd(::dup(0)); fd; fd.reset(::dup(0))) taken.push_back(std::move(fd));
  taken.pop_back();
  std::string report;
  Connection last(port);
  if (!last.connected()) return "the last connection failed";
  const auto refused = last.read(30s);
  if (refused.status != 503 || refused.body != "Too many connections\n") {
    report += "the connection without a descriptor got " + std::to_string(refused.status) + "; ";
  }
  for (auto& one : held) {
    if (one.closed_by_server(0ms)) report += "a held connection was closed; ";
  }
  // Once the half-sent ones are gone, everyone is served again.
  held.clear();
  taken.clear();
  std::this_thread::sleep_for(100ms);
  if (round_trip(port, post(port, PING), 2s).body != PONG) report += "ping failed afterwards; ";
  if (!set_http(bridge, false).ok()) report += "could not stop; ";
  return report;
}

TEST(HttpDescriptors, AConnectionWithNoDescriptorLeftIsAnswered503AndServiceResumes) {
  EXPECT_EQ(test::in_child(out_of_descriptors), "");
}

// Runs an endpoint in a child process on a network of its own whose loopback
// has no IPv6 address, and reports what went wrong (nothing: empty; "skip":
// no such network could be made).
std::string without_ipv6() {
  if (const std::string made = test::own_network(); !made.empty()) return made;
  test::write_file("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1");
  if (test::has_ipv6_loopback()) return "::1 is still there";
  const std::uint16_t port = test::free_port();
  auto bridge = std::make_shared<automation::Bridge>(port, false, automation::BridgeOptions{});
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  page->report_ready();
  if (const Status on = set_http(bridge, true); !on) return "no endpoint: " + on.error();
  std::string report;
  if (round_trip(port, post(port, PING), 2s).body != PONG) report += "ping failed; ";
  if (!set_http(bridge, false).ok()) report += "could not stop; ";
  return report;
}

TEST(HttpWithoutIpv6, AMachineWithoutAnIpv6LoopbackIsServedOn127001Alone) {
  const std::string report = test::in_child(without_ipv6);
  if (report == "skip") GTEST_SKIP() << "making a network of its own needs root";
  EXPECT_EQ(report, "");
}

TEST_F(Http, ACallForAnAbsentPageEndsWithTheReadyTimeout) {
  ASSERT_TRUE(set_http(bridge, false).ok());
  start(300ms, false);
  const auto response = round_trip(
      port, post(port, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_state"}})"), 5s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Ovra Sound's window did not finish loading","type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace ovra::mcp
