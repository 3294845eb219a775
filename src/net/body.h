#pragma once
// Reading a request body as its head frames it, never holding more than the
// server's cap, within a deadline, and within the bytes a server lets all its
// connections hold together, counted as they arrive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mapping.h"
#include "net/head.h"
#include "net/pace.h"

namespace ovra::net {

enum class BodyError {
  too_large,  // more than the cap, declared or sent
  malformed,  // chunked framing that is broken or carries trailer fields
  ended,      // the peer went away, paused too long, or the server stopped
  late,       // the whole body did not arrive within its deadline
  busy,       // the server's bodies left no room for this one before the deadline
};

// A whole body must arrive this soon after its head: a sender of one byte now
// and then would otherwise hold its connection for ever.
inline constexpr std::chrono::milliseconds BODY_DEADLINE{30'000};

// When a body finds no room, bodies that have sent less than
// `bytes_per_second` over the last `window` or two of their own time (waits
// for room not counted) are ended to make it, the slowest first. Zero: none
// are.
struct SlowBodies {
  std::chrono::milliseconds window{0};
  std::size_t bytes_per_second = 0;
};

// The bytes of request bodies a server holds at once over all its
// connections. A body's share grows as its bytes arrive, never past what its
// head declared (or the server's cap), and is given back when its request is
// done. Room is given only while every body could still be read to its end,
// one after another, so half-read bodies never wait on each other for ever,
// and a sender that stalls holds only what it sent; a body that finds no room
// waits unread in its socket.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes, SlowBodies slow = {}) : capacity_(bytes), slow_(slow) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t capacity() const { return capacity_; }

 private:
  friend class BudgetShare;
  using Clock = std::chrono::steady_clock;
  struct Claim {
    std::size_t need = 0;  // the most it may come to hold
    std::size_t held = 0;
    int fd = -1;         // its socket, shut for reading when it is ended
    Pace pace;           // of its bytes, held while it waits for room
    bool whole = false;  // read to its end: it sends nothing more
    std::atomic<bool> ended{false};
  };
  // Waits until `claim` may hold `bytes` more or `deadline` passes; false
  // then, for a claim that can never fit, and for one ended to make room.
  bool grow(Claim& claim, std::size_t bytes, Clock::time_point deadline);
  void join(Claim& claim);
  void leave(Claim& claim);
  void finished(Claim& claim);
  void received(Claim& claim, std::size_t bytes);
  // With the lock held: whether, after the growth, the bodies could all
  // still be read to their ends in some order; with `without_ended`, as if
  // those ended had already given their room back.
  bool safe_after(const Claim& claim, std::size_t bytes, bool without_ended = false) const;
  // With the lock held: ends the slowest sender but `growing` that is slow
  // enough; false when there is none.
  bool end_slowest(const Claim& growing, Clock::time_point now);

  const std::size_t capacity_;
  const SlowBodies slow_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Claim*> claims_;
  std::size_t held_ = 0;
};

// A body's share of a budget, given back when it goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  // A share of `budget` (null: none) for a body that holds at most `need`
  // bytes of it and arrives on socket `fd`.
  BudgetShare(BodyBudget* budget, std::size_t need, int fd = -1);
  BudgetShare(BudgetShare&& other) noexcept = default;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { release(); }

  std::size_t bytes() const { return claim_ ? claim_->held : 0; }
  // Adds `bytes` to the share; true at once without a budget.
  bool grow(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  // `bytes` more of the body came.
  void received(std::size_t bytes);
  // The body is whole: it is never taken for a slow sender.
  void finished();
  // Ended to make room for others, as too slow a sender.
  bool ended() const { return claim_ && claim_->ended; }
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::unique_ptr<BodyBudget::Claim> claim_;  // where the budget finds it, wherever the share moves
};

struct BodyLimits {
  std::size_t max_bytes = 0;
  // For each wait for more bytes, so that a large body may take its time.
  std::chrono::milliseconds idle{5000};
  // For the whole body, from the call on, the wait for room in the budget
  // included.
  std::chrono::milliseconds whole = BODY_DEADLINE;
  // Null: the body is held without counting it.
  BodyBudget* budget = nullptr;
  // Each body's first bytes up to this many are its own, not drawn from the
  // budget, so that a small request never waits for room behind large ones;
  // the server's connection limit bounds what they hold together.
  std::size_t own_bytes = 0;
  // Told how the body comes, so that it can judge the slowest senders; null:
  // nobody is.
  Listener* listener = nullptr;
};

// A body's bytes, in a mapping of their own: the system gives its pages only
// as bytes are written to them, never as huge pages (which would take two
// MiB for a byte), so what a body holds is what arrived, and all of it goes
// back at once when the body goes.
class BodyBytes {
 public:
  std::string_view view() const { return {data(), size_}; }
  std::size_t size() const { return size_; }
  // Room for `capacity` bytes in all, kept where they are; false when the
  // system has no such mapping to give.
  bool reserve(std::size_t capacity) { return pages_.grow_private(capacity); }
  // Where the next bytes go: `capacity - size` of them.
  char* end() { return data() + size_; }
  std::size_t capacity() const { return pages_.size(); }
  // Counts `n` bytes written at `end()`.
  void grown(std::size_t n) { size_ += n; }

 private:
  char* data() const { return reinterpret_cast<char*>(pages_.writable()); }

  Mapping pages_;
  std::size_t size_ = 0;
};

struct Body {
  BodyBytes bytes;
  BudgetShare share;  // keep as long as the body's request is being handled
};

// Reads the body, starting with the bytes in `buffered` (read past the head);
// what follows the body is left there for the next request. A readable
// `stop_fd` (-1: none) ends the wait.
std::variant<Body, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                        const BodyLimits& limits, int stop_fd);

}  // namespace ovra::net
