// Keep-alive HTTP load on 127.0.0.1: each client thread holds one connection
// and sends the same JSON-RPC POST again and again, timing every round trip.
//
//   mcp-load --port P --body JSON [--clients N] [--seconds S] [--warmup S]
//            [--requests MAX]
//
// Prints one line: requests=N seconds=T rps=R p50_us=A p99_us=B errors=E
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when the connection is refused; the client thread counts that as an error and retries
// after 10 ms.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends each small request at once instead of holding it under Nagle's algorithm,
  // which would inflate the round trips.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one whole response (Content-Length or chunked); false on any failure.
class Reader {
 public:
  // Bytes received past one response stay in buffer_ for the next call, so a Reader belongs to
  // exactly one connection.
  explicit Reader(int fd) : fd_(fd) {}

  // `closing`: the server said it closes the connection after this response.
  bool response(int& status, bool& closing) {
    std::size_t head_end;
    // Receives until the blank line that ends the header block.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    // The status code starts at offset 9, just after "HTTP/1.1 ": "HTTP/1.1 200 OK" gives 200.
    status = std::atoi(head.c_str() + 9);
    // Header names are case-insensitive, so they are matched on a lowercased copy of the whole
    // head.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    closing = lower.find("connection: close") != std::string::npos;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) return chunked();
    const auto at = lower.find("content-length:");
    // A missing Content-Length counts as an empty body. Offset 15 is the length of
    // "content-length:", and strtoul skips the space after it.
    const std::size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < length) {
      if (!fill()) return false;
    }
    // The body is thrown away; only its length is needed to find the next response.
    buffer_.erase(0, length);
    return true;
  }

 private:
  bool chunked() {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      // The chunk size is hexadecimal: "1a" means 26 bytes. strtoul stops at any extension after
      // the number.
      const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, line_end + 2);
      // Waits for the chunk data plus its trailing CRLF, then drops both.
      while (buffer_.size() < size + 2) {
        if (!fill()) return false;
      }
      buffer_.erase(0, size + 2);
      // The zero-size chunk ends the body. Its erase of two bytes removes the final CRLF when no
      // trailers follow.
      if (size == 0) return true;
    }
  }

  bool fill() {
    char chunk[65536];
    // recv returns 0 when the peer closes and -1 on error; both fail the response.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 1;
  double seconds = 5, warmup = 1;
  // Caps the measured requests; reaching the cap ends the run before --seconds.
  long max_requests = 2'000'000;
  std::string body;
  // Options come as key/value pairs. Unknown keys are skipped, and a last key with no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--port")
      port = std::atoi(argv[i + 1]);
    else if (key == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (key == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (key == "--warmup")
      warmup = std::atof(argv[i + 1]);
    else if (key == "--requests")
      max_requests = std::atol(argv[i + 1]);
    else if (key == "--body")
      body = argv[i + 1];
  }
  if (port <= 0 || body.empty() || clients < 1) {
    std::fprintf(stderr,
                 "usage: mcp-load --port P --body JSON [--clients N] [--seconds S] [--warmup S] [--requests MAX]\n");
    return 2;
  }
  // The request is built once and read by every thread without a lock.
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;

  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long> counted{0}, errors{0};
  // Each thread appends only to its own vector, so no lock is needed; the vectors are merged after
  // join.
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      // Reserving about a million entries keeps reallocation out of most of the timed loop.
      mine.reserve(1 << 20);
      int fd = -1;
      Reader* reader = nullptr;
      while (!stop) {
        if (fd < 0) {
          fd = connect_to(port);
          if (fd < 0) {
            ++errors;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
          }
          // A new Reader for each connection, because bytes buffered by the old one belong to the
          // closed socket.
          delete reader;
          reader = new Reader(fd);
        }
        const auto start = Clock::now();
        int status = 0;
        bool closing = false;
        // A round trip succeeds only if one send writes the whole request, a full response is read
        // and the status is 200. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const bool ok =
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
            reader->response(status, closing) && status == 200;
        const auto took = Clock::now() - start;
        // A server that says "connection: close" forces a reconnect. A good response that closes
        // is still recorded; a failed one counts as an error and is not timed.
        if (!ok || closing) {
          errors += !ok;
          ::close(fd);
          fd = -1;
          if (!ok) continue;
        }
        // Requests during warm-up run but are not recorded.
        if (measuring) {
          mine.push_back(
              static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
          // counted is shared, so whichever thread reaches max_requests stops every thread.
          if (++counted >= max_requests) stop = true;
        }
      }
      delete reader;
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  // Errors from warm-up, such as refused connections before the server is up, are cleared.
  errors = 0;
  measuring = true;
  const auto begin = Clock::now();
  while (!stop && Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  measuring = false;
  // elapsed ends when measuring stops, which comes before --seconds if the request cap was hit.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  stop = true;
  for (auto& t : threads) t.join();

  std::vector<std::uint32_t> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Index floor(p·n), clamped to the last element: with 1000 samples p99 is all[990] and p50 is
  // all[500]. An empty run prints 0.
  const auto percentile = [&](double p) {
    return all.empty()
               ? 0.0
               : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  std::printf("requests=%zu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f errors=%ld\n", all.size(), elapsed,
              static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99), errors.load());
  return 0;
}
