#pragma once
// Helpers of the shell tests: an Xvfb server of their own, a fresh HOME and
// XDG_RUNTIME_DIR per test, and the shell's test program run under them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace ovra::test {

inline std::string shell_test_exe() {
  return (std::filesystem::path(exe_path()).parent_path() / "ovrasound-shell-test").string();
}

// A started child with its output going to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& out,
        const std::filesystem::path& err) {
    std::vector<char*> a, e;
    std::vector<std::string> args = argv, envs = env;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawnp(&pid_, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit code once the child has ended, or -1 while it still runs after `ms`.
  int wait_up_to(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
};

// Waits until `file` holds `text`, up to `seconds`.
inline bool wait_for_text(const std::filesystem::path& file, const std::string& text, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class Xvfb {
 public:
  // `screen` is the screen's width x height x depth.
  explicit Xvfb(const std::string& screen = "1600x1000x24") : dir_() {
    const auto display_file = dir_ / "display";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, a.data(), environ) != 0) throw std::runtime_error("no Xvfb");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

// One test's own user folders.
class ShellSession {
 public:
  explicit ShellSession(const Xvfb& x) : display_(x.display()) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    write_file(dir_ / "home" / ".asoundrc", "pcm.!default { type null }\n");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The environment of the program: ours, with the session's folders.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "HOME" || key == "XDG_RUNTIME_DIR" || key == "XDG_DATA_HOME" || key == "XDG_CACHE_HOME" ||
          key == "DISPLAY" || key.starts_with("OVRA_SHELL_")) {
        continue;
      }
      out.push_back(entry);
    }
    out.push_back("HOME=" + (dir_ / "home").string());
    out.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    out.push_back("DISPLAY=" + display_);
    out.push_back("GSETTINGS_BACKEND=memory");
    out.push_back("NO_AT_BRIDGE=1");
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  struct Run {
    int exit_code;
    std::string out;
    std::string err;
  };
  // Runs the program to its end (at most `seconds`).
  Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int seconds = 60) const {
    const auto out = dir_ / ("out" + std::to_string(++runs_));
    const auto err = dir_ / ("err" + std::to_string(runs_));
    std::vector<std::string> args = {"timeout", "-s", "KILL", std::to_string(seconds)};
    args.insert(args.end(), argv.begin(), argv.end());
    Child child(args, env(extra), out, err);
    const int code = child.wait();
    return {code, read_file(out), read_file(err)};
  }

 private:
  TempDir dir_;
  std::string display_;
  mutable int runs_ = 0;
};

// A drag with the pointer, as a hand makes it: a press at (from_x, from_y),
// moves in steps past GTK's drag threshold to (x, y), a last small move there,
// and the release; `held` runs while the button is still down.
inline void drag_pointer(const ShellSession& session, int from_x, int from_y, int x, int y,
                         const std::function<void()>& held = {}) {
  const auto move = [&](int to_x, int to_y) {
    session.run({"xdotool", "mousemove", "--sync", std::to_string(to_x), std::to_string(to_y)}, {}, 30);
  };
  move(from_x, from_y);
  session.run({"xdotool", "mousedown", "1"}, {}, 30);
  for (int step = 1; step <= 8; ++step) {
    move(from_x + (x - from_x) * step / 8, from_y + (y - from_y) * step / 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  move(x, y + 5);
  if (held) held();
  session.run({"xdotool", "mouseup", "1"}, {}, 30);
}

// Drags `files` from another X client onto the screen at (x, y), as a file
// manager does: ovra-drag-source, a small GTK program put beside the
// program's window, offers them as a URI list. Returns the source's exit code
// and what it said ("DROPPED" once the drop was taken).
inline std::string drag_files(const ShellSession& session, const std::vector<std::filesystem::path>& files, int x,
                              int y, const std::function<void()>& held = {}) {
  std::vector<std::string> argv = {(std::filesystem::path(exe_path()).parent_path() / "ovra-drag-source").string()};
  for (const auto& file : files) argv.push_back(file.string());
  const auto out = session.dir() / "drag-source.out";
  Child source(argv, session.env(), out, session.dir() / "drag-source.err");
  const auto found = session.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Drag source$"}, {}, 30);
  if (found.exit_code != 0 || found.out.empty()) return "no source window";
  const std::string window = found.out.substr(0, found.out.find('\n'));
  session.run({"xdotool", "windowmove", "--sync", window, "1450", "880"}, {}, 30);
  drag_pointer(session, 1500, 920, x, y, held);
  const int code = source.wait_up_to(20000);
  return std::to_string(code) + " " + read_file(out);
}

// The editor's test build: the real start-up with the built page and a probe
// that reports what the page shows (tests/editor-page).
inline std::string editor_test_exe() {
  return (std::filesystem::path(exe_path()).parent_path() / "ovrasound-editor-test").string();
}

// The probe's lines that begin with `prefix`, without their time stamps.
inline std::vector<std::string> reports(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, prefix.size(), prefix) == 0) {
      found.push_back(line.substr(space + 1));
    }
  }
  return found;
}

// The lines of a program's output that begin with `prefix`.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace ovra::test
