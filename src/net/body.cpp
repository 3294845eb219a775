#include "net/body.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "net/listener.h"

namespace ovra::net {
namespace {

using Clock = std::chrono::steady_clock;

// A chunk-size line: hex digits, perhaps extensions; longer is an attack.
constexpr std::size_t MAX_CHUNK_LINE = 1024;

class Reader {
 public:
  Reader(int fd, std::string& buffered, const BodyLimits& limits, Clock::time_point deadline, int stop_fd)
      : fd_(fd), stop_fd_(stop_fd), buffered_(buffered), limits_(limits), deadline_(deadline) {}

  // At least `count` bytes buffered after `from`, or why none come.
  std::optional<BodyError> have(std::size_t from, std::size_t count) {
    while (buffered_.size() - from < count) {
      if (const auto error = more()) return error;
    }
    return std::nullopt;
  }

  // The end of the line that starts at `from` (its CR), within `limit` bytes.
  std::variant<std::size_t, BodyError> line_end(std::size_t from, std::size_t limit) {
    for (;;) {
      const auto at = buffered_.find("\r\n", from);
      if (at != std::string::npos && at - from <= limit) return at;
      if (at != std::string::npos || buffered_.size() - from > limit + 1) return BodyError::malformed;
      if (const auto error = more()) return *error;
    }
  }

 private:
  std::optional<BodyError> more() {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return BodyError::late;
      // A millisecond past it, lest the wait end just before the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1);
      const Ready ready = wait_ready(fd_, POLLIN, std::min(limits_.idle, left), stop_fd_);
      if (ready == Ready::timed_out && Clock::now() >= deadline_) return BodyError::late;
      if (ready != Ready::yes) return BodyError::ended;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return BodyError::ended;
      buffered_.append(chunk, static_cast<std::size_t>(n));
      return std::nullopt;
    }
  }

  const int fd_;
  const int stop_fd_;
  std::string& buffered_;
  const BodyLimits& limits_;
  const Clock::time_point deadline_;
};

std::optional<std::size_t> chunk_size(std::string_view line) {
  const std::string_view digits = line.substr(0, line.find(';'));
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::size_t size = 0;
  for (const char c : digits) {
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(value);
  }
  return size;
}

}  // namespace

bool BodyBudget::take(std::size_t bytes, Clock::time_point deadline) {
  if (bytes > capacity_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [&] { return held_ + bytes <= capacity_; })) return false;
  held_ += bytes;
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BudgetShare::grow(std::size_t bytes, Clock::time_point deadline) {
  if (!budget_ || bytes == 0) return true;
  if (!budget_->take(bytes, deadline)) return false;
  bytes_ += bytes;
  return true;
}

void BudgetShare::release() {
  if (budget_ && bytes_ != 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

std::variant<Body, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                        const BodyLimits& limits, int stop_fd) {
  const auto deadline = Clock::now() + limits.whole;
  Reader reader(fd, buffered, limits, deadline, stop_fd);
  Body body{{}, BudgetShare(limits.budget)};
  if (framing.kind == BodyFraming::Kind::none) return body;
  if (framing.kind == BodyFraming::Kind::length) {
    if (framing.length > limits.max_bytes) return BodyError::too_large;
    const auto length = static_cast<std::size_t>(framing.length);
    // Room first: until then nothing of it is read or allocated.
    if (!body.share.grow(length, deadline)) return BodyError::busy;
    buffered.reserve(length);
    if (const auto error = reader.have(0, length)) return *error;
    // Mostly the body is all there is: taken, not copied.
    if (buffered.size() == length) {
      body.bytes.swap(buffered);
    } else {
      body.bytes.assign(buffered, 0, length);
      buffered.erase(0, length);
    }
    return body;
  }
  // Chunked: sizes, data and their line ends; the data is moved out of the
  // buffer as each chunk completes, so the buffer stays small.
  for (;;) {
    const auto end = reader.line_end(0, MAX_CHUNK_LINE);
    if (const auto* error = std::get_if<BodyError>(&end)) return *error;
    const std::size_t line = std::get<std::size_t>(end);
    const auto size = chunk_size(std::string_view(buffered).substr(0, line));
    if (!size) return BodyError::malformed;
    buffered.erase(0, line + 2);
    if (*size == 0) break;
    if (*size > limits.max_bytes - body.bytes.size()) return BodyError::too_large;
    if (!body.share.grow(*size, deadline)) return BodyError::busy;
    if (const auto error = reader.have(0, *size + 2)) return *error;
    if (buffered.compare(*size, 2, "\r\n") != 0) return BodyError::malformed;
    body.bytes.append(buffered, 0, *size);
    buffered.erase(0, *size + 2);
  }
  // No trailer fields: the body ends with an empty line.
  if (const auto error = reader.have(0, 2)) return *error;
  if (buffered.compare(0, 2, "\r\n") != 0) return BodyError::malformed;
  buffered.erase(0, 2);
  return body;
}

}  // namespace ovra::net
