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

  // The end of the line that starts at `from` (its CR), within `limit` bytes.
  // A CR or LF that is not part of a CR LF is refused as soon as it arrives:
  // a reader that took it for a line end would see other chunks.
  std::variant<std::size_t, BodyError> line_end(std::size_t from, std::size_t limit) {
    for (std::size_t i = from;;) {
      for (; i < buffered_.size() && i - from <= limit; ++i) {
        if (buffered_[i] == '\n') return BodyError::malformed;
        if (buffered_[i] != '\r') continue;
        if (i + 1 == buffered_.size()) break;  // judged once the next byte comes
        if (buffered_[i + 1] != '\n') return BodyError::malformed;
        return i;
      }
      if (i - from > limit) return BodyError::malformed;
      if (const auto error = receive(buffered_, READ_CHUNK)) return *error;
    }
  }

  // The CR LF that must come next, taken off the buffer; anything else is
  // refused as soon as it arrives.
  std::optional<BodyError> line_break() {
    for (;;) {
      if (!buffered_.empty() && buffered_[0] != '\r') return BodyError::malformed;
      if (buffered_.size() >= 2) {
        if (buffered_[1] != '\n') return BodyError::malformed;
        buffered_.erase(0, 2);
        return std::nullopt;
      }
      if (const auto error = receive(buffered_, READ_CHUNK)) return error;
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
    if (counted > body_.share.bytes()) {
      // A wait for room is ours, not the sender's slowness.
      if (limits_.listener) limits_.listener->body_held(fd_, true);
      const bool grown = body_.share.grow(counted - body_.share.bytes(), deadline_);
      if (limits_.listener) limits_.listener->body_held(fd_, false);
      if (!grown) return body_.share.ended() ? BodyError::late : BodyError::busy;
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
      if (body_.share.ended()) return BodyError::late;  // too slow while others needed its room
      if (ready != Ready::yes) return BodyError::ended;
      const ssize_t n = ::recv(fd_, into, most, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return body_.share.ended() ? BodyError::late : BodyError::ended;
      if (limits_.listener) limits_.listener->body_received(fd_, static_cast<std::size_t>(n));
      body_.share.received(static_cast<std::size_t>(n));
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

bool BodyBudget::safe_after(const Claim& growing, std::size_t bytes, bool without_ended) const {
  std::size_t held = held_;
  if (without_ended) {
    for (const Claim* claim : claims_) {
      if (claim->ended && claim != &growing) held -= claim->held;
    }
  }
  if (held + bytes > capacity_) return false;
  // Each body in the order of what it still lacks, least first: each must fit
  // in what is free once those before it are done and have given theirs back.
  std::vector<std::pair<std::size_t, std::size_t>> lacking;  // still lacks, holds
  lacking.reserve(claims_.size());
  for (const Claim* claim : claims_) {
    if (without_ended && claim->ended && claim != &growing) continue;
    const std::size_t holds = claim->held + (claim == &growing ? bytes : 0);
    lacking.emplace_back(claim->need > holds ? claim->need - holds : 0, holds);
  }
  std::sort(lacking.begin(), lacking.end());
  std::size_t free = capacity_ - held - bytes;
  for (const auto& [lacks, holds] : lacking) {
    if (lacks > free) return false;
    free += holds;
  }
  return true;
}

bool BodyBudget::end_slowest(const Claim& growing, Clock::time_point now) {
  if (slow_.bytes_per_second == 0) return false;
  Claim* slowest = nullptr;
  double slowest_rate = 0;
  for (Claim* claim : claims_) {
    if (claim == &growing || claim->whole || claim->ended || unread_bytes_wait(claim->fd)) continue;
    const auto recent = claim->pace.recent_rate(slow_.window, now);
    if (!recent || *recent >= static_cast<double>(slow_.bytes_per_second)) continue;
    const double rate = *recent;
    if (!slowest || rate < slowest_rate) {
      slowest = claim;
      slowest_rate = rate;
    }
  }
  if (!slowest) return false;
  slowest->ended = true;
  // Wakes its reader, whether it waits on its socket or here.
  if (slowest->fd >= 0) ::shutdown(slowest->fd, SHUT_RD);
  freed_.notify_all();
  return true;
}

bool BodyBudget::grow(Claim& claim, std::size_t bytes, Clock::time_point deadline) {
  if (claim.held + bytes > capacity_) return false;
  // Often enough to see a sender turn slow while this one waits.
  constexpr auto LOOK_AGAIN = std::chrono::milliseconds(50);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto began = Clock::now();
  claim.pace.hold(began);
  bool granted = false;
  for (auto now = began; !claim.ended; now = Clock::now()) {
    if (safe_after(claim, bytes)) {
      granted = true;
      break;
    }
    if (now >= deadline) break;
    // Room the slowest senders hold, enough for the rest of this body once
    // they go, so that it need not wait for them step by step.
    const std::size_t rest = std::max(bytes, claim.need > claim.held ? claim.need - claim.held : 0);
    while (!safe_after(claim, rest, true) && end_slowest(claim, now)) {
    }
    freed_.wait_until(lock, std::min(deadline, now + LOOK_AGAIN));
  }
  claim.pace.resume(Clock::now());
  if (!granted) return false;
  claim.held += bytes;
  claim.need = std::max(claim.need, claim.held);
  held_ += bytes;
  lock.unlock();
  // A body that lacks less now goes earlier in the order, which may let
  // another's growth through.
  freed_.notify_all();
  return true;
}

void BodyBudget::received(Claim& claim, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  claim.pace.add(bytes);
}

void BodyBudget::finished(Claim& claim) {
  std::lock_guard<std::mutex> lock(mutex_);
  claim.whole = true;
}

BudgetShare::BudgetShare(BodyBudget* budget, std::size_t need, int fd) : budget_(budget) {
  // A body that never needs room takes no part in the order.
  if (!budget_ || need == 0) return;
  claim_ = std::make_unique<BodyBudget::Claim>();
  claim_->need = need;
  claim_->fd = fd;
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

void BudgetShare::received(std::size_t bytes) {
  if (claim_) budget_->received(*claim_, bytes);
}

void BudgetShare::finished() {
  if (claim_) budget_->finished(*claim_);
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
  // Whatever becomes of it, the body is no longer awaited when this returns.
  struct Awaited {
    Listener* listener;
    int fd;
    ~Awaited() {
      if (listener) listener->request_arrived(fd);
    }
  };
  if (limits.listener) {
    limits.listener->awaiting_body(fd);
    limits.listener->body_received(fd, buffered.size());  // came with the head
  }
  const Awaited awaited{limits.listener, fd};
  Body body{{}, BudgetShare(limits.budget, most > limits.own_bytes ? most - limits.own_bytes : 0, fd)};
  Reader reader(fd, buffered, limits, deadline, stop_fd, body, most);
  if (framing.kind == BodyFraming::Kind::length) {
    if (const auto error = reader.take(most)) return *error;
    body.share.finished();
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
    if (const auto error = reader.line_break()) return *error;
  }
  // No trailer fields: the body ends with an empty line.
  if (const auto error = reader.line_break()) return *error;
  body.share.finished();
  return body;
}

}  // namespace ovra::net
