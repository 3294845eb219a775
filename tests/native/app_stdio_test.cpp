// MCP over standard input: line splitting, blank and invalid lines, one
// response line per request, parallel handling, and the end of input ending
// the process with 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/fd_write.h"
#include "mcp/stdio.h"
#include "support.h"

namespace ovra::mcp {
namespace {

using json = nlohmann::json;

// The lines read from `input`; a line too long for `max_line` shows as "<too long>".
std::vector<std::string> lines_of(const std::string& input, std::size_t max_line = MAX_STDIO_LINE) {
  // A writer thread feeds the pipe while this thread reads, because inputs such as two
  // 300,000-byte lines are larger than a pipe holds and one thread writing first would block
  // before any reading began.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    write_ignoring_errors(fds[1], input);
    // Closing the write end is the end of input that makes read_stdio_lines return; without it the
    // read below would wait forever.
    close(fds[1]);
  });
  std::vector<std::string> lines;
  // The first callback receives each complete line and the second fires once for each line over
  // `max_line`, so the returned vector keeps both kinds in input order.
  read_stdio_lines(
      fds[0], [&lines](std::string line) { lines.push_back(std::move(line)); },
      [&lines] { lines.push_back("<too long>"); }, max_line);
  close(fds[0]);
  writer.join();
  return lines;
}

// Splits on line feeds with getline, so a final newline adds no empty last element: "a\nb\n" gives
// {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Empty text, ASCII spaces, tabs, vertical tab, form feed and the multi-byte sequences all count
// as blank; a line that has anything else beside them, or the last sequence of the second list on
// its own, does not.
TEST(StdioLines, BlankIsAnyUnicodeWhiteSpace) {
  for (const char* blank : {"", " ", "\t \t", "\xc2\xa0", "\xe2\x80\x83\xe3\x80\x80", "\x0b\x0c"}) {
    EXPECT_TRUE(is_blank_line(blank)) << blank;
  }
  for (const char* text : {"{}", " x ", "\xc2\xa0{}", "\xe2\x80\x8b"}) EXPECT_FALSE(is_blank_line(text)) << text;
}

TEST(StdioLines, SplitsAtLineFeedsAndReadsOnPastInvalidText) {
  // Trace: "a\r\n" gives "a" with the carriage return before the line feed dropped; the empty
  // line, "  \t" and the multi-byte blank are skipped; "{}\r\n" gives "{}"; "last" still arrives
  // at end of input without a line feed.
  EXPECT_EQ(lines_of("a\r\n\n  \t\n\xc2\xa0\n{}\r\nlast"), (std::vector<std::string>{"a", "{}", "last"}));
  // Only one carriage return directly before the line feed is removed, so "one\r\r\n" keeps the
  // first one and gives "one\r".
  EXPECT_EQ(lines_of("one\r\r\nx\n"), (std::vector<std::string>{"one\r", "x"}));
  // Invalid text is no reason to stop; its own line gets the parse error.
  EXPECT_EQ(lines_of("one\nbad\xff\n\xa0\nafter\n"), (std::vector<std::string>{"one", "bad\xff", "\xa0", "after"}));
  // Empty input gives no lines at all, not one empty line.
  EXPECT_EQ(lines_of(""), std::vector<std::string>{});
  // A line far larger than one read.
  const std::string big(300'000, 'x');
  // Each line is under the default limit, so both are delivered whole even though reading them
  // takes many reads.
  EXPECT_EQ(lines_of(big + "\n" + big), (std::vector<std::string>{big, big}));
}

// With a limit of 10, exactly ten characters pass and an eleventh makes a line too long; the
// carriage return stripped before a line feed does not count, but one inside a line does, so
// "0123456789\rx" (12 characters) is too long. A too-long line with no final line feed is still
// reported at end of input.
TEST(StdioLines, LinesBeyondTheLimitAreSkippedToTheirEnd) {
  const std::string ten = "0123456789";
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {ten + "\n" + ten + "\r\n", {ten, ten}},
      {ten + "x\nafter\n", {"<too long>", "after"}},
      {ten + "x\r\n" + ten + "\rx\n", {"<too long>", "<too long>"}},
      {std::string(300'000, 'y') + "\nafter", {"<too long>", "after"}},
      {"first\n" + std::string(300'000, 'y'), {"first", "<too long>"}},
  };
  // Failures show only the first 40 characters because some inputs are 300,000 bytes long.
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.input, 10), c.lines) << c.input.substr(0, 40);
}

TEST(StdioLines, EachRequestGetsOneCompactLine) {
  // The replies below are compact, with keys in sorted order, so one JSON value fits on one output
  // line.
  auto bridge = std::make_shared<automation::Bridge>(47998, true);
  test::TempDir dir;
  const auto path = dir / "out";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  StdioOutput output(fd);
  // Well-formed objects that are not valid requests (no method, an array, a "jsonrpc" other than
  // "2.0") get -32600 with a null id; messages without an id get no line even when the method is
  // unknown; white space around a request is ignored and a string id is echoed.
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"{}", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {"[1]", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC 2.0 request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"nope"})", ""},  // a notification: no line
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"  {\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"ping\"}\t", R"({"id":"s","jsonrpc":"2.0","result":{}})"},
  };
  std::string expected;
  for (const auto& [line, reply] : table) {
    handle_stdio_line(line, bridge, output);
    // Lines are handled one after another here, so the expected text is the replies in table
    // order, each ending in one line feed.
    if (!reply.empty()) expected += reply + "\n";
  }
  // Each of these fails to parse and gets a -32700 reply written after the table's replies; only
  // the start of the message is checked because the rest comes from the JSON parser.
  for (const char* malformed : {"{", "\xc2\xa0{}", "{} {}", "nul"}) handle_stdio_line(malformed, bridge, output);
  close(fd);
  const std::string out = test::read_file(path);
  ASSERT_TRUE(out.starts_with(expected)) << out;
  const auto errors = split_lines(out.substr(expected.size()));
  ASSERT_EQ(errors.size(), 4u) << out;
  for (const auto& line : errors) {
    const auto reply = json::parse(line);
    EXPECT_EQ(reply.at("id"), nullptr);
    EXPECT_EQ(reply.at("error").at("code"), -32700);
    EXPECT_TRUE(reply.at("error").at("message").get<std::string>().starts_with("Parse error: parse error at line 1"))
        << line;
  }
}

// serve_stdio in a child process: `input` is written slowly enough for the
// requests to be under way (`gap_ms` between lines), then standard input
// closes. With `hold_calls_ms`, tool calls find the tool lock taken for that
// long. The child's exit code, its output and its most threads come back.
struct Served {
  // Stays -1 only if the child's status is never read.
  int exit_code = -1;
  std::string out;
  std::string log;  // what the fake application saw
  int max_threads = 0;
};

// The "Threads:" line of /proc/{pid}/status; 0 once the process is gone.
int thread_count(pid_t pid) {
  // The file cannot be opened once the process has been reaped, so the loop reads nothing and 0 is
  // returned.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the eight characters of "Threads:"; stoi skips the white space before the number.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

Served serve_in_child(const std::string& input, bool with_app, bool exit_delivered, int ready_ms,
                      int close_after_ms = -1, int gap_ms = 20, int hold_calls_ms = 0) {
  // By default input closes 300 ms after the page-ready budget, so tool calls waiting on the page
  // have already timed out when end of input comes.
  if (close_after_ms < 0) close_after_ms = ready_ms + 300;
  test::TempDir dir;
  const auto out_path = dir / "out";
  const auto log_path = dir / "log";
  // serve_stdio and the fake application end the process with `_exit`, so everything runs in a
  // forked child and the parent only watches it.
  const pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    // A distinct exit code marks a pipe that could not be made.
    if (pipe(fds) != 0) _exit(90);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    automation::BridgeOptions options;
    options.ready_timeout = std::chrono::milliseconds(ready_ms);
    auto bridge = std::make_shared<automation::Bridge>(47997, true, options);
    // Records each exit request in the log file; with `delivered` false it reports failure,
    // leaving serve_stdio to end the process itself.
    struct App : automation::AppHandle {
      std::string log;
      bool delivered;
      App(std::string l, bool d) : log(std::move(l)), delivered(d) {}
      std::shared_ptr<automation::PageWindow> main_window() override { return nullptr; }
      Status request_exit(int code) override {
        test::write_file(log, "exit " + std::to_string(code));
        if (!delivered) return fail("not running");
        // The event loop would end the process now, after the workers' lines.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Leaving here with `_exit` means the cleanup callback never runs, so its log reads just
        // "exit N".
        _exit(code);
      }
    };
    if (with_app) bridge->set_app(std::make_shared<App>(log_path.string(), exit_delivered));
    // The detached thread takes the bridge's call lock and holds it; waiting on the promise makes
    // sure the lock is held before any input is written, so every tool call queues behind it.
    if (hold_calls_ms > 0) {
      auto taken = std::make_shared<std::promise<void>>();
      auto locked = taken->get_future();
      std::thread([bridge, taken, hold_calls_ms] {
        std::lock_guard<std::mutex> lock(bridge->call_lock());
        taken->set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_calls_ms));
      }).detach();
      locked.wait();
    }
    // Writes each line with `gap_ms` between them, waits `close_after_ms`, then closes the write
    // end, which serve_stdio reads as end of input.
    std::thread([&] {
      for (const auto& line : split_lines(input)) {
        write_ignoring_errors(fds[1], line + "\n");
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
      close(fds[1]);
    }).detach();
    StdioOptions stdio;
    stdio.input_fd = fds[0];
    stdio.output_fd = out;
    // The cleanup leaves a marker file, which the parent reports as " cleanup" after the log.
    stdio.cleanup = [&] { test::write_file(log_path.string() + ".cleanup", "done"); };
    serve_stdio(bridge, stdio);
  }
  Served served;
  int status = 0;
  // Sampled until the child ends; a minute is far more than any case takes.
  for (int round = 0; round < 12'000 && waitpid(pid, &status, WNOHANG) == 0; ++round) {
    served.max_threads = std::max(served.max_threads, thread_count(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child still running after that is killed, and its code becomes 128 + 9 = 137.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Death by a signal is mapped to 128 plus the signal number.
  served.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  served.out = test::read_file(out_path);
  if (std::filesystem::exists(log_path)) served.log = test::read_file(log_path);
  if (std::filesystem::exists(log_path.string() + ".cleanup")) served.log += " cleanup";
  return served;
}

TEST(ServeStdio, SlowCallsDoNotHoldUpQuickOnesAndEndOfInputExitsZero) {
  // The page never gets ready, so the tool call waits out its (short) budget.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n";
  // The ping is sent 20 ms after the call and answered at once, while the call waits out its 400
  // ms budget, so the ping's line comes first.
  const auto served = serve_in_child(input, true, true, 400);
  const auto lines = split_lines(served.out);
  ASSERT_EQ(lines.size(), 2u) << served.out;
  EXPECT_EQ(lines[0], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::parse(lines[1]).at("id"), 1);
  EXPECT_NE(lines[1].find("Ovra Sound's window did not finish loading"), std::string::npos) << lines[1];
  EXPECT_EQ(served.log, "exit 0");
  EXPECT_EQ(served.exit_code, 0);
}

TEST(ServeStdio, EndOfInputLetsRunningCallsAnswerFirst) {
  // Input closes while the tool call still waits for the page.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{}}})"
      "\n";
  // With `close_after_ms` 0, input ends 20 ms after the line, yet the call's timeout reply still
  // comes before the exit request.
  const auto served = serve_in_child(input, true, true, 600, 0);
  const auto lines = split_lines(served.out);
  ASSERT_EQ(lines.size(), 1u) << served.out;
  EXPECT_EQ(json::parse(lines[0]).at("id"), 1);
  EXPECT_NE(lines[0].find("Ovra Sound's window did not finish loading"), std::string::npos) << lines[0];
  EXPECT_EQ(served.log, "exit 0");
  EXPECT_EQ(served.exit_code, 0);
}

TEST(ServeStdio, QueuedCallsRunInOrderOnABoundedNumberOfThreads) {
  // Two thousand calls arrive while the tool lock is taken; pings among them.
  constexpr int CALLS = 2000;
  std::string input;
  for (int id = 1; id <= CALLS; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"get_state","arguments":{}}})"
             "\n";
    if (id % 100 == 0)
      input += R"({"jsonrpc":"2.0","id":"ping","method":"ping"})"
               "\n";
  }
  // Ready budget 0, close after 300 ms, no gap, lock held 1,000 ms: all 2,020 lines arrive at once
  // while the lock is taken.
  const auto served = serve_in_child(input, true, true, 0, 300, 0, 1000);
  std::vector<int> calls;
  int pings = 0;
  for (const auto& line : split_lines(served.out)) {
    const auto reply = json::parse(line);
    if (reply.at("id") == "ping") {
      ++pings;
    } else {
      calls.push_back(reply.at("id").get<int>());
    }
  }
  // One ping per hundred calls: 2000 / 100 = 20, answered even while the calls wait for the lock.
  EXPECT_EQ(pings, CALLS / 100);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(CALLS));
  for (int i = 0; i < CALLS; ++i) ASSERT_EQ(calls[static_cast<std::size_t>(i)], i + 1) << "answer " << i;
  std::printf("[ figure ] most threads while %d tool calls wait: %d\n", CALLS, served.max_threads);
  // At most eight threads while 2,000 calls are queued shows the calls do not get a thread each.
  EXPECT_LE(served.max_threads, 8);
  EXPECT_EQ(served.exit_code, 0);
}

TEST(ServeStdio, BadAndOversizedLinesAreAnsweredAndReadingGoesOn) {
  // The first line holds a byte that is not valid UTF-8 inside a string; the second is all spaces,
  // but its length is checked before blankness, so it is answered rather than skipped.
  const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n" +
                            std::string(MAX_STDIO_LINE + 1, ' ') + "\n" +
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                            "\n";
  const auto served = serve_in_child(input, true, true, 0);
  const auto lines = split_lines(served.out);
  ASSERT_EQ(lines.size(), 3u) << served.out;
  EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","result":{}})");
  std::vector<std::string> messages;
  for (const auto& line : {lines[0], lines[1]}) {
    const auto reply = json::parse(line);
    EXPECT_EQ(reply.at("id"), nullptr);
    EXPECT_EQ(reply.at("error").at("code"), -32700);
    messages.push_back(reply.at("error").at("message"));
  }
  // The two errors can arrive in either order; sorted, "Parse error: parse…" comes before "Parse
  // error: the…".
  std::sort(messages.begin(), messages.end());
  EXPECT_TRUE(messages[0].starts_with("Parse error: parse error at line 1")) << messages[0];
  EXPECT_EQ(messages[1], "Parse error: the message is longer than 16 MiB");
  EXPECT_EQ(served.exit_code, 0);
}

TEST(ServeStdio, WithoutARunningLoopTheProcessEndsItself) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                           "\n";
  // The exit request fails, so serve_stdio runs its cleanup and ends the process with 0 itself,
  // giving the log "exit 0 cleanup".
  auto served = serve_in_child(ping, true, false, 0);
  EXPECT_EQ(served.out, R"({"id":7,"jsonrpc":"2.0","result":{}})"
                        "\n");
  EXPECT_EQ(served.log, "exit 0 cleanup");
  EXPECT_EQ(served.exit_code, 0);
  // Without an application nothing is asked to exit and no cleanup marker is left, yet the process
  // still ends with 0.
  served = serve_in_child(ping, false, false, 0);
  EXPECT_EQ(served.log, "");
  EXPECT_EQ(served.exit_code, 0);
}

}  // namespace
}  // namespace ovra::mcp
