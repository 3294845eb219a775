#include "cli/client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/embedded.h"
#include "base/fd_write.h"
#include "base/install_paths.h"
#include "base/instance_folder.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "cli/endpoint.h"
#include "cli/options.h"
#include "cli/terminal.h"

extern char** environ;

namespace ovra::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long the editor gets to answer on its endpoint after being asked to
// enable it, and after being started (its page loads first).
constexpr std::chrono::seconds ENABLE_LIMIT{20};
constexpr std::chrono::seconds LAUNCH_LIMIT{60};

// Failures often quote what the endpoint said.
int failed(const std::string& message) {
  write_ignoring_errors(STDERR_FILENO, "ovra-cli: " + printable(message) + "\n");
  return 1;
}

void print(std::string_view text) {
  write_ignoring_errors(STDOUT_FILENO, text);
  write_ignoring_errors(STDOUT_FILENO, "\n");
}

// Whether an editor of this user listens for later launches.
bool editor_running() {
  const auto folder = instance_folder();
  if (!folder) return false;
  const std::string path = instance_socket(*folder, APP_ID);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connecting and saying nothing is dropped by the editor as an empty launch.
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The editor beside this program unless told otherwise.
Result<std::string> editor_path(const ClientOptions& options) {
  if (options.exe_path) return *options.exe_path;
  auto self = executable_path();
  if (!self) return fail("cannot find this program: " + self.error());
  return (std::filesystem::path(*self).parent_path() / "ovrasound").string();
}

// Starts `exe --agent --mcp-http=PORT` in a session of its own with no
// terminal streams: a running editor takes the launch over and the process
// ends; otherwise it is the editor, and outlives us.
Result<pid_t> start_editor(const std::string& exe, std::uint16_t port) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string port_option = "--mcp-http=" + std::to_string(port);
  std::string agent = "--agent";
  std::string program = exe;
  char* argv[] = {program.data(), agent.data(), port_option.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("cannot start " + exe + ": " + os_error_text(rc));
  return pid;
}

// Waits for a verified endpoint; an editor process that ends with a failure
// stops the wait.
Status wait_for_endpoint(std::uint16_t port, pid_t child, std::chrono::seconds limit, const std::string& what) {
  const auto deadline = Clock::now() + limit;
  bool child_done = false;
  for (;;) {
    const auto verified = verify_endpoint(port);
    if (!verified) return verified.failure();
    if (!verified->refused) return {};
    if (!child_done) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        child_done = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          return fail(what + " failed (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128) + ")");
        }
      }
    }
    if (Clock::now() > deadline) {
      return fail(what + ", but nothing answers at " + endpoint_url(port) +
                  " (a running editor keeps the port it started with; pass it with -Port)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Attaches to an enabled endpoint, enables it in the running editor, or
// starts the editor when asked to.
Status connect(const ClientOptions& options) {
  const auto first = verify_endpoint(options.port);
  if (!first) return first.failure();
  if (!first->refused) return {};
  const bool running = editor_running();
  if (!running && !options.launch) {
    return fail("Ovra Sound is not running with its endpoint at " + endpoint_url(options.port) +
                "; add -Launch to start it.");
  }
  const auto exe = editor_path(options);
  if (!exe) return exe.failure();
  const auto child = start_editor(*exe, options.port);
  if (!child) return child.failure();
  return running ? wait_for_endpoint(options.port, *child, ENABLE_LIMIT, "Enabling the endpoint in the running editor")
                 : wait_for_endpoint(options.port, *child, LAUNCH_LIMIT, "Started " + *exe);
}

// As large as the largest request body the endpoint reads, which must hold
// the arguments and more.
constexpr std::size_t MAX_ARGUMENTS_FILE = 16u << 20;

// Only a regular file is read: a FIFO would wait for a writer for ever and a
// device such as /dev/zero never ends. What a file says its size is counts
// for nothing (procfs files say 0): the read stops one byte past the limit.
Result<std::string> read_arguments_file(const std::string& path) {
  const auto failed = [&](const std::string& why) { return fail("cannot read " + path + ": " + why); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return failed(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(last_os_error());
  if (!S_ISREG(info.st_mode)) return failed("it is not a regular file");
  const std::string too_large = "it is larger than " + std::to_string(MAX_ARGUMENTS_FILE >> 20) + " MiB";
  if (static_cast<std::uint64_t>(info.st_size) > MAX_ARGUMENTS_FILE) return failed(too_large);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled == MAX_ARGUMENTS_FILE) break;
      text.resize(std::min(MAX_ARGUMENTS_FILE, std::max<std::size_t>(2 * filled, 4096)));
    }
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(last_os_error());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Full: anything more is too much. The probe is a whole page, as some
  // procfs files read only in units.
  if (filled == MAX_ARGUMENTS_FILE) {
    char probe[4096];
    ssize_t got;
    do {
      got = ::read(fd.get(), probe, sizeof probe);
    } while (got < 0 && errno == EINTR);
    if (got != 0) return failed(got > 0 ? too_large : last_os_error());
  }
  text.resize(filled);
  return text;
}

Result<json> read_arguments(const ClientOptions& options) {
  std::string text = "{}";
  if (options.arguments) text = *options.arguments;
  if (options.arguments_file) {
    auto content = read_arguments_file(*options.arguments_file);
    if (!content) return content.failure();
    text = std::move(content).value();
    // Editors on other systems save files with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  }
  // The server's own bounds on one message.
  auto arguments = read_json(text, JSON_MAX_DEPTH, MAX_MESSAGE_VALUES);
  if (!arguments) return fail("the arguments are not JSON: " + arguments.error());
  if (!arguments->is_object()) return fail("the arguments must be a JSON object");
  return arguments;
}

}  // namespace

int run_client(const std::vector<std::string>& arguments) {
  const auto options = parse_client_options(arguments);
  if (!options) {
    write_ignoring_errors(STDERR_FILENO, "ovra-cli: " + options.error() + "\n");
    return 2;
  }
  switch (options->information) {
    case Information::help:
      print(embedded::help_text);
      return 0;
    case Information::guide:
      print(embedded::agent_guide);
      return 0;
    case Information::list:
      print(embedded::tool_catalog);
      return 0;
    case Information::none:
      break;
  }
  // Bad arguments fail before anything is started or enabled.
  const auto tool_arguments = read_arguments(*options);
  if (!tool_arguments) return failed(tool_arguments.error());
  if (const auto connected = connect(*options); !connected) return failed(connected.error());
  if (options->connect_only) {
    print(endpoint_url(options->port));
    return 0;
  }
  const auto outcome = call_tool(options->port, options->tool, *tool_arguments);
  if (!outcome) return failed(outcome.error());
  print(printable_json(outcome->result));
  return outcome->tool_failed ? 1 : 0;
}

}  // namespace ovra::cli
