// ovra-cli against endpoints that misbehave and arguments files that are not
// files: every exchange ends by its deadline with bounded memory, the program
// exits 1 with a clear text, and nothing an endpoint sends reaches the
// terminal as a control character.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "cli/endpoint.h"
#include "cli/terminal.h"
#include "http_client.h"
#include "net/head.h"
#include "net/listener.h"
#include "net/socket_owner.h"
#include "support.h"

namespace ovra::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server of our own user that reads each request's head and then
// answers with `behaviour`, which ends when the client goes or after a
// minute at most.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(std::function<void(int fd)> behaviour) {
    net::ListenerHooks hooks;
    hooks.serve = [behaviour](net::Listener& listener, int fd) {
      std::string after;
      const auto head = net::read_head(listener, fd, {}, &after);
      if (std::holds_alternative<std::string>(head)) behaviour(fd);
    };
    auto started = net::Listener::start({}, std::move(hooks));
    EXPECT_TRUE(started.ok()) << started.error();
    if (started.ok()) listener_ = std::move(started).value();
  }
  ~FakeEndpoint() {
    listener_->stop();
    listener_->wait_idle();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  std::shared_ptr<net::Listener> listener_;
};

// `piece` again and again, `gap` apart, until the client goes.
std::function<void(int)> endless(std::string first, std::string piece, std::chrono::milliseconds gap) {
  return [=](int fd) {
    if (!send_all(fd, first, 60s, -1)) return;
    for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
      if (!send_all(fd, piece, 60s, -1)) return;
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
  };
}

const std::string LINES = [] {
  std::string lines;
  while (lines.size() < 65536) lines += "X-Filler: " + std::string(100, 'x') + "\r\n";
  return lines;
}();
const std::string ZEROS(65536, '0');

TEST(ClientExchange, BadEndpointsEndByTheDeadlineWithBoundedMemory) {
  const struct {
    const char* label;
    std::function<void(int)> behaviour;
    std::string error;
  } cases[] = {
      {"a head that never ends, slowly", endless("HTTP/1.1 200 OK\r\n", "X-A: b\r\n", 20ms),
       "the endpoint did not answer in time"},
      {"a head that never ends, quickly", endless("HTTP/1.1 200 OK\r\n", LINES, 0ms),
       "the endpoint's answer head is longer than 64 KiB"},
      {"an answer declared at 500 MiB", endless("HTTP/1.1 200 OK\r\nContent-Length: 524288000\r\n\r\n", ZEROS, 0ms),
       "the endpoint's answer is larger than 16 MiB"},
      {"an answer without a length that never ends", endless("HTTP/1.1 200 OK\r\n\r\n", ZEROS, 0ms),
       "the endpoint's answer is larger than 16 MiB"},
      {"an answer a byte at a time", endless("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "0", 20ms),
       "the endpoint did not answer in time"},
  };
  for (const auto& c : cases) {
    FakeEndpoint endpoint(c.behaviour);
    const std::size_t before = test::resident_memory();
    test::reset_peak_memory();
    const auto start = Clock::now();
    const auto answer = post_message(endpoint.port(), {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, 1s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer.ok()) << c.label;
    EXPECT_EQ(answer.error(), c.error) << c.label;
    // Far less than the endpoint goes on for.
    EXPECT_LT(took, 20s) << c.label;
    const double grown = (static_cast<double>(test::peak_memory()) - static_cast<double>(before)) / (1 << 20);
    std::printf("[ figure ] %s: peak memory growth %.1f MiB\n", c.label, grown);
    EXPECT_LT(grown, 48.0) << c.label;
  }
}

std::string client_path() { return (std::filesystem::path(test::exe_path()).parent_path() / "ovra-cli").string(); }

TEST(ClientProgram, HostileArgumentsFilesAreRefusedBeforeAnythingIsAsked) {
  test::TempDir dir;
  const auto fifo = dir / "arguments.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = dir / "large.json";
  test::write_file(large, "{\"a\":\"" + std::string(16u << 20, 'a') + "\"}");
  const auto fine = dir / "fine.json";
  test::write_file(fine, "\xEF\xBB\xBF{\"action\":\"list\"}");
  // Nobody listens there: a file that was read goes on to connect and fails so.
  const std::string port = std::to_string(test::free_port());
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "cannot read /dev/zero: it is not a regular file"},
      {fifo.string(), "cannot read " + fifo.string() + ": it is not a regular file"},
      {dir.path().string(), "cannot read " + dir.path().string() + ": it is not a regular file"},
      {large.string(), "cannot read " + large.string() + ": it is larger than 16 MiB"},
      // procfs says 0 bytes and gives far more.
      {"/proc/self/pagemap", "cannot read /proc/self/pagemap: it is larger than 16 MiB"},
      {(dir / "missing.json").string(),
       "cannot read " + (dir / "missing.json").string() + ": No such file or directory (os error 2)"},
      {fine.string(),
       "Ovra Sound is not running with its endpoint at http://127.0.0.1:" + port + "/mcp; add -Launch to start it."},
  };
  for (const auto& c : cases) {
    const auto run = test::run_process({client_path(), "-Port", port, "-ArgumentsFile", c.path},
                                       {{"XDG_RUNTIME_DIR", dir.path().string()}});
    EXPECT_EQ(run.exit_code, 1) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_EQ(run.err, "ovra-cli: " + c.error + "\n") << c.path;
  }
}

TEST(ClientProgram, AHugeAnswerEndsTheProgramWithOneAndAText) {
  for (const std::string head : {"HTTP/1.1 200 OK\r\nContent-Length: 524288000\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}) {
    FakeEndpoint endpoint(endless(head, ZEROS, 0ms));
    const std::string port = std::to_string(endpoint.port());
    const auto run = test::run_process({client_path(), "-Port", port});
    EXPECT_EQ(run.exit_code, 1) << head;
    EXPECT_EQ(run.out, "") << head;
    EXPECT_EQ(run.err, "ovra-cli: http://127.0.0.1:" + port +
                           "/mcp is not Ovra Sound's endpoint: the endpoint's answer is larger than 16 MiB\n")
        << head;
  }
}

// Answers each connection with the next of `answers` (the last again once
// they run out), and lets the client read it before closing.
std::function<void(int)> in_turn(std::vector<std::string> answers) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers = std::move(answers), next](int fd) {
    const std::size_t i = std::min(next->fetch_add(1), answers.size() - 1);
    if (send_all(fd, answers[i], 5s, -1)) net::drain_before_close(fd, 5s, -1, 65536);
  };
}

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Valid UTF-8 without a control character but the line feed that ends it,
// and without a bidirectional control.
bool safe_on_a_terminal(const std::string& text) {
  if (text.empty()) return true;
  if (!text.ends_with('\n') || !is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next < 0xA0)) return false;
  }
  for (const char* bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(bidi) != std::string::npos) return false;
  }
  return true;
}

// The bidirectional controls would reorder what the user reads ("evil" shown
// as "live", a path's end shown first); their neighbours are plain text.
TEST(Printable, BidirectionalControlsAreEscapedAndTheirNeighboursKept) {
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"\u2029\u202a\u202b\u202c\u202d\u202e\u202f", "\u2029\\u202a\\u202b\\u202c\\u202d\\u202e\u202f"},
      {"\u2065\u2066\u2067\u2068\u2069\u206a", "\u2065\\u2066\\u2067\\u2068\\u2069\u206a"},
      {"file\u202egnp.exe", "file\\u202egnp.exe"},
      {"\u2066\u2066", "\\u2066\\u2066"},
      {"\u200f\u061c", "\u200f\u061c"},  // marks, not controls: they reorder nothing around them
  };
  for (const auto& c : cases) {
    const std::string raw = c.raw;
    const std::string shown = c.shown;
    EXPECT_EQ(printable(raw), shown) << c.raw;
    // In JSON the escape is the same character again.
    EXPECT_EQ(printable_json(nlohmann::json{{raw, raw}}), "{\"" + shown + "\":\"" + shown + "\"}") << c.raw;
    EXPECT_EQ(nlohmann::json::parse(printable_json(raw)), raw) << c.raw;
  }
  // Cut short at the text's end, a sequence is invalid UTF-8 and shown as such.
  EXPECT_EQ(printable("a\xE2\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ClientProgram, NothingAnEndpointSendsReachesTheTerminalAsAControlCharacter) {
  // Set the terminal's title, clear the screen, go back to the line's start;
  // CSI alone (not UTF-8) and as U+009B; DEL.
  // CSI alone (not UTF-8) and as U+009B; DEL; a right-to-left override.
  const std::string raw =
      "\x1b]0;owned\x07\x1b[2J\r\x9b"
      "31m\xc2\x9b\x7f\xe2\x80\xae";
  const std::string in_json = R"(\u001b]0;owned\u0007\u001b[2J\r\u009b31m\u007f\u202e)";
  const std::string shown = R"(\u001b]0;owned\u0007\u001b[2J\u000d\u009b31m\u007f\u202e)";
  const std::string initialized =
      http_answer(200, R"({"id":1,"jsonrpc":"2.0","result":{"serverInfo":{"name":"ovrasound"}}})");
  const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const auto rpc_error = [&](int id) {
    return http_answer(200, R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","error":{"code":1,"message":")" +
                                in_json + R"("}})");
  };
  const struct {
    const char* label;
    std::vector<std::string> answers;
    int exit_code;
    std::string out;
    std::string err;  // after "ovra-cli: {url} "; empty: any text
  } cases[] = {
      {"an error body",
       {http_answer(500, raw)},
       1,
       "",
       "is not Ovra Sound's endpoint: HTTP 500: \\u001b]0;owned\\u0007\\u001b[2J\\u000d\xEF\xBF\xBD"
       "31m\\u009b\\u007f\\u202e\n"},
      {"a JSON-RPC error", {rpc_error(1)}, 1, "", "is not Ovra Sound's endpoint: " + shown + "\n"},
      {"an answer that is not JSON", {http_answer(200, "[\"" + raw)}, 1, "", ""},
      {"a tool's failure", {initialized, accepted, rpc_error(2)}, 1, "", ""},
      {"a tool's result",
       {initialized, accepted,
        http_answer(200,
                    R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")" + in_json + R"(","type":"text"}]}})")},
       0,
       R"({"content":[{"text":")" + in_json +
           R"(","type":"text"}]})"
           "\n",
       ""},
  };
  for (const auto& c : cases) {
    FakeEndpoint endpoint(in_turn(c.answers));
    const std::string url = endpoint_url(endpoint.port());
    const auto run = test::run_process({client_path(), "-Port", std::to_string(endpoint.port())});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.label;
    EXPECT_EQ(run.out, c.out) << c.label;
    EXPECT_TRUE(safe_on_a_terminal(run.out)) << c.label;
    EXPECT_TRUE(safe_on_a_terminal(run.err)) << c.label << ": " << run.err;
    if (c.exit_code != 0) {
      EXPECT_TRUE(run.err.starts_with("ovra-cli: ")) << c.label;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, "ovra-cli: " + url + " " + c.err) << c.label;
    }
  }
}

// In a network of its own whose system picks local ports from `port` alone,
// connecting to that port while nobody listens connects a socket to itself.
// Reports what went wrong (nothing: empty; "skip": no such network).
std::string probes_of_a_port_nobody_listens_on() {
  if (const std::string made = test::own_network(); !made.empty()) return made;
  const auto only = [](std::uint16_t port) {
    test::write_file("/proc/sys/net/ipv4/ip_local_port_range", std::to_string(port) + " " + std::to_string(port));
  };
  const auto listen_on = [](std::uint16_t port) {
    net::ListenerHooks hooks;
    hooks.serve = [](net::Listener&, int) {};
    net::ListenerOptions options;
    options.port = port;
    return net::Listener::start(options, std::move(hooks));
  };
  std::string report;
  // The cause: a plain client's socket, connected to itself or closed
  // moments ago, holds the port, and the endpoint cannot bind it although
  // nothing listens there.
  constexpr std::uint16_t HELD = 40000;
  only(HELD);
  {
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(HELD);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return "the plain probe did not connect: " + last_os_error();
    }
    if (!net::connected_to_itself(probe.get())) report += "the plain probe is not connected to itself; ";
    const auto nobody = net::listener_uid(HELD);
    if (!nobody.ok() || nobody->has_value()) report += "something listens on the held port; ";
    const auto beside = listen_on(HELD);
    if (beside.ok() || beside.error() != os_error_text(EADDRINUSE)) {
      report += "beside the plain probe: " + (beside.ok() ? std::string("started") : beside.error()) + "; ";
    }
  }
  const auto after = listen_on(HELD);
  if (after.ok() || after.error() != os_error_text(EADDRINUSE)) report += "after the plain probe closed: started; ";

  // ovra-cli's probes find nobody there and leave the port to the editor.
  constexpr std::uint16_t OURS = 40002;
  only(OURS);
  for (int i = 0; i < 3; ++i) {
    const auto answer = post_message(OURS, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, 2s);
    if (!answer.ok()) report += "our probe failed: " + answer.error() + "; ";
    if (answer.ok() && !answer->refused) report += "our probe found an answer; ";
    const auto verified = verify_endpoint(OURS);
    if (!verified.ok() || !verified->refused) report += "verifying found something; ";
  }
  const auto started = listen_on(OURS);
  if (!started.ok()) report += "after our probes: " + started.error() + "; ";
  return report;
}

TEST(ClientProbes, AProbeThatConnectsToItselfFindsNobodyAndLeavesThePortFree) {
  const std::string report = test::in_child(probes_of_a_port_nobody_listens_on);
  if (report == "skip") GTEST_SKIP() << "making a network of its own needs root";
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace ovra::cli
