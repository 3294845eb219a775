#pragma once
// How fast a peer has been sending of late, to tell the slowest apart when
// room runs short. Only its own time counts: while the server holds its
// bytes back, the clock stops.
#include <chrono>
#include <cstddef>
#include <optional>

namespace ovra::net {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pace(Clock::time_point now = Clock::now()) : started_(now) {}

  void add(std::size_t bytes) { bytes_ += bytes; }
  // The server stops reading it, or reads it again.
  void hold(Clock::time_point now);
  void resume(Clock::time_point now);
  bool held() const { return held_since_.has_value(); }

  // Bytes a second over the last one to two `window`s of its own time;
  // nothing before it has had a whole `window`, and while it is held.
  std::optional<double> recent_rate(std::chrono::milliseconds window, Clock::time_point now);

 private:
  Clock::duration own_time(Clock::time_point now) const;

  struct Mark {
    Clock::duration at{};
    std::size_t bytes = 0;
  };
  Clock::time_point started_;
  Clock::duration held_for_{};
  std::optional<Clock::time_point> held_since_;
  std::size_t bytes_ = 0;
  Mark older_, newer_;
};

// Whether bytes have come on socket `fd` that nobody has read yet: then its
// sender is not the slow one, whatever its pace says.
bool unread_bytes_wait(int fd);

}  // namespace ovra::net
