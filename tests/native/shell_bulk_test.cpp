// The loopback transfer channel over raw sockets: what it serves, what it
// refuses, and that it lets go of everything in time.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "http_client.h"
#include "shell/bulk_memory.h"
#include "shell/bulk_server.h"

namespace ovra::test {
namespace {

using shell::BulkOptions;
using shell::BulkServer;
using namespace std::chrono_literals;

// The only Origin the server serves, and the value it echoes back in access-control-allow-origin.
constexpr const char* OURS = "ovra://localhost";

// Reproducible pseudo-random bytes: a linear congruential step per byte, keeping the top eight
// bits. A transfer that drops, repeats or reorders bytes then fails the comparison, and different
// seeds or sizes give different bodies.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the step relies on.
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// A failed start is reported as a test failure with the server's error text and yields null, so
// each test follows with ASSERT_TRUE on the pointer.
std::unique_ptr<BulkServer> start(BulkOptions options = {}) {
  auto started = BulkServer::start(std::move(options));
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  return started.ok() ? std::move(started.value()) : nullptr;
}

// "/{token}" of an offer's address.
std::string target_of(const std::string& url) { return url.substr(url.rfind('/')); }

std::string get(const BulkServer& server, const std::string& target, const std::string& origin = OURS,
                const std::string& extra = "") {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  if (!origin.empty()) request += "Origin: " + origin + "\r\n";
  return request + extra + "\r\n";
}

// The 20 s limit leaves room for the largest bodies here, 48 MiB and more, to cross loopback.
HttpResponse fetch(const BulkServer& server, const std::string& request) {
  return round_trip(server.port(), request, 20s);
}

TEST(BulkServer, ServesAnOfferOnceIntactAndOnlyToOurPage) {
  auto server = start();
  ASSERT_TRUE(server);
  // 48 MiB plus 13 bytes, an odd size, so a transfer that stops on a buffer boundary shows up.
  const std::string bytes = pattern((48u << 20) + 13, 7);
  const std::string url = server->offer(bytes);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(server->port()) + "/")) << url;
  // "/" plus 32 hex digits gives 33 characters.
  EXPECT_EQ(target_of(url).size(), 33u) << "128 bits in hex";
  // held() counts offers whose bytes the server still keeps.
  EXPECT_EQ(server->held(), 1u);

  const auto first = fetch(*server, get(*server, target_of(url)));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("access-control-allow-origin"), OURS);
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(first.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(first.body == bytes) << "the body differs (" << first.body.size() << " bytes)";

  // The first fetch spent the token, so the same target now gets 404.
  const auto again = fetch(*server, get(*server, target_of(url)));
  EXPECT_EQ(again.status, 404) << "a token serves one request";
  // held() may reach zero only after the client already has the body, so the test polls for up to
  // about a second.
  for (int i = 0; i < 100 && server->held() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->held(), 0u);
}

// The page that could not reach the channel takes the bytes back once, and
// only while nobody has fetched them.
TEST(BulkServer, AnOfferIsWithdrawnOnceWhileUnfetched) {
  // A 300 ms lifetime lets the last offer below expire within the 400 ms sleep.
  BulkOptions options;
  options.token_lifetime = 300ms;
  auto server = start(options);
  ASSERT_TRUE(server);
  // withdraw takes the bare token, without the leading slash that target_of keeps.
  const auto token = [](const std::string& url) { return target_of(url).substr(1); };
  const std::string waiting = server->offer(std::string("abc"));
  // A successful withdrawal hands back the offered bytes, read through raw_data and raw_size, and
  // drops the server's hold at once.
  const auto back = server->withdraw(token(waiting));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(shell::raw_data(*back), shell::raw_size(*back)), "abc");
  EXPECT_EQ(server->held(), 0u);
  EXPECT_FALSE(server->withdraw(token(waiting)).has_value()) << "withdrawn twice";
  EXPECT_EQ(fetch(*server, get(*server, target_of(waiting))).status, 404) << "served after it was withdrawn";

  const std::string fetched = server->offer(std::string("def"));
  EXPECT_EQ(fetch(*server, get(*server, target_of(fetched))).body, "def");
  // A served token can no longer be withdrawn, so the same bytes cannot both reach the channel and
  // come back to the page.
  EXPECT_FALSE(server->withdraw(token(fetched)).has_value()) << "withdrawn after it was served";
  // Thirty-two zeros has the shape of a token but was never issued.
  EXPECT_FALSE(server->withdraw(std::string(32, '0')).has_value()) << "an unknown token";
  const std::string expired = server->offer(std::string("ghi"));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(server->withdraw(token(expired)).has_value()) << "withdrawn after it expired";
}

// Two hundred offers must give 200 distinct tokens made only of lowercase hex digits.
TEST(BulkServer, TokensAreUnguessableAndDistinct) {
  auto server = start();
  ASSERT_TRUE(server);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = target_of(server->offer("x")).substr(1);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Each case makes a fresh offer and sends one bad request for it. The refusal must carry no CORS
// header and none of the offered bytes. A proper fetch afterwards shows whether the bad request
// spent the token.
TEST(BulkServer, RefusesEveryOtherRequestWithoutCors) {
  auto server = start();
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string origin = std::string("Origin: ") + OURS + "\r\n";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& target)> request;  // given a live offer's target
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", [&](const std::string&) { return get(*server, "/"); }, 404},
      {"unknown token", [&](const std::string&) { return get(*server, "/" + std::string(32, 'a')); }, 404},
      {"token with a suffix", [&](const std::string& t) { return get(*server, t + "0"); }, 404},
      {"token with a query", [&](const std::string& t) { return get(*server, t + "?a"); }, 404},
      {"token in upper case",
       [&](const std::string& t) {
         std::string upper = t;
         // Tokens are lowercase hex, so upper-casing changes them, and the lookup is exact and
         // must miss.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return get(*server, upper);
       },
       404},
      {"foreign origin", [&](const std::string& t) { return get(*server, t, "http://evil.example"); }, 403},
      {"opaque origin", [&](const std::string& t) { return get(*server, t, "null"); }, 403},
      {"our origin with a path", [&](const std::string& t) { return get(*server, t, "ovra://localhost/"); }, 403},
      {"no origin", [&](const std::string& t) { return get(*server, t, ""); }, 403},
      {"other host name",
       [&](const std::string& t) {
         return "GET " + t + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + origin + "\r\n";
       },
       421},
      {"rebound name",
       [&](const std::string& t) { return "GET " + t + " HTTP/1.1\r\nHost: evil.example\r\n" + origin + "\r\n"; }, 421},
      {"no host", [&](const std::string& t) { return "GET " + t + " HTTP/1.1\r\n" + origin + "\r\n"; }, 421},
      {"two hosts", [&](const std::string& t) { return "GET " + t + " HTTP/1.1\r\n" + host + host + origin + "\r\n"; },
       400},
      {"two origins",
       [&](const std::string& t) { return "GET " + t + " HTTP/1.1\r\n" + host + origin + origin + "\r\n"; }, 400},
      {"folded header",
       [&](const std::string& t) { return "GET " + t + " HTTP/1.1\r\n" + host + origin + " x\r\n\r\n"; }, 400},
      {"not http", [&](const std::string& t) { return "GET " + t + " SPDY/3\r\n" + host + origin + "\r\n"; }, 400},
      {"put",
       [&](const std::string& t) {
         return "PUT " + t + " HTTP/1.1\r\n" + host + origin + "Content-Length: 3\r\n\r\nabc";
       },
       405},
      {"preflight",
       [&](const std::string& t) {
         return "OPTIONS " + t + " HTTP/1.1\r\n" + host + origin + "Access-Control-Request-Method: GET\r\n\r\n";
       },
       405},
      // Answered at once: the announced terabyte is never waited for.
      {"oversized body",
       [&](const std::string& t) { return get(*server, t, OURS, "Content-Length: 1099511627776\r\n"); }, 413},
      {"chunked body", [&](const std::string& t) { return get(*server, t, OURS, "Transfer-Encoding: chunked\r\n"); },
       413},
      {"huge head",
       [&](const std::string& t) {
         // The padding value alone is BULK_MAX_REQUEST_HEAD bytes long, so the head as a whole
         // exceeds the limit.
         return get(*server, t, OURS, "X-Pad: " + std::string(shell::BULK_MAX_REQUEST_HEAD, 'p') + "\r\n");
       },
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = "secret reply";
    const std::string target = target_of(server->offer(bytes));
    const auto refused = fetch(*server, c.request(target));
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.header("access-control-allow-origin"), "");
    EXPECT_EQ(refused.body.find(bytes), std::string::npos);
    // A token that came with another origin is spent; otherwise it still works.
    const bool spent = c.status == 403;
    // This proper fetch spends the token when it gets 200, so by the end of the loop every offer
    // has been spent.
    EXPECT_EQ(fetch(*server, get(*server, target)).status, spent ? 404 : 200);
  }
  // The last reply counts as held until its sender is done, just after the peer has it.
  for (int i = 0; i < 100 && server->held() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->held(), 0u);
}

TEST(BulkServer, ListensOnTheLoopbackAddressOnly) {
  auto server = start();
  ASSERT_TRUE(server);
  char port_hex[8];
  // Four uppercase hex digits, the form the table uses for ports.
  std::snprintf(port_hex, sizeof port_hex, "%04X", server->port());
  std::ifstream table("/proc/net/tcp");
  std::string line, local_addresses;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.ends_with(std::string(":") + port_hex)) local_addresses += local + " ";
  }
  EXPECT_EQ(local_addresses, std::string("0100007F:") + port_hex + " ");
  std::ifstream table6("/proc/net/tcp6");
  std::string all6((std::istreambuf_iterator<char>(table6)), std::istreambuf_iterator<char>());
  // Nor may an IPv6 listener on the all-zero any address hold the port.
  EXPECT_EQ(all6.find(std::string(":") + port_hex + " 00000000000000000000000000000000:0000 0A"), std::string::npos);
}

// A 1 MiB offer with a 100 ms lifetime that nobody requests must be released by the server on its
// own, polled for up to two seconds. Its target then gets 404.
TEST(BulkServer, DropsOffersNobodyFetchesInTime) {
  BulkOptions options;
  options.token_lifetime = 100ms;
  auto server = start(options);
  ASSERT_TRUE(server);
  const std::string target = target_of(server->offer(std::string(1u << 20, 'x')));
  for (int i = 0; i < 100 && server->held() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->held(), 0u) << "the expired offer still holds its bytes";
  EXPECT_EQ(fetch(*server, get(*server, target)).status, 404);
}

// head_timeout drops a connection that has not sent a complete head within 200 ms. max_connections
// caps open connections at two.
TEST(BulkServer, SlowOrSilentPeersDoNotHoldItOrItsStop) {
  BulkOptions options;
  options.head_timeout = 200ms;
  options.max_connections = 2;
  auto server = start(options);
  ASSERT_TRUE(server);
  // Two silent connections take every slot; a third is turned away at once.
  Connection silent1(server->port()), silent2(server->port());
  ASSERT_TRUE(silent1.connected() && silent2.connected());
  // Gives the server time to accept both silent connections before the third arrives.
  std::this_thread::sleep_for(50ms);
  Connection third(server->port());
  EXPECT_TRUE(third.closed_by_server(1s));
  // Once the silent ones are dropped, requests are served again.
  EXPECT_TRUE(silent1.closed_by_server(2s));
  EXPECT_TRUE(silent2.closed_by_server(2s));
  std::string body;
  // Retries for up to about half a second, because the freed slots may come back slightly after
  // the clients see their close.
  for (int i = 0; i < 50 && body.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    body = fetch(*server, get(*server, target_of(server->offer("ok")))).body;
  }
  EXPECT_EQ(body, "ok");

  // Stopping does not wait for a peer that stopped reading a large reply.
  const std::string url = server->offer(std::string(64u << 20, 'y'));
  Connection stalled(server->port());
  ASSERT_TRUE(stalled.send(get(*server, target_of(url))));
  std::this_thread::sleep_for(100ms);
  // Destroying the server stops it. Doing this on another thread lets the test bound the wait at 5
  // s instead of hanging.
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// Four offers just over 8 MiB, with different sizes and seeds, are fetched at once. Each body must
// equal its own offer, which catches swapped or interleaved replies.
TEST(BulkServer, ParallelTransfersArriveIntact) {
  auto server = start();
  ASSERT_TRUE(server);
  std::vector<std::string> bodies;
  std::vector<std::string> targets;
  for (std::uint32_t i = 0; i < 4; ++i) {
    bodies.push_back(pattern((8u << 20) + i, i));
    targets.push_back(target_of(server->offer(bodies.back())));
  }
  std::vector<std::future<std::string>> got;
  for (const auto& t : targets) {
    // t is captured by value, so each task keeps its own target while the loop moves on.
    got.push_back(std::async(std::launch::async, [&, t] { return fetch(*server, get(*server, t)).body; }));
  }
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].get() == bodies[i]) << i;
}

TEST(BulkMemory, ZeroedAndCopiedBytesOfAnySize) {
  // Sizes from empty up to 9 MiB plus 3 bytes, which crosses many 4096-byte pages.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, (std::size_t{9} << 20) + 3}) {
    const auto bytes = shell::zeroed_bytes(size);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos) << size;
    std::string source(size, '\0');
    // The value depends on both the position and the 4096-byte page number, so a copy that repeats
    // or skips a page differs from the source.
    for (std::size_t i = 0; i < size; ++i) source[i] = static_cast<char>(i * 7 + i / 4096);
    EXPECT_TRUE(shell::copied_bytes(source.data(), size) == source) << size;
  }
}

}  // namespace
}  // namespace ovra::test
