#include "net/body.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "net/listener.h"

namespace ovra::net {
namespace {

using Clock = std::chrono::steady_clock;

// A chunk-size line: hex digits, perhaps extensions; longer is an attack.
constexpr std::size_t MAX_CHUNK_LINE = 1024;

// Bytes taken from the socket at once, and the steps in which a body's room
// in the budget grows: a body holds at most this much more than has arrived.
constexpr std::size_t READ_CHUNK = 65536;

class Reader {
 public:
  Reader(int fd, std::string& buffered, const BodyLimits& limits, Clock::time_point deadline, int stop_fd, Body& body,
         std::size_t most)
      : fd_(fd),
        stop_fd_(stop_fd),
        buffered_(buffered),
        limits_(limits),
        deadline_(deadline),
        body_(body),
        most_(most) {}

  // At least `count` bytes buffered after `from`, or why none come.
  std::optional<BodyError> have(std::size_t from, std::size_t count) {
    while (buffered_.size() - from < count) {
      if (const auto error = receive(buffered_, READ_CHUNK)) return error;
    }
    return std::nullopt;
  }

  // The end of the line that starts at `from` (its CR), within `limit` bytes.
  std::variant<std::size_t, BodyError> line_end(std::size_t from, std::size_t limit) {
    for (;;) {
      const auto at = buffered_.find("\r\n", from);
      if (at != std::string::npos && at - from <= limit) return at;
      if (at != std::string::npos || buffered_.size() - from > limit + 1) return BodyError::malformed;
      if (const auto error = receive(buffered_, READ_CHUNK)) return *error;
    }
  }

  // Moves `count` bytes of data, those buffered first, onto the body. Each
  // step is counted before it is read, and nothing past them is read.
  std::optional<BodyError> take(std::size_t count) {
    BodyBytes& bytes = body_.bytes;
    if (!bytes.reserve(bytes.size() + count)) return BodyError::busy;
    while (count > 0) {
      const std::size_t n = std::min(count, buffered_.empty() ? READ_CHUNK : buffered_.size());
      if (const auto error = room(n)) return error;
      if (!buffered_.empty()) {
        std::memcpy(bytes.end(), buffered_.data(), n);
        bytes.grown(n);
        buffered_.erase(0, n);
        count -= n;
        continue;
      }
      const auto got = receive(bytes.end(), n);
      if (const auto* error = std::get_if<BodyError>(&got)) return *error;
      bytes.grown(std::get<std::size_t>(got));
      count -= std::get<std::size_t>(got);
    }
    return std::nullopt;
  }

 private:
  // Room in the budget for `n` more bytes of the body, taken a step ahead.
  std::optional<BodyError> room(std::size_t n) {
    const std::size_t needed = body_.bytes.size() + n;
    if (needed <= room_) return std::nullopt;
    const std::size_t room = std::max(needed, std::min(most_, room_ + READ_CHUNK));
    const std::size_t counted = room > limits_.own_bytes ? room - limits_.own_bytes : 0;
    if (counted > body_.share.bytes() && !body_.share.grow(counted - body_.share.bytes(), deadline_)) {
      return BodyError::busy;
    }
    room_ = room;
    return std::nullopt;
  }

  // Appends up to `most` bytes from the socket to `into`.
  std::optional<BodyError> receive(std::string& into, std::size_t most) {
    const std::size_t before = into.size();
    into.resize(before + most);
    const auto got = receive(into.data() + before, most);
    into.resize(before + (std::holds_alternative<std::size_t>(got) ? std::get<std::size_t>(got) : 0));
    if (const auto* error = std::get_if<BodyError>(&got)) return *error;
    return std::nullopt;
  }

  // Receives between one and `most` bytes at `into`.
  std::variant<std::size_t, BodyError> receive(char* into, std::size_t most) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline_) return BodyError::late;
      // A millisecond past it, lest the wait end just before the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now) + std::chrono::milliseconds(1);
      const Ready ready = wait_ready(fd_, POLLIN, std::min(limits_.idle, left), stop_fd_);
      if (ready == Ready::timed_out && Clock::now() >= deadline_) return BodyError::late;
      if (ready != Ready::yes) return BodyError::ended;
      const ssize_t n = ::recv(fd_, into, most, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return BodyError::ended;
      return static_cast<std::size_t>(n);
    }
  }

  const int fd_;
  const int stop_fd_;
  std::string& buffered_;
  const BodyLimits& limits_;
  const Clock::time_point deadline_;
  Body& body_;
  const std::size_t most_;
  std::size_t room_ = 0;  // what the body may hold so far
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

void BodyBudget::join(Claim& claim) {
  std::lock_guard<std::mutex> lock(mutex_);
  claims_.push_back(&claim);
}

void BodyBudget::leave(Claim& claim) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= claim.held;
    claims_.erase(std::find(claims_.begin(), claims_.end(), &claim));
  }
  freed_.notify_all();
}

bool BodyBudget::safe_after(const Claim& growing, std::size_t bytes) const {
  if (held_ + bytes > capacity_) return false;
  // Each body in the order of what it still lacks, least first: each must fit
  // in what is free once those before it are done and have given theirs back.
  std::vector<std::pair<std::size_t, std::size_t>> lacking;  // still lacks, holds
  lacking.reserve(claims_.size());
  for (const Claim* claim : claims_) {
    const std::size_t held = claim->held + (claim == &growing ? bytes : 0);
    lacking.emplace_back(claim->need > held ? claim->need - held : 0, held);
  }
  std::sort(lacking.begin(), lacking.end());
  std::size_t free = capacity_ - held_ - bytes;
  for (const auto& [lacks, holds] : lacking) {
    if (lacks > free) return false;
    free += holds;
  }
  return true;
}

bool BodyBudget::grow(Claim& claim, std::size_t bytes, Clock::time_point deadline) {
  if (claim.held + bytes > capacity_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [&] { return safe_after(claim, bytes); })) return false;
  claim.held += bytes;
  claim.need = std::max(claim.need, claim.held);
  held_ += bytes;
  lock.unlock();
  // A body that lacks less now goes earlier in the order, which may let
  // another's growth through.
  freed_.notify_all();
  return true;
}

BudgetShare::BudgetShare(BodyBudget* budget, std::size_t need) : budget_(budget) {
  // A body that never needs room takes no part in the order.
  if (!budget_ || need == 0) return;
  claim_ = std::make_unique<BodyBudget::Claim>();
  claim_->need = need;
  budget_->join(*claim_);
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    claim_ = std::move(other.claim_);
  }
  return *this;
}

bool BudgetShare::grow(std::size_t bytes, Clock::time_point deadline) {
  if (!claim_ || bytes == 0) return true;
  return budget_->grow(*claim_, bytes, deadline);
}

void BudgetShare::release() {
  if (claim_) budget_->leave(*claim_);
  claim_.reset();
}

std::variant<Body, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                        const BodyLimits& limits, int stop_fd) {
  const auto deadline = Clock::now() + limits.whole;
  if (framing.kind == BodyFraming::Kind::none) return Body{};
  if (framing.kind == BodyFraming::Kind::length && framing.length > limits.max_bytes) return BodyError::too_large;
  // The most it may hold: what it declared, or for chunks the cap.
  const std::size_t most =
      framing.kind == BodyFraming::Kind::length ? static_cast<std::size_t>(framing.length) : limits.max_bytes;
  Body body{{}, BudgetShare(limits.budget, most > limits.own_bytes ? most - limits.own_bytes : 0)};
  Reader reader(fd, buffered, limits, deadline, stop_fd, body, most);
  if (framing.kind == BodyFraming::Kind::length) {
    if (const auto error = reader.take(most)) return *error;
    return body;
  }
  // Chunked: sizes, data and their line ends; the data goes onto the body as
  // it comes, so the buffer stays small.
  for (;;) {
    const auto end = reader.line_end(0, MAX_CHUNK_LINE);
    if (const auto* error = std::get_if<BodyError>(&end)) return *error;
    const std::size_t line = std::get<std::size_t>(end);
    const auto size = chunk_size(std::string_view(buffered).substr(0, line));
    if (!size) return BodyError::malformed;
    buffered.erase(0, line + 2);
    if (*size == 0) break;
    if (*size > limits.max_bytes - body.bytes.size()) return BodyError::too_large;
    if (const auto error = reader.take(*size)) return *error;
    if (const auto error = reader.have(0, 2)) return *error;
    if (buffered.compare(0, 2, "\r\n") != 0) return BodyError::malformed;
    buffered.erase(0, 2);
  }
  // No trailer fields: the body ends with an empty line.
  if (const auto error = reader.have(0, 2)) return *error;
  if (buffered.compare(0, 2, "\r\n") != 0) return BodyError::malformed;
  buffered.erase(0, 2);
  return body;
}

}  // namespace ovra::net
