#pragma once
// MCP over standard input and output: one JSON-RPC message per line in, one
// compact response line out. Every line is handled on a thread of its own, so
// a quick request is not held up behind a slow tool call; the end of input
// ends the program.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "automation/bridge.h"

namespace ovra::mcp {

// Where responses go: whole lines, one writer at a time.
struct StdioOutput {
  explicit StdioOutput(int descriptor) : fd(descriptor) {}
  int fd;
  std::mutex lock;
};

// Empty or only Unicode white space (the line ending already removed).
bool is_blank_line(std::string_view line);

// A line may be as long as an HTTP body.
inline constexpr std::size_t MAX_STDIO_LINE = 16u << 20;

// Reads `fd` line by line and hands every non-blank line to `on_line`, without
// its line feed and a carriage return before it; a line that is not valid
// UTF-8 is handed on too (its reply is the parse error). A line longer than
// `max_line` is never held whole: it is skipped to its line feed and
// `on_oversized` runs for it. Returns at the end of input or a read error.
void read_stdio_lines(int fd, const std::function<void(std::string)>& on_line,
                      const std::function<void()>& on_oversized = {}, std::size_t max_line = MAX_STDIO_LINE);

// Parses one line, handles the message and writes the response, if any. A
// failed write (the client went away) is ignored.
void handle_stdio_line(const std::string& line, const std::shared_ptr<automation::Bridge>& bridge, StdioOutput& output);

struct StdioOptions {
  int input_fd = 0;
  int output_fd = 1;
  // The shell's clean-up, run when the exit request cannot be delivered.
  std::function<void()> cleanup;
};

// The reader thread's body. Never returns: at the end of input it waits for
// the lines still being handled to answer (each within its own time limits),
// then asks the application to exit with 0, or ends the process with 0 itself.
[[noreturn]] void serve_stdio(std::shared_ptr<automation::Bridge> bridge, StdioOptions options = {});

}  // namespace ovra::mcp
