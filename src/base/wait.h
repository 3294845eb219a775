#pragma once
// Waiting on a descriptor and sending to one, for every folder that talks
// over pipes and sockets.
#include <chrono>
#include <string_view>

namespace ovra {

enum class Ready { yes, timed_out, stopped, failed };

// A wait that only readiness or the stop descriptor ends.
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT = std::chrono::milliseconds::max();

// A poll time-out in milliseconds that never overflows.
int poll_timeout(std::chrono::milliseconds limit);

// Waits until `fd` is ready for `events` (poll flags), `limit` passes or
// `stop_fd` (-1: none) is readable. A hang-up or an error on `fd` counts as
// ready: the next call on it says which.
Ready wait_ready(int fd, short events, std::chrono::milliseconds limit, int stop_fd);

// Sends every byte, each wait for room in a non-blocking socket bounded by
// `idle`; false when the peer stopped taking them or went away.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds idle, int stop_fd);

}  // namespace ovra
