#pragma once
// The loopback listener both local servers stand on: binding to 127.0.0.1
// (and [::1]), the accept loop, the connection limit, a thread per
// connection, waiting on sockets with a stop signal, and shutdown. What a
// server answers is its own policy; nothing here reads a request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/result.h"
#include "base/unique_fd.h"
#include "base/wait.h"
#include "net/pace.h"

namespace ovra::net {

struct ListenerLimits {
  int backlog = 128;
  // Connections served at once; more are turned away as they arrive. 0: no
  // limit.
  std::size_t max_connections = 0;
  // Written, as far as the socket takes it at once, to a connection turned
  // away (the limit above, or no descriptor left); empty: only closed.
  std::string busy_reply;
  // At the limit, a connection that has waited this long for a request head
  // (its first, or the next on a kept connection) is closed to make room,
  // the longest waiting first; then one whose body has come at less than
  // `slow_body_rate` bytes a second over the last one or two such spans of
  // its own time (the server's holds not counted), the slowest first. A new
  // connection waits up to this long for such room before it is turned
  // away. 0: nobody is closed early, and a connection over the limit is
  // turned away at once.
  std::chrono::milliseconds slow_head{0};
  std::size_t slow_body_rate = 0;
  // Written, as `busy_reply` is, to a connection closed to make room.
  std::string slow_head_reply;
  std::string slow_body_reply;
};

struct ListenerOptions {
  // 0: a port the system picks, never `reserved_port`.
  std::uint16_t port = 0;
  std::uint16_t reserved_port = 0;
  ListenerLimits limits;
  // Accepted sockets are non-blocking (the server waits with `wait_for`).
  bool nonblocking_connections = false;
  // Small replies leave at once instead of waiting for more to send.
  bool no_delay = false;
  // Listens on [::1] at the same port too, wherever the machine has an IPv6
  // loopback, so that no other program can take it for clients that reach
  // "localhost" there first.
  bool ipv6_loopback = false;
  // When not zero, `on_tick` runs on the accept thread at least this often.
  std::chrono::milliseconds tick{0};
};

class Listener;

struct ListenerHooks {
  // Runs on a thread of its own for every accepted connection; the socket is
  // closed when it returns.
  std::function<void(Listener& listener, int fd)> serve;
  std::function<void()> on_tick;
  // Whether a freshly accepted peer may be served at all; empty: all may.
  std::function<bool(int fd)> accept_peer;
  // The accept loop ended without being stopped; the text is the OS error.
  std::function<void(const std::string& why)> on_failure;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens on 127.0.0.1 (and [::1] when asked) and starts the
  // accept thread. The failure text is the OS error alone; each server says
  // what could not start.
  static Result<std::shared_ptr<Listener>> start(ListenerOptions options, ListenerHooks hooks);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }

  // Stops accepting, closes the listening socket and wakes every connection
  // waiting with `wait_for`; returns once the accept thread has ended.
  void stop();
  bool stopping() const { return stopping_; }
  // Readable once stopped; for servers that wait on sockets themselves.
  int stop_fd() const { return wake_.get(); }
  // Waits until no connection is being served.
  void wait_idle();

  // Waits until `fd` is ready for `events` (poll flags) or the listener stops.
  Ready wait_for(int fd, short events, std::chrono::milliseconds limit) const;

  // What a served connection `fd` is doing, for making room at the limit:
  // waiting for a request head (from `awaiting_request`; a connection starts
  // so), receiving a body (from `awaiting_body`, with `body_received` as its
  // bytes come and `body_held` while the server holds it back), or neither
  // (from `request_arrived`).
  void awaiting_request(int fd);
  void awaiting_body(int fd);
  void body_received(int fd, std::size_t bytes);
  void body_held(int fd, bool held);
  void request_arrived(int fd);

  struct Private;
  Listener(Private, ListenerOptions options, ListenerHooks hooks);

 private:
  void accept_loop();
  void fail(const std::string& why);
  void wake();
  void turn_away(int fd) const;
  bool accept_without_descriptors(int from);
  // Serves the connection, making room or waiting for it at the limit.
  void admit(UniqueFd connection);
  void serve(UniqueFd connection);
  // Serves waiting connections as room comes; turns away those that waited
  // too long.
  void admit_waiting();
  void turn_away_late();
  // With `connections_mutex_` held: whether a slot is free, once a
  // connection that waits too long for its head is closed when none is.
  bool room_locked(std::chrono::steady_clock::time_point now);
  void served(int fd);
  template <class Change>
  void change_served(int fd, Change change);

  const ListenerOptions options_;
  const ListenerHooks hooks_;
  UniqueFd listen_fd_;   // closed by the accept loop when it ends
  UniqueFd listen6_fd_;  // likewise; none without IPv6
  UniqueFd wake_;
  // Given up for a moment when the process runs out of descriptors, so that a
  // waiting connection can still be taken and turned away instead of waking
  // the accept loop again and again.
  UniqueFd reserve_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex join_mutex_;
  std::thread accept_thread_;
  std::mutex connections_mutex_;
  std::condition_variable idle_;
  std::size_t connections_ = 0;
  // Closed to make room, not yet ended: their slots are free.
  std::size_t leaving_ = 0;
  struct Served {
    enum class Doing { head, body, other } doing = Doing::head;
    std::chrono::steady_clock::time_point since;  // of the head or the body
    Pace body;
    bool leaving = false;
  };
  std::unordered_map<int, Served> served_;
  // Accepted at the limit, waiting for room; only the accept loop uses it.
  struct Waiting {
    UniqueFd fd;
    std::chrono::steady_clock::time_point since;
    std::size_t seen = 0;  // bytes it had sent when last looked at
    bool whole = false;    // a whole request head has arrived
  };
  std::deque<Waiting> waiting_;
};

// Stops sending and reads whatever the peer still sends for up to `limit`, so
// that closing with unread input does not reset the connection before the
// peer has read our reply. A `stop_fd` of -1 is not watched.
void drain_before_close(int fd, std::chrono::milliseconds limit, int stop_fd, std::size_t chunk);

}  // namespace ovra::net
