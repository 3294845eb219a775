/*
 * Test helpers built on Linux process and file calls. run_process spawns a program with an edited
 * environment, then uses poll to feed its standard input and drain its output and error pipes
 * together until all three are finished, and finally reaps it. in_child forks to run a callback
 * and collects its string through a pipe. TempDir makes a unique folder with mkdtemp and removes
 * it when destroyed. The memory helpers read and reset this process's figures in /proc/self, while
 * exe_path and source_path locate the program under test and the source tree.
 */
#include "support.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace ovra::test {

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
                          bool close_stdout) {
  // Inherited entries whose key appears in env are dropped, then only the entries with a value are
  // appended: env {{"HOME","/x"},{"LANG",nullopt}} removes both inherited variables and adds
  // HOME=/x.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // An entry without '=' makes find return npos, so the whole entry becomes the key.
    const std::string key = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& [k, v] : env) changed = changed || k == key;
    if (!changed) environment.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v) environment.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  // These pointers point into environment's strings, which stay unchanged until the spawn, so the
  // pointers stay valid.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The copy gives posix_spawn the non-const char* it wants.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every original pipe end out of the child; it only sees the dup2'd copies at 0,
  // 1 and 2, because dup2 clears the flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // With close_stdout the child has no descriptor 1, and out_pipe's read end reaches EOF as soon
  // as the parent closes the write end below.
  if (close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that its reads see EOF once the child side closes.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes standard input at once, so the child reads EOF straight away.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  // Reading both outputs while writing input keeps the child from blocking on a full pipe while
  // the parent blocks on its stdin.
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    // Finished descriptors stay in the array as -1; poll ignores negative descriptors, so p[0],
    // p[1] and p[2] keep matching stdout, stderr and stdin.
    for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
    p[n++] = {in_fd, POLLOUT, 0};
    // EINTR just starts another round; any other poll failure stops collecting and goes straight
    // to waitpid.
    if (poll(p, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that a closed writer is read to its EOF.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes resume at the written offset: a 100000-byte input that first puts 65536 bytes sends
      // the other 34464 on a later round.
      const ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // Closing after the last byte gives the child EOF; a failed write also stops input for good.
      if (put < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  // waitpid is retried only when a signal interrupted it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This follows the shell's convention: a child killed by SIGKILL (9) reports 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string exe_path() {
  const char* exe = std::getenv("OVRA_EXE");
  if (exe == nullptr) throw std::runtime_error("OVRA_EXE is not set (run the tests through ctest)");
  return exe;
}

std::filesystem::path source_path(const std::string& relative) {
  // OVRA_SOURCE_DIR is fixed when this file is compiled.
  return std::filesystem::path(OVRA_SOURCE_DIR) / relative;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Binary mode returns the bytes exactly as stored.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A stream that failed to open also fails the write, so this one check covers both cases.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string own_network() {
  // unshare fails without privilege, and in that case nothing has changed yet.
  if (::unshare(CLONE_NEWNET) != 0) return "skip";
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  std::string failed;
  if (::ioctl(control, SIOCGIFFLAGS, &lo) != 0) {
    failed = "no lo";
  } else {
    // The loopback of a fresh network namespace starts down; its flags are read, IFF_UP is added,
    // and they are written back.
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) failed = "lo stays down";
  }
  ::close(control);
  return failed;
}

std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Only the child runs body, and _exit skips destructors and atexit handlers inherited from the
    // parent.
    const std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // Closing the parent's write end lets the read loop end when the child's end closes.
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The note is appended to whatever the child wrote before it died.
  if (!WIFEXITED(status)) out += " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return out;
}

namespace {

// A "Vm...:  123 kB" line of /proc/self/status.
std::size_t status_kib(const std::string& name) {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find(name + ":");
  // stoul skips the whitespace after the colon and stops at " kB", so "VmRSS:\t  1234 kB" gives
  // 1234; a missing line gives 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + name.size() + 1));
}

}  // namespace

// /proc reports kB as units of 1024 bytes, so 1234 becomes 1263616.
std::size_t resident_memory() { return status_kib("VmRSS") * 1024; }
std::size_t peak_memory() { return status_kib("VmHWM") * 1024; }
// Writing 5 to clear_refs resets the high-water mark that VmHWM reports.
void reset_peak_memory() { write_file("/proc/self/clear_refs", "5"); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovra-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the new path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first so a test that locked the folder cannot block remove_all;
  // error_code keeps the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ovra::test
