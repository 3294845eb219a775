#pragma once
// MCP over standard input and output: one JSON-RPC message per line in, one
// compact response line out. Tool calls run one after another in the order
// they came, on one thread beside the reader; the reader answers every other
// message itself, so a quick request is not held up behind a slow tool call.
// The end of input ends the program.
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

// Tool calls read but not yet run, and the bytes of their lines; beyond
// either the reader stops reading until one has run (always one may wait).
inline constexpr std::size_t MAX_WAITING_CALLS = 64;
inline constexpr std::size_t MAX_WAITING_CALL_BYTES = 2 * MAX_STDIO_LINE;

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
// the tool calls read so far to answer (each within its own time limits),
// then asks the application to exit with 0, or ends the process with 0 itself.
[[noreturn]] void serve_stdio(std::shared_ptr<automation::Bridge> bridge, StdioOptions options = {});

}  // namespace ovra::mcp
