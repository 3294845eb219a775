#include "mcp/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd_write.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "mcp/protocol.h"

namespace ovra::mcp {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of valid UTF-8 text.
char32_t next_code_point(std::string_view& text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (len > text.size()) len = text.size();
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  text.remove_prefix(len);
  return c;
}

// Hands one line on, unless it is blank.
void deliver(std::string line, const std::function<void(std::string)>& on_line,
             const std::function<void()>& on_oversized, std::size_t max_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line) {
    if (on_oversized) on_oversized();
    return;
  }
  if (is_valid_utf8(line) && is_blank_line(line)) return;
  on_line(std::move(line));
}

// Counts the lines being handled, so that the end of input can wait for them.
struct Workers {
  std::mutex lock;
  std::condition_variable idle;
  std::size_t running = 0;

  void started() {
    std::lock_guard<std::mutex> hold(lock);
    ++running;
  }
  void finished() {
    std::lock_guard<std::mutex> hold(lock);
    if (--running == 0) idle.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> hold(lock);
    idle.wait(hold, [this] { return running == 0; });
  }
};

void write_reply(const json& reply, StdioOutput& output) {
  std::string text = compact_json(reply);
  text += '\n';
  std::lock_guard<std::mutex> lock(output.lock);
  write_ignoring_errors(output.fd, text);
}

}  // namespace

bool is_blank_line(std::string_view line) {
  while (!line.empty()) {
    if (!is_white_space(next_code_point(line))) return false;
  }
  return true;
}

void read_stdio_lines(int fd, const std::function<void(std::string)>& on_line,
                      const std::function<void()>& on_oversized, std::size_t max_line) {
  std::string pending;
  bool skipping = false;  // inside a line already known to be too long
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) break;
    const char* at = buffer;
    const char* const end = buffer + got;
    while (at < end) {
      const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = feed != nullptr ? feed : end;
      const auto size = static_cast<std::size_t>(stop - at);
      // One byte of room for a carriage return before the line feed.
      if (!skipping && pending.size() + size > max_line + 1) {
        skipping = true;
        std::string().swap(pending);
      }
      if (!skipping) pending.append(at, size);
      if (feed == nullptr) break;
      if (skipping) {
        skipping = false;
        if (on_oversized) on_oversized();
      } else {
        deliver(std::move(pending), on_line, on_oversized, max_line);
        pending.clear();
      }
      at = feed + 1;
    }
  }
  // The last line may lack its line feed.
  if (skipping) {
    if (on_oversized) on_oversized();
  } else if (!pending.empty()) {
    deliver(std::move(pending), on_line, on_oversized, max_line);
  }
}

void handle_stdio_line(const std::string& line, const std::shared_ptr<automation::Bridge>& bridge,
                       StdioOutput& output) {
  auto message = read_message(line);
  const std::optional<json> reply =
      message ? handle_message(bridge, *message) : std::optional<json>(parse_error_reply(message.error()));
  if (reply) write_reply(*reply, output);
}

void serve_stdio(std::shared_ptr<automation::Bridge> bridge, StdioOptions options) {
  // Workers may outlive this function's frame: they share the output.
  auto output = std::make_shared<StdioOutput>(options.output_fd);
  auto workers = std::make_shared<Workers>();
  const auto on_line = [&bridge, &output, &workers](std::string line) {
    workers->started();
    try {
      std::thread([line = std::move(line), bridge, output, workers] {
        handle_stdio_line(line, bridge, *output);
        workers->finished();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this line: answer it here rather than drop it.
      std::fprintf(stderr, "ovrasound: no thread for a request (%s); answering it in order.\n", e.what());
      handle_stdio_line(line, bridge, *output);
      workers->finished();
    }
  };
  const auto on_oversized = [&output] {
    write_reply(parse_error_reply("the message is longer than " + std::to_string(MAX_STDIO_LINE >> 20) + " MiB"),
                *output);
  };
  read_stdio_lines(options.input_fd, on_line, on_oversized);
  // The end of the client's connection is the end of the program: calls under
  // way still answer, then the page's exit check does not run.
  workers->wait_idle();
  if (const auto app = bridge->app()) {
    if (app->request_exit(0)) {
      // The event loop ends the process; this thread has nothing left to do.
      for (;;) pause();
    }
    if (options.cleanup) options.cleanup();
  }
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace ovra::mcp
