#include "ffmpeg/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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

// A pipe thread that finds its pipe full (writer) or empty (readers) naps
// this long, up to this many times in a row, before it waits on the pipe.
constexpr int NAP_MS = 1;
constexpr int NAPS_BEFORE_WAITING = 20;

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

// What one pipe thread leaves behind.
struct PipeWork {
  Fd fd;                             // owned by the thread while it runs
  std::vector<std::uint8_t> bytes;   // readers only
  std::optional<std::string> error;  // a system error text
  bool abnormal = false;             // threw, or could not be started
  std::atomic<bool> done{false};
};

class Latch {
 public:
  explicit Latch(int count) : pending_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) changed_.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return pending_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_;
};

// Sleeps `ms` unless the run asks its threads to stop first.
Ready nap(int stop_fd, int ms) {
  pollfd stop{stop_fd, POLLIN, 0};
  const int r = ::poll(&stop, 1, ms);
  if (r > 0) return Ready::stopped;
  if (r < 0 && errno != EINTR) return Ready::failed;
  return Ready::yes;
}

// A pipe found full (the writer) or empty (the readers): a few naps in a row,
// then a wait on the pipe itself. True to try the pipe again; false to stop,
// with the error when the wait failed.
bool pause_on(PipeWork& work, short events, int& naps, int stop_fd) {
  const Ready ready = naps < NAPS_BEFORE_WAITING ? (++naps, nap(stop_fd, NAP_MS))
                                                 : wait_ready(work.fd.get(), events, NO_TIME_LIMIT, stop_fd);
  if (ready == Ready::failed) work.error = last_os_error();
  return ready == Ready::yes;
}

// Writes the whole input, then closes the pipe so FFmpeg sees its end.
void write_ffmpeg_stdin(std::span<const std::uint8_t> input, PipeWork& work, int stop_fd) {
  // A reader that went away must give EPIPE here, not end the program,
  // whatever the process does with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::size_t done = 0;
  int naps = 0;
  while (done < input.size()) {
    const std::size_t chunk = std::min(input.size() - done, WRITE_CHUNK);
    const ssize_t n = ::write(work.fd.get(), input.data() + done, chunk);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      naps = 0;
      continue;
    }
    if (n == 0) {
      work.error = os_error_text(EIO);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The pipe is full: nap rather than be woken by each read FFmpeg makes.
      if (pause_on(work, POLLOUT, naps, stop_fd)) continue;
      break;
    }
    const int code = errno;
    if (code == EPIPE) {
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);  // drop the signal this write raised
    }
    work.error = os_error_text(code);
    break;
  }
  work.fd.reset();
}

// Reads until the end of the data or until `limit` bytes are held; at the
// limit it closes its end, so FFmpeg's further writes fail instead of waiting.
void read_ffmpeg_pipe(std::size_t limit, PipeWork& work, int stop_fd) {
  std::vector<std::uint8_t>& buffer = work.bytes;
  std::size_t filled = 0;
  int naps = 0;
  while (filled < limit) {
    if (filled == buffer.size()) {
      const std::size_t want = std::min(limit, buffer.size() + READ_STEP);
      if (want > buffer.capacity() && buffer.capacity() >= SMALL_BUFFER) {
        buffer.reserve(limit);
        prefer_huge_pages(buffer.data(), buffer.capacity());
      }
      buffer.resize(want);
    }
    const ssize_t n = ::read(work.fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      naps = 0;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // While data keeps coming, nap instead of waiting on the pipe: FFmpeg
      // writes a pipe in packets of a few kilobytes, and a reader waiting on
      // it would be woken for each one, at FFmpeg's expense.
      if (pause_on(work, POLLIN, naps, stop_fd)) continue;
      break;
    }
    work.error = last_os_error();
    break;
  }
  buffer.resize(filled);
  work.fd.reset();
}

void read_ffmpeg_stdout(PipeWork& work, int stop_fd) { read_ffmpeg_pipe(FFMPEG_STDOUT_READ_LIMIT, work, stop_fd); }
void read_ffmpeg_stderr(PipeWork& work, int stop_fd) { read_ffmpeg_pipe(MAX_FFMPEG_STDERR, work, stop_fd); }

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

// The pipes of one run, and the descriptor that stops its pipe threads.
struct RunPipes {
  Pipe in, out, err;
  Fd stop;
};

Result<RunPipes> open_pipes() {
  RunPipes pipes;
  for (Pipe* pipe : {&pipes.in, &pipes.out, &pipes.err}) {
    auto made = make_pipe();
    if (!made) return made.failure();
    *pipe = std::move(*made);
  }
  pipes.stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (pipes.stop.get() < 0) return fail(last_os_error());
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

// FFmpeg's input written and its two outputs read, each on a thread of its
// own so that none waits for another. The caller's input is written straight
// from its own buffer: every thread is joined before the run returns.
class PipeThreads {
 public:
  PipeThreads(RunPipes& pipes, std::span<const std::uint8_t> input) : stop_fd_(pipes.stop.get()), input_(input) {
    work_[STDIN].fd = std::move(pipes.in.write);
    work_[STDOUT].fd = std::move(pipes.out.read);
    work_[STDERR].fd = std::move(pipes.err.read);
    for (PipeWork& w : work_) set_nonblocking(w.fd.get());
    for (int i = 0; i < 3; ++i) {
      try {
        threads_[i] = std::thread([this, i] { serve(i); });
      } catch (...) {
        // The run cannot go on without this pipe; close it and report it below.
        work_[i].abnormal = true;
        work_[i].fd.reset();
        work_[i].done = true;
        latch_.count_down();
        all_started_ = false;
      }
    }
  }
  PipeThreads(const PipeThreads&) = delete;
  PipeThreads& operator=(const PipeThreads&) = delete;
  ~PipeThreads() { join(); }

  bool all_started() const { return all_started_; }
  // True once every thread is done with its pipe, within `limit`.
  bool wait(std::chrono::milliseconds limit) { return latch_.wait_until(Clock::now() + limit); }
  // Tells the threads still waiting on their pipes to give them up.
  void stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
  }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  PipeWork& work(int index) { return work_[index]; }

 private:
  void serve(int index) {
    PipeWork& w = work_[index];
    try {
      if (index == STDIN) write_ffmpeg_stdin(input_, w, stop_fd_);
      if (index == STDOUT) read_ffmpeg_stdout(w, stop_fd_);
      if (index == STDERR) read_ffmpeg_stderr(w, stop_fd_);
    } catch (...) {
      w.abnormal = true;
      w.fd.reset();
    }
    w.done = true;
    latch_.count_down();
  }

  const int stop_fd_;
  const std::span<const std::uint8_t> input_;
  PipeWork work_[3];
  Latch latch_{3};
  std::thread threads_[3];
  bool all_started_ = true;
};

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

// Tests every poll interval whether the child has ended; kills it once
// `timeout` has passed or it can no longer be tested.
ChildEnd wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
  ChildEnd end;
  // Readable once the child has ended; close-on-exec by design.
  const Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto start = Clock::now();
  for (;;) {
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
    if (Clock::now() - start >= timeout) {
      end.kept = timed_out_text();
      terminate(pid);
      return end;
    }
    // The pause between tests ends early when the child ends, so a short
    // run does not wait out the interval.
    if (exit_watch.get() >= 0) {
      pollfd ended{exit_watch.get(), POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(FFMPEG_POLL_INTERVAL.count()));
    } else {
      std::this_thread::sleep_for(FFMPEG_POLL_INTERVAL);
    }
  }
}

// FFmpeg has ended. Its pipes normally reach their end at once; one still
// open is held by something it left running, which is killed, and a pipe
// still open after that (held outside the group) is abandoned. Returns which
// pipes did not reach their end in the first grace; the child is reaped.
std::array<bool, 3> end_pipes(pid_t pid, PipeThreads& threads, std::chrono::milliseconds grace) {
  std::array<bool, 3> cut_off = {false, false, false};
  if (!threads.wait(grace)) {
    for (int i = 0; i < 3; ++i) cut_off[i] = !threads.work(i).done;
  }
  ::kill(-pid, SIGKILL);
  if (!threads.wait(grace)) threads.stop();
  threads.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return cut_off;
}

// One text for the run, the first of these that applies.
Result<std::vector<std::uint8_t>> run_outcome(PipeThreads& threads, const ChildEnd& end,
                                              const std::array<bool, 3>& cut_off) {
  PipeWork& in = threads.work(STDIN);
  PipeWork& out = threads.work(STDOUT);
  PipeWork& err = threads.work(STDERR);
  if (in.abnormal) return fail("FFmpeg input failed");
  if (out.abnormal) return fail("FFmpeg output failed");
  if (out.error) return fail(*out.error);
  if (err.abnormal) return fail("FFmpeg error output failed");
  if (err.error) return fail(*err.error);
  if (end.kept) return fail(*end.kept);
  if (!end.exited_cleanly) {
    const auto& e = err.bytes;
    return fail("FFmpeg failed: " + lossy_utf8(std::string_view(reinterpret_cast<const char*>(e.data()), e.size())));
  }
  if (cut_off[STDIN]) return fail("FFmpeg input failed");
  if (cut_off[STDOUT]) return fail("FFmpeg output failed");
  if (cut_off[STDERR]) return fail("FFmpeg error output failed");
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

  PipeThreads threads(*pipes, input);
  ChildEnd end;
  if (threads.all_started()) {
    end = wait_for_child(child.pid, limits.timeout);
  } else {
    terminate(child.pid);
  }
  const auto cut_off = end_pipes(child.pid, threads, limits.grace);
  return run_outcome(threads, end, cut_off);
}

}  // namespace ovra::ffmpeg
