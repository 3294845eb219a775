#include "mcp/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd_write.h"
#include "base/json_read.h"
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

// Hands one line on; false when reading must stop.
bool deliver(std::string line, const std::function<void(std::string)>& on_line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return false;
  if (!is_blank_line(line)) on_line(std::move(line));
  return true;
}

}  // namespace

bool is_blank_line(std::string_view line) {
  while (!line.empty()) {
    if (!is_white_space(next_code_point(line))) return false;
  }
  return true;
}

void read_stdio_lines(int fd, const std::function<void(std::string)>& on_line) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (got == 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (;;) {
      const auto end = pending.find('\n', std::max(start, scanned));
      if (end == std::string::npos) break;
      if (!deliver(pending.substr(start, end - start), on_line)) return;
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  // The last line may lack its line feed.
  if (!pending.empty()) deliver(std::move(pending), on_line);
}

void handle_stdio_line(const std::string& line, const std::shared_ptr<automation::Bridge>& bridge,
                       StdioOutput& output) {
  auto message = read_json(line);
  const std::optional<json> reply =
      message ? handle_message(bridge, *message) : std::optional<json>(parse_error_reply(message.error()));
  if (!reply) return;
  std::string text = compact_json(*reply);
  text += '\n';
  std::lock_guard<std::mutex> lock(output.lock);
  write_ignoring_errors(output.fd, text);
}

void serve_stdio(std::shared_ptr<automation::Bridge> bridge, StdioOptions options) {
  // Workers may outlive this function's frame: they share the output.
  auto output = std::make_shared<StdioOutput>(options.output_fd);
  read_stdio_lines(options.input_fd, [&bridge, &output](std::string line) {
    try {
      std::thread([line = std::move(line), bridge, output] { handle_stdio_line(line, bridge, *output); }).detach();
    } catch (const std::system_error& e) {
      // No thread for this line: answer it here rather than drop it.
      std::fprintf(stderr, "ovrasound: no thread for a request (%s); answering it in order.\n", e.what());
      handle_stdio_line(line, bridge, *output);
    }
  });
  // The end of the client's connection is the end of the program; the page's
  // exit check does not run and workers still busy are not waited for.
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
