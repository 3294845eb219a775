#include "ffmpeg/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/huge_pages.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "ffmpeg/locate.h"

extern char** environ;

namespace ovra::ffmpeg {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t WRITE_CHUNK = std::size_t{1} << 20;
constexpr std::size_t READ_STEP = std::size_t{256} << 10;
// Below this the output buffer grows by doubling; beyond it, the whole read
// limit is reserved once (address space only), so growing never holds two
// large copies at a time.
constexpr std::size_t SMALL_BUFFER = std::size_t{1} << 20;
// Fewer wake-ups per megabyte on the two bulk pipes; refused sizes are fine.
constexpr int PIPE_SIZE = 1 << 20;
// While bytes flow, the run naps this long between passes over the pipes
// rather than be woken for each packet of a few kilobytes FFmpeg writes, at
// FFmpeg's expense. The child's end ends a nap at once.
constexpr std::chrono::milliseconds NAP{1};

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

// A close-on-exec pipe (no run's pipe leaks into another run's child) whose
// ends lie above the standard descriptors, so the child's dup2 calls cannot
// overwrite one end with another when the program runs with 0-2 closed.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(last_os_error());
    *end = Fd(moved);
  }
  return pipe;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Our end of one of the child's pipes; closed once it is done with.
struct Stream {
  Fd fd;
  std::size_t moved = 0;             // bytes written or read so far
  std::vector<std::uint8_t> bytes;   // readers: `moved` bytes read, then room
  std::size_t limit = 0;             // readers: most bytes kept
  std::optional<std::string> error;  // a system error text
  bool unheld = false;               // readers: no memory for what came
};

// A reader that went away must give EPIPE, not end the program, whatever the
// process does with SIGPIPE: the signal is blocked on the calling thread for
// the run, and a write's own signal dropped.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before_);
  }
  ~PipeSignalBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

  void drop_raised() {
    const timespec now{};
    sigtimedwait(&pipe_signal_, nullptr, &now);
  }

 private:
  sigset_t pipe_signal_;
  sigset_t before_;
};

// The three pipes of one run from our side, moved by the calling thread
// alone: whether a pipe has reached its end is then a fact of the pipe when
// the run looks, never a matter of how soon another thread got to it.
class Streams {
 public:
  Streams(Pipe& in, Pipe& out, Pipe& err, std::span<const std::uint8_t> input) : input_(input) {
    in_.fd = std::move(in.write);
    out_.fd = std::move(out.read);
    err_.fd = std::move(err.read);
    out_.limit = FFMPEG_STDOUT_READ_LIMIT;
    err_.limit = MAX_FFMPEG_STDERR;
    for (Stream* s : {&in_, &out_, &err_}) set_nonblocking(s->fd.get());
  }

  // Moves what the pipes take and hold right now, without waiting; true when
  // a byte moved.
  bool pass() {
    bool moved = write_input();
    for (Stream* s : {&out_, &err_}) moved = read_output(*s) || moved;
    return moved;
  }

  // Waits until a pipe is ready, `also` (-1: none) is readable or `limit` passes.
  void wait(int also, std::chrono::milliseconds limit) const {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    if (in_.fd) fds[n++] = {in_.fd.get(), POLLOUT, 0};
    for (const Stream* s : {&out_, &err_}) {
      if (s->fd) fds[n++] = {s->fd.get(), POLLIN, 0};
    }
    if (also >= 0) fds[n++] = {also, POLLIN, 0};
    // An interruption only ends the wait early; the caller looks again.
    ::poll(fds.data(), n, poll_timeout(limit));
  }

  // Which pipes are still open: input, output, error output.
  std::array<bool, 3> open() const {
    return {static_cast<bool>(in_.fd), static_cast<bool>(out_.fd), static_cast<bool>(err_.fd)};
  }
  bool any_open() const { return in_.fd || out_.fd || err_.fd; }

  // Closes what is still open; the readers keep what they read.
  void abandon() {
    for (Stream* s : {&in_, &out_, &err_}) s->fd.reset();
    for (Stream* s : {&out_, &err_}) s->bytes.resize(s->moved);
  }

  Stream& in() { return in_; }
  Stream& out() { return out_; }
  Stream& err() { return err_; }

 private:
  // Writes what the pipe takes of the input; closes it once all is written,
  // so FFmpeg sees its end, or when the pipe failed.
  bool write_input() {
    bool moved = false;
    while (in_.fd) {
      if (in_.moved == input_.size()) {
        in_.fd.reset();
        break;
      }
      const std::size_t chunk = std::min(input_.size() - in_.moved, WRITE_CHUNK);
      const ssize_t n = ::write(in_.fd.get(), input_.data() + in_.moved, chunk);
      if (n > 0) {
        in_.moved += static_cast<std::size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      const int code = n == 0 ? EIO : errno;
      if (code == EPIPE) signal_.drop_raised();
      in_.error = os_error_text(code);
      in_.fd.reset();
    }
    return moved;
  }

  // Reads what the pipe holds; closes it at its end, or once `limit` bytes
  // are held, so FFmpeg's further writes fail instead of waiting.
  static bool read_output(Stream& s) {
    bool moved = false;
    while (s.fd) {
      if (s.moved == s.limit) {
        s.fd.reset();
        break;
      }
      if (s.moved == s.bytes.size() && !grow(s)) {
        s.unheld = true;
        s.fd.reset();
        break;
      }
      const ssize_t n = ::read(s.fd.get(), s.bytes.data() + s.moved, s.bytes.size() - s.moved);
      if (n > 0) {
        s.moved += static_cast<std::size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) s.error = last_os_error();
      s.fd.reset();
    }
    return moved;
  }

  static bool grow(Stream& s) {
    try {
      std::vector<std::uint8_t>& buffer = s.bytes;
      const std::size_t want = std::min(s.limit, buffer.size() + READ_STEP);
      if (want > buffer.capacity() && buffer.capacity() >= SMALL_BUFFER) {
        buffer.reserve(s.limit);
        prefer_huge_pages(buffer.data(), buffer.capacity());
      }
      buffer.resize(want);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  const std::span<const std::uint8_t> input_;
  Stream in_, out_, err_;
  PipeSignalBlocked signal_;
};

// Ends the child and everything in its process group, then waits until the
// child has ended. It is not reaped yet: while it is a zombie its id (and so
// its group's id) cannot be reused, so the group can still be killed safely.
void terminate(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawn_child(const std::string& exe, const std::vector<std::string>& arguments, const Pipe& in, const Pipe& out,
                    const Pipe& err) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawned result;
  if ((result.error = posix_spawn_file_actions_init(&actions)) != 0) return result;
  if ((result.error = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return result;
  }
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Its own process group, so the run can end anything it starts; no signals
  // blocked; SIGPIPE back to its default (the program ignores it).
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Descriptors other code opened without close-on-exec stay out too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn(&result.pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  result.error = rc;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// The pipes of one run.
struct RunPipes {
  Pipe in, out, err;
};

Result<RunPipes> open_pipes() {
  RunPipes pipes;
  for (Pipe* pipe : {&pipes.in, &pipes.out, &pipes.err}) {
    auto made = make_pipe();
    if (!made) return made.failure();
    *pipe = std::move(*made);
  }
  return pipes;
}

// The child has its ends: the run keeps only its own, with larger buffers on
// the two bulk pipes.
void keep_our_ends(RunPipes& pipes) {
  pipes.in.read.reset();
  pipes.out.write.reset();
  pipes.err.write.reset();
  ::fcntl(pipes.in.write.get(), F_SETPIPE_SZ, PIPE_SIZE);
  ::fcntl(pipes.out.read.get(), F_SETPIPE_SZ, PIPE_SIZE);
}

enum PipeIndex { STDIN = 0, STDOUT = 1, STDERR = 2 };

// How the child ended, as the run saw it.
struct ChildEnd {
  std::optional<std::string> kept;  // time-out or a failed test of the child
  bool exited_cleanly = false;
};

// The time-out's text names the program's limit; tests only shorten the wait.
std::string timed_out_text() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(FFMPEG_TIMEOUT).count();
  return "FFmpeg timed out after " + std::to_string(seconds) + " seconds";
}

// Moves the pipes until the child has ended; kills it once `timeout` has
// passed or it can no longer be tested.
ChildEnd serve_child(pid_t pid, Streams& streams, std::chrono::milliseconds timeout) {
  ChildEnd end;
  // Readable once the child has ended; close-on-exec by design.
  const Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto start = Clock::now();
  for (;;) {
    const bool moved = streams.pass();
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid != 0) {
        end.exited_cleanly = info.si_code == CLD_EXITED && info.si_status == 0;
        return end;
      }
    } else if (errno != EINTR) {
      end.kept = last_os_error();
      terminate(pid);
      return end;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (elapsed >= timeout) {
      end.kept = timed_out_text();
      terminate(pid);
      return end;
    }
    // Without the exit watch, the child is tested every poll interval.
    const auto left = exit_watch ? timeout - elapsed : std::min(timeout - elapsed, FFMPEG_POLL_INTERVAL);
    if (!moved) {
      streams.wait(exit_watch.get(), left);
    } else if (exit_watch) {
      pollfd ended{exit_watch.get(), POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(NAP.count()));
    } else {
      std::this_thread::sleep_for(NAP);
    }
  }
}

// FFmpeg has ended, and with it its ends of the pipes: what they hold is
// read now, and a pipe that does not reach its end then is held by something
// FFmpeg left running. That is killed, and a pipe still open a grace later
// (held outside the group) is abandoned. Returns which pipes were held; the
// child is reaped.
std::array<bool, 3> end_pipes(pid_t pid, Streams& streams, std::chrono::milliseconds grace) {
  streams.pass();
  const auto held = streams.open();
  ::kill(-pid, SIGKILL);
  const auto deadline = Clock::now() + grace;
  while (streams.any_open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    streams.wait(-1, left);
    streams.pass();
  }
  streams.abandon();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return held;
}

// One text for the run, the first of these that applies.
Result<std::vector<std::uint8_t>> run_outcome(Streams& streams, const ChildEnd& end, const std::array<bool, 3>& held) {
  Stream& in = streams.in();
  Stream& out = streams.out();
  Stream& err = streams.err();
  if (out.unheld) return fail("FFmpeg output failed");
  if (out.error) return fail(*out.error);
  if (err.unheld) return fail("FFmpeg error output failed");
  if (err.error) return fail(*err.error);
  if (end.kept) return fail(*end.kept);
  if (!end.exited_cleanly) {
    const auto& e = err.bytes;
    return fail("FFmpeg failed: " + lossy_utf8(std::string_view(reinterpret_cast<const char*>(e.data()), e.size())));
  }
  if (held[STDIN]) return fail("FFmpeg input failed");
  if (held[STDOUT]) return fail("FFmpeg output failed");
  if (held[STDERR]) return fail("FFmpeg error output failed");
  if (in.error) return fail(*in.error);
  if (out.bytes.size() > MAX_FFMPEG_OUTPUT) {
    return fail("FFmpeg output exceeds " + std::to_string(MAX_FFMPEG_OUTPUT >> 20) + " MiB");
  }
  return std::move(out.bytes);
}

}  // namespace

Result<std::vector<std::uint8_t>> run_ffmpeg(const std::vector<std::string>& arguments,
                                             std::span<const std::uint8_t> input, const RunLimits& limits) {
  auto exe = find_ffmpeg();
  if (!exe) return exe.failure();
  auto pipes = open_pipes();
  if (!pipes) return fail("Could not start FFmpeg: " + pipes.error());
  const Spawned child = spawn_child(*exe, arguments, pipes->in, pipes->out, pipes->err);
  if (child.error != 0) return fail("Could not start FFmpeg: " + os_error_text(child.error));
  keep_our_ends(*pipes);

  Streams streams(pipes->in, pipes->out, pipes->err, input);
  const ChildEnd end = serve_child(child.pid, streams, limits.timeout);
  const auto held = end_pipes(child.pid, streams, limits.grace);
  return run_outcome(streams, end, held);
}

}  // namespace ovra::ffmpeg
