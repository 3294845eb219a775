// Request bodies in the listener core: a deadline for the whole body, and the
// bytes all connections' bodies may hold at once. A small server reads
// requests with the core as the agent endpoint does and answers with the
// body's size.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "http_client.h"
#include "net/body.h"
#include "net/head.h"
#include "net/listener.h"
#include "support.h"

namespace ovra::net {
namespace {

using namespace std::chrono_literals;
using test::Connection;

class BodyServer {
 public:
  // `on_body` runs with each whole body while its share is still held.
  BodyServer(BodyLimits limits, std::function<void(std::string_view)> on_body = {})
      : limits_(limits), on_body_(std::move(on_body)) {
    ListenerOptions options;
    options.nonblocking_connections = true;
    ListenerHooks hooks;
    hooks.serve = [this](Listener& listener, int fd) { serve(listener, fd); };
    auto started = Listener::start(options, std::move(hooks));
    EXPECT_TRUE(started.ok()) << started.error();
    if (started.ok()) listener_ = std::move(started).value();
  }
  ~BodyServer() {
    if (listener_) {
      listener_->stop();
      listener_->wait_idle();
    }
  }

  std::uint16_t port() const { return listener_->port(); }

 private:
  void serve(Listener& listener, int fd) {
    std::string buffered;
    const auto raw = read_head(listener, fd, {}, &buffered);
    if (!std::holds_alternative<std::string>(raw)) return;
    const auto parsed = parse_head(std::get<std::string>(raw));
    if (!std::holds_alternative<RequestHead>(parsed)) return;
    int status = 200;
    std::string text;
    {
      // The body and its share go before the reply does, as a server's would.
      auto body = read_body(fd, body_framing(std::get<RequestHead>(parsed)), buffered, limits_, listener.stop_fd());
      if (const auto* error = std::get_if<BodyError>(&body)) {
        status = *error == BodyError::late ? 408 : *error == BodyError::busy ? 503 : 400;
      } else {
        const auto bytes = std::get<Body>(body).bytes.view();
        if (on_body_) on_body_(bytes);
        text = std::to_string(bytes.size());
      }
    }
    send_all(fd,
             "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(text.size()) +
                 "\r\nConnection: close\r\n\r\n" + text,
             5s, -1);
    drain_before_close(fd, 1s, -1, 65536);
  }

  const BodyLimits limits_;
  const std::function<void(std::string_view)> on_body_;
  std::shared_ptr<Listener> listener_;
};

std::string head_with_length(std::size_t length) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(BodyDeadline, ASenderOfAByteNowAndThenIsAnswered408AndClosed) {
  // Each byte comes well within the idle limit; only the deadline ends it.
  BodyServer server({.max_bytes = 1 << 20, .idle = 5s, .whole = 300ms});
  Connection slow(server.port());
  ASSERT_TRUE(slow.send(head_with_length(100'000) + "{"));
  int sent = 0;
  for (; sent < 200; ++sent) {
    pollfd pfd{slow.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) break;
    if (!slow.send("x")) break;
  }
  EXPECT_LT(sent, 200) << "the body was still being read after 200 bytes, 50 ms apart";
  EXPECT_EQ(slow.read(2s).status, 408);
  EXPECT_TRUE(slow.closed_by_server(2s));

  // A body that comes in pieces but whole within the deadline is read.
  Connection pieces(server.port());
  ASSERT_TRUE(pieces.send(head_with_length(6) + "abc"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pieces.send("def"));
  const auto response = pieces.read(2s);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "6");
}

TEST(BodyBudget, BodiesBeyondTheBudgetWaitTheirTurnAndMemoryStaysBounded) {
  constexpr std::size_t BODY = 4 << 20;
  constexpr int CONNECTIONS = 64;
  BodyBudget budget(2 * BODY);
  // Each body is held a little while, as a tool call holds its request.
  BodyServer server({.max_bytes = BODY, .idle = 10s, .whole = 60s, .budget = &budget},
                    [](std::string_view) { std::this_thread::sleep_for(20ms); });
  const std::string request = head_with_length(BODY) + std::string(BODY, 'b');
  // Freed bodies go back to the system at once, so the peak counts the bodies
  // held together rather than what the allocator keeps for reuse.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::size_t before = test::resident_memory();
  test::reset_peak_memory();
  std::vector<std::future<test::HttpResponse>> responses;
  for (int i = 0; i < CONNECTIONS; ++i) {
    responses.push_back(std::async(std::launch::async, [&] { return test::round_trip(server.port(), request, 60s); }));
  }
  for (auto& response : responses) {
    const auto got = response.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, std::to_string(BODY));
  }
  const double grown = (static_cast<double>(test::peak_memory()) - static_cast<double>(before)) / (1 << 20);
  std::printf("[ figure ] peak memory growth while %d bodies of 4 MiB arrive at once: %.1f MiB\n", CONNECTIONS, grown);
  // All of them held at once would be 256 MiB.
  EXPECT_LT(grown, 64.0);
}

TEST(BodyBudget, ABodyThatFindsNoRoomBeforeItsDeadlineIsAnswered503) {
  constexpr std::size_t BODY = 1 << 20;
  BodyBudget budget(BODY);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  BodyServer server({.max_bytes = BODY, .idle = 5s, .whole = 300ms, .budget = &budget},
                    [released](std::string_view body) {
                      if (body.size() == BODY) released.wait();
                    });
  // The whole budget is held by a request still being handled.
  Connection holder(server.port());
  ASSERT_TRUE(holder.send(head_with_length(BODY) + std::string(BODY, 'h')));
  std::this_thread::sleep_for(200ms);
  const struct {
    const char* label;
    std::string request;
  } cases[] = {
      {"declared length", head_with_length(10) + "0123456789"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::round_trip(server.port(), c.request, 5s).status, 503) << c.label;
  }
  // Once that request is done, its share is free again.
  release.set_value();
  EXPECT_EQ(holder.read(5s).status, 200);
  for (const auto& c : cases) {
    const auto response = test::round_trip(server.port(), c.request, 5s);
    EXPECT_EQ(response.status, 200) << c.label;
    EXPECT_EQ(response.body, "10") << c.label;
  }
}

}  // namespace
}  // namespace ovra::net
