#include "net/pace.h"

#include <sys/ioctl.h>

namespace ovra::net {

void Pace::hold(Clock::time_point now) {
  if (!held_since_) held_since_ = now;
}

void Pace::resume(Clock::time_point now) {
  if (!held_since_) return;
  held_for_ += now - *held_since_;
  held_since_.reset();
}

Pace::Clock::duration Pace::own_time(Clock::time_point now) const {
  return now - started_ - held_for_ - (held_since_ ? now - *held_since_ : Clock::duration{});
}

std::optional<double> Pace::recent_rate(std::chrono::milliseconds window, Clock::time_point now) {
  if (held_since_) return std::nullopt;
  const auto at = own_time(now);
  // The window starts at the older mark: a sender that was quick once and
  // then stalled shows its stall within two windows.
  if (at - newer_.at >= window) {
    older_ = newer_;
    newer_ = {at, bytes_};
  }
  if (at - older_.at < window) return std::nullopt;
  return static_cast<double>(bytes_ - older_.bytes) / std::chrono::duration<double>(at - older_.at).count();
}

bool unread_bytes_wait(int fd) {
  int queued = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
}

}  // namespace ovra::net
