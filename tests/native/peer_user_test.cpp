// Loopback ports are open to every local user: who is at the other end, and
// the agent endpoint keeping to programs of our own user. The other user is
// nobody, played with setpriv (needs root; skipped otherwise).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "fake_page.h"
#include "http_client.h"
#include "mcp/http.h"
#include "net/socket_owner.h"
#include "shell_xvfb.h"
#include "support.h"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
using ovra::UniqueFd;

constexpr uid_t NOBODY = 65534;

// Node, as nobody, running `script` with `args` (its process.argv[1..]).
class OtherUser {
 public:
  OtherUser(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "node",
                                     "-e",      script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    child_ = std::make_unique<Child>(argv, env, dir_ / "out", dir_ / "err");
  }
  // Standard output once the program has ended (at most `seconds`).
  std::string finish(int seconds = 20) {
    EXPECT_GE(child_->wait_up_to(seconds * 1000), 0) << "still running";
    return read_file(dir_ / "out");
  }
  bool says(const std::string& text) { return wait_for_text(dir_ / "out", text, 20); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// Sends `request` on connecting (to 127.0.0.1 unless an address follows) and
// prints every byte that comes back.
constexpr const char* CLIENT =
    "const s = require('net').connect(+process.argv[1], process.argv[3] || '127.0.0.1', () => "
    "s.write(process.argv[2]));"
    "s.on('data', (d) => process.stdout.write(d)); s.on('error', () => {}); s.on('close', () => process.exit(0));";
// Listens at 127.0.0.1 unless an address follows the port.
constexpr const char* SERVER =
    "require('net').createServer(() => {}).listen(+process.argv[1], process.argv[2] || '127.0.0.1', () => "
    "console.log('up'));";
// Tries to listen at `port` and `address` (IPv6 only), with SO_REUSEPORT
// when "reuse" follows; prints "up", or the error's code, and ends.
constexpr const char* SERVER_AT =
    "require('net').createServer(() => {}).on('error', (e) => { console.log(e.code); process.exit(0); })"
    ".listen({port: +process.argv[1], host: process.argv[2], ipv6Only: true, reusePort: process.argv[3] === 'reuse'},"
    " () => { console.log('up'); process.exit(0); });";

class PeerUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  }
};

int listen_here(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST_F(PeerUser, TheKernelTellsWhoseProgramIsAtTheOtherEnd) {
  // Our own client, seen from both ends.
  std::uint16_t port = 0;
  UniqueFd listening(listen_here(port));
  Connection ours(port);
  ASSERT_TRUE(ours.connected());
  UniqueFd accepted(::accept(listening.get(), nullptr, nullptr));
  for (const int fd : {accepted.get(), ours.fd()}) {
    const auto owner = net::peer_uid(fd);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());
  }

  // Another user's client.
  OtherUser client(CLIENT, {std::to_string(port), ""});
  UniqueFd theirs(::accept(listening.get(), nullptr, nullptr));
  const auto owner = net::peer_uid(theirs.get());
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, NOBODY);
  theirs.reset();
  client.finish();

  // Another user's server: its listener, and the end we reached.
  const std::uint16_t held = free_port();
  EXPECT_EQ(net::listener_uid(held).value(), std::nullopt);
  OtherUser server(SERVER, {std::to_string(held)});
  ASSERT_TRUE(server.says("up"));
  EXPECT_EQ(net::listener_uid(held).value(), std::optional<uid_t>(NOBODY));
  Connection reached(held);
  ASSERT_TRUE(reached.connected());
  EXPECT_EQ(net::peer_uid(reached.fd()).value(), NOBODY);
  EXPECT_EQ(net::listener_uid(port).value(), std::optional<uid_t>(::geteuid()));
}

// The agent endpoint answers another user's program 403 before reading its
// request, and ours exactly as before.
TEST_F(PeerUser, TheAgentEndpointServesOurUserOnly) {
  // The agent endpoint, with a page that is ready.
  const std::uint16_t port = free_port();
  auto bridge = std::make_shared<automation::Bridge>(port, false, automation::BridgeOptions{});
  auto page = std::make_shared<FakePage>(bridge);
  bridge->set_app(page);
  page->report_ready();
  ASSERT_TRUE(mcp::set_http(bridge, true).ok());

  struct Case {
    const char* label;
    std::uint16_t port;
    Loopback to;
    std::string request;
    std::string refusal_body;
    std::string our_body;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<Case> cases = {
      {"agent endpoint", port, Loopback::v4, post(port, ping), "Forbidden user",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  if (has_ipv6_loopback()) {
    cases.push_back({"agent endpoint at [::1]", port, Loopback::v6,
                     "POST /mcp HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                         "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
                     "Forbidden user", R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  }
  for (const auto& c : cases) {
    OtherUser other(CLIENT, {std::to_string(c.port), c.request, c.to == Loopback::v6 ? "::1" : "127.0.0.1"});
    const std::string reply = other.finish();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.label << "\n" << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.refusal_body)) << c.label << "\n" << reply;
    // Nothing was read: no tool ran.
    const auto ours = round_trip(c.port, c.request, std::chrono::seconds(10), c.to);
    EXPECT_EQ(ours.status, 200) << c.label;
    EXPECT_EQ(ours.body, c.our_body) << c.label;
  }
  EXPECT_TRUE(mcp::set_http(bridge, false).ok());
}

// A client that resolves "localhost" to ::1 first would reach whatever
// listens there: another user cannot take it while the endpoint is on, and
// one that holds it already keeps the endpoint from starting.
TEST_F(PeerUser, AnotherUserCannotTakeTheEndpointsPortAtTheIpv6Loopback) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const std::uint16_t port = free_port();
  auto bridge = std::make_shared<automation::Bridge>(port, false, automation::BridgeOptions{});
  ASSERT_TRUE(mcp::set_http(bridge, true).ok());
  for (const char* address : {"::1", "::"}) {
    for (const char* reuse : {"", "reuse"}) {
      OtherUser other(SERVER_AT, {std::to_string(port), address, reuse});
      EXPECT_EQ(other.finish(), "EADDRINUSE\n") << address << " " << reuse;
    }
  }
  EXPECT_TRUE(mcp::set_http(bridge, false).ok());
}

TEST_F(PeerUser, AnAgentPortHeldByAnotherUserIsSaidToBe) {
  std::vector<std::string> addresses = {"127.0.0.1"};
  if (has_ipv6_loopback()) addresses.push_back("::1");
  for (const auto& address : addresses) {
    const std::uint16_t port = free_port();
    OtherUser holder(SERVER, {std::to_string(port), address});
    ASSERT_TRUE(holder.says("up")) << address;
    auto bridge = std::make_shared<automation::Bridge>(port, false, automation::BridgeOptions{});
    const Status failed = mcp::set_http(bridge, true);
    EXPECT_EQ(failed.error(),
              "Port " + std::to_string(port) +
                  " is unavailable: Address already in use (os error 98); another user's program holds it")
        << address;
  }
}

TEST_F(PeerUser, TheClientRefusesAnEndpointOfAnotherUser) {
  const std::uint16_t port = free_port();
  OtherUser holder(SERVER, {std::to_string(port)});
  ASSERT_TRUE(holder.says("up"));
  const std::string client = (std::filesystem::path(exe_path()).parent_path() / "ovra-cli").string();
  const auto r = run_process({client, "-Port", std::to_string(port), "-ConnectOnly"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("belongs to another user's program (uid 65534)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ovra::test
