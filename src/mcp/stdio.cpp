/*
 * Serves MCP over a pair of file descriptors, one JSON message per line. read_stdio_lines splits
 * the input on line feeds, strips a trailing carriage return, drops blank lines and reports
 * oversized ones. serve_stdio parses each line and answers it on the reading thread, except tool
 * calls, which go through the bounded CallQueue to a single runner thread. This keeps pings and
 * lists answered while a tool runs. Both threads write through StdioOutput's lock, one whole line
 * per reply. When the input ends, the queued calls finish and the program exits.
 */
#include "mcp/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/fd_write.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "mcp/protocol.h"

namespace ovra::mcp {
namespace {

// Tab through carriage return, space, and the other Unicode white-space code points, such as
// no-break space, the U+2000 to U+200A spaces and the line and paragraph separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of valid UTF-8 text.
char32_t next_code_point(std::string_view& text) {
  // The length comes from the lead byte alone and continuation bytes are not checked. For example,
  // E2 80 A8 gives 2, then 0x80, then 0x2028.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Clamped so that a truncated sequence at the end cannot read past the text.
  if (len > text.size()) len = text.size();
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  text.remove_prefix(len);
  return c;
}

// Hands one line on, unless it is blank.
void deliver(std::string line, const std::function<void(std::string)>& on_line,
             const std::function<void()>& on_oversized, std::size_t max_line) {
  // The carriage return is removed before the length check, so a line of exactly max_line bytes
  // sent with CRLF still fits.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line) {
    if (on_oversized) on_oversized();
    return;
  }
  // Only valid UTF-8 is tested for blankness, because next_code_point assumes it. Invalid bytes go
  // on to on_line and fail there as a parse error.
  if (is_valid_utf8(line) && is_blank_line(line)) return;
  on_line(std::move(line));
}

// The tool calls read and not yet run, in order, for the one thread that
// runs them.
class CallQueue {
 public:
  // Waits while the queue is full.
  void push(json message, std::size_t bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    // An empty queue always admits a call, so one call larger than MAX_WAITING_CALL_BYTES cannot
    // wait forever. Otherwise both the count limit and the byte limit must hold.
    room_.wait(hold, [&] {
      return waiting_.empty() ||
             (waiting_.size() < MAX_WAITING_CALLS && waiting_bytes_ + bytes <= MAX_WAITING_CALL_BYTES);
    });
    waiting_bytes_ += bytes;
    waiting_.push_back({std::move(message), bytes});
    work_.notify_one();
  }

  // No more calls come; `next` answers nothing once the queue is empty.
  void close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    // Wakes the runner so it can take the remaining calls and then see the closed, empty queue.
    work_.notify_one();
  }

  std::optional<json> next() {
    std::unique_lock<std::mutex> hold(lock_);
    work_.wait(hold, [this] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return std::nullopt;
    Waiting first = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= first.bytes;
    // Wakes the reading thread, the only caller of push, if it is waiting for room.
    room_.notify_one();
    return std::move(first.message);
  }

 private:
  struct Waiting {
    json message;
    std::size_t bytes;
  };
  std::mutex lock_;
  std::condition_variable room_;
  std::condition_variable work_;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  bool closed_ = false;
};

// Only tools/call is queued; every other method is answered at once on the reading thread.
bool is_tool_call(const json& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  return method != message.end() && *method == "tools/call";
}

// Each reply is one compact line ended by a line feed; the lock stops the reader's and the
// runner's replies from interleaving.
void write_reply(const json& reply, StdioOutput& output) {
  std::string text = compact_json(reply);
  text += '\n';
  std::lock_guard<std::mutex> lock(output.lock);
  write_ignoring_errors(output.fd, text);
}

void answer_message(const json& message, const std::shared_ptr<automation::Bridge>& bridge, StdioOutput& output) {
  if (const auto reply = handle_message(bridge, message)) write_reply(*reply, output);
}

}  // namespace

// Expects valid UTF-8; deliver checks that before calling it.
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
      // Any other read error ends reading at once, without delivering the partial line held.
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
      // No line feed in this chunk: the line continues in the next read.
      if (feed == nullptr) break;
      if (skipping) {
        skipping = false;
        // Reported once per oversized line, when its line feed arrives.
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
  const auto message = read_message(line);
  // Answers on the calling thread, tool calls included.
  if (!message) return write_reply(parse_error_reply(message.error()), output);
  answer_message(*message, bridge, output);
}

void serve_stdio(std::shared_ptr<automation::Bridge> bridge, StdioOptions options) {
  StdioOutput output(options.output_fd);
  CallQueue calls;
  std::optional<std::thread> runner;
  // If no thread can be made, runner stays empty and tool calls are answered on the reading
  // thread, one line at a time.
  try {
    runner.emplace([&calls, &bridge, &output] {
      while (const auto message = calls.next()) answer_message(*message, bridge, output);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ovrasound: no thread for tool calls (%s); answering each line in turn.\n", e.what());
  }
  const auto on_line = [&](std::string line) {
    auto message = read_message(line);
    if (!message) return write_reply(parse_error_reply(message.error()), output);
    if (runner && is_tool_call(*message)) {
      const std::size_t bytes = line.size();
      // The line's text is freed before push may block for room; its length still counts against
      // the queue's byte limit.
      std::string().swap(line);
      calls.push(std::move(message).value(), bytes);
    } else {
      answer_message(*message, bridge, output);
    }
  };
  const auto on_oversized = [&output] {
    // Shifting right by 20 turns the byte limit into whole MiB.
    write_reply(parse_error_reply("the message is longer than " + std::to_string(MAX_STDIO_LINE >> 20) + " MiB"),
                output);
  };
  read_stdio_lines(options.input_fd, on_line, on_oversized);
  // Closing the queue after the input ends and then joining means every call already read is
  // answered before exit.
  calls.close();
  if (runner) runner->join();
  // The end of the client's connection is the end of the program: the calls
  // read still answer, then the page's exit check does not run.
  if (const auto app = bridge->app()) {
    if (app->request_exit(0)) {
      // The event loop ends the process; this thread has nothing left to do.
      for (;;) pause();
    }
    // Reached only when the exit request is refused; cleanup then runs here instead.
    if (options.cleanup) options.cleanup();
  }
  // _Exit runs no atexit handlers or static destructors, nor does it flush stdio, so stderr is
  // flushed by hand first.
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace ovra::mcp
