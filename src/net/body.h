#pragma once
// Reading a request body as its head frames it, never holding more than the
// server's cap, within a deadline, and within the bytes a server lets all its
// connections hold together.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <variant>

#include "net/head.h"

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

// The bytes of request bodies a server holds at once over all its
// connections. A body takes its share before it is read and gives it back
// when its request is done, so bodies that do not fit wait unread in their
// sockets.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : capacity_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Waits until `bytes` fit or `deadline` passes; false then, and for more
  // than the whole budget.
  bool take(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  void give_back(std::size_t bytes);

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
};

// A body's share of a budget, given back when it goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(BodyBudget* budget) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { release(); }

  // Adds `bytes` to the share; true at once without a budget.
  bool grow(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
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
};

struct Body {
  std::string bytes;
  BudgetShare share;  // keep as long as the body's request is being handled
};

// Reads the body, starting with the bytes in `buffered` (read past the head);
// what follows the body is left there for the next request. A readable
// `stop_fd` (-1: none) ends the wait.
std::variant<Body, BodyError> read_body(int fd, const BodyFraming& framing, std::string& buffered,
                                        const BodyLimits& limits, int stop_fd);

}  // namespace ovra::net
