/*
 * Exercises run_ffmpeg, which starts the program in the test folder's bin with the given
 * arguments, feeds it the input bytes and returns its standard output or a single error text. Each
 * test uses FfmpegFolder to install a shell script in FFmpeg's place, then checks the result, the
 * elapsed time and, through the fixture, that no child process or descriptor survives. The cases
 * cover error precedence, start failures, argument passing, inherited descriptors, large echoes,
 * limits on output and error output, processes the script leaves running, and concurrent runs.
 */
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "ffmpeg/runner.h"
#include "ffmpeg_fixture.h"

namespace ovra::ffmpeg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FfmpegFolder;

constexpr std::size_t MiB = std::size_t{1} << 20;

// A fixed seed gives the same bytes on every run. Only the low byte of each 32-bit draw is kept.
std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// Every run, whatever its end, must leave no child and no descriptor behind.
class RunFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = test::open_descriptors(); }
  // gtest calls TearDown even after an ASSERT ends a test early, so leftovers are also caught in
  // failing tests.
  void TearDown() override {
    EXPECT_TRUE(test::no_children());
    EXPECT_EQ(test::open_descriptors(), descriptors_);
  }
  FfmpegFolder folder_;

 private:
  std::size_t descriptors_ = 0;
};

TEST_F(RunFfmpeg, FailureTextsAndPrecedence) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t input;
    std::string expected;
    std::chrono::milliseconds timeout = 10s;
  };
  // The expected texts set the precedence: a time-out beats the exit code, a failing exit code
  // beats a broken input pipe, and a broken input pipe beats oversize output. Two gigabytes of
  // output from a shell ending with exit 0 is reported as oversize, but the same output from an
  // exec'd head is reported as a plain failure. The time-out message says 60 seconds whatever
  // timeout the case passes.
  const std::vector<Case> cases = {
      {"fails with one line", "printf 'pipe:0: Invalid data found\\n' >&2; exit 1", 0,
       "FFmpeg failed: pipe:0: Invalid data found\n"},
      {"fails silently", "exit 3", 0, "FFmpeg failed: "},
      {"ends at once, input unread", "exit 0", 4 * MiB, "Broken pipe (os error 32)"},
      {"exit code outranks the input error", "echo why >&2; exit 2", 4 * MiB, "FFmpeg failed: why\n"},
      {"killed by a signal", "kill -9 $$", 0, "FFmpeg failed: "},
      {"time-out outranks the exit code", "echo started >&2; sleep 30", 0, "FFmpeg timed out after 60 seconds", 300ms},
      {"never reads its input", "exec sleep 30", 4 * MiB, "FFmpeg timed out after 60 seconds", 300ms},
      {"input error outranks the output size", "head -c 134217729 /dev/zero; exit 0", 4 * MiB,
       "Broken pipe (os error 32)"},
      {"one byte too many", "head -c 134217729 /dev/zero", 0, "FFmpeg output exceeds 128 MiB"},
      {"gigabytes, ending well", "head -c 2147483648 /dev/zero; exit 0", 0, "FFmpeg output exceeds 128 MiB"},
      {"gigabytes, dying of it", "exec head -c 2147483648 /dev/zero", 0, "FFmpeg failed: "},
  };
  for (const auto& c : cases) {
    folder_.install(c.script);
    const auto input = random_bytes(c.input, 1);
    const auto start = Clock::now();
    const auto result = run_ffmpeg({"-i", "pipe:0"}, input, {c.timeout, 1s});
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // Ended by the run, not by the scripts' 30 s sleeps; how soon is the machine's business.
    EXPECT_LT(elapsed, 20s) << c.name;
    // Only the shortened time-outs get a lower bound. For the 10 s cases it would prove nothing.
    if (c.timeout < 1s) {
      EXPECT_GE(elapsed, c.timeout) << c.name;
    }
    EXPECT_TRUE(test::no_children()) << c.name;
  }
}

TEST_F(RunFfmpeg, StartFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    std::string expected;
  };
  // The expected text is "Could not start FFmpeg: " plus the system message and errno. One case is
  // a script without execute permission, the other an executable file whose bytes are not a
  // runnable program.
  const std::vector<Case> cases = {
      {"not executable", "#!/bin/sh\nexit 0\n", 0644, "Could not start FFmpeg: Permission denied (os error 13)"},
      {"not a program",
       std::string("\x7f"
                   "ELF garbage\0\1\2",
                   15),
       0755, "Could not start FFmpeg: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    folder_.install_raw(c.bytes, "bin/ffmpeg", c.mode);
    const auto result = run_ffmpeg({"-version"}, {});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  std::filesystem::remove_all(folder_ / "bin");
  const auto missing = run_ffmpeg({"-version"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "FFmpeg is missing. Place an LGPL build in " + folder_.path().string() +
                                 "/bin, or set OVRASOUND_FFMPEG_DIR. See ffmpeg/README.md.");
}

TEST_F(RunFfmpeg, ArgumentsPassWithoutAShell) {
  // The script prints $0 and then each argument in brackets, so the exact bytes and boundaries of
  // every argument show in the output.
  folder_.install("for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done");
  const auto result = run_ffmpeg({"a b", "", "\"q\" \\", "$HOME", "*"}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  std::string expected = "[";
  expected += (folder_ / "bin/ffmpeg").string();
  // The space, the empty string, the quotes, the backslash, $HOME and * all arrive unchanged and
  // as separate arguments. $0 is the full path of bin/ffmpeg.
  expected += "][a b][][\"q\" \\][$HOME][*]";
  EXPECT_EQ(test::text_of(*result), expected);
}

TEST_F(RunFfmpeg, OnlyTheThreePipesReachTheChild) {
  // Lists the exec'd process's open descriptors through Linux's /proc, so a descriptor leaked into
  // the child would appear as an extra number.
  folder_.install("exec ls /proc/self/fd");
  const auto result = run_ffmpeg({}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(test::text_of(*result), "0\n1\n2\n3\n");  // 3: the listing's own
}

TEST_F(RunFfmpeg, EchoesLargeInputWhileReadingOutput) {
  folder_.install("exec cat");
  // 24 MiB is far more than a pipe buffer holds, so the run must read output while it writes input
  // or both sides would block.
  const auto input = random_bytes(24 * MiB, 2);
  const auto result = run_ffmpeg({}, input);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(*result == input);
  const auto empty = run_ffmpeg({}, {});  // stdin closed at once, so cat ends
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(RunFfmpeg, OutputOfExactlyTheLimit) {
  // 134217728 bytes is exactly 128 MiB. Output that reaches the limit without passing it must
  // succeed.
  folder_.install("exec head -c 134217728 /dev/zero");
  auto result = run_ffmpeg({}, {});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->size(), MAX_FFMPEG_OUTPUT);
}

TEST_F(RunFfmpeg, ErrorOutputIsCutWithoutDelay) {
  // Writes 3 MiB of 'e' to standard error and exits 1. The message keeps only MAX_FFMPEG_STDERR of
  // those bytes, and the run must still end within 3 s.
  folder_.install("head -c 3145728 /dev/zero | tr '\\0' e >&2; exit 1");
  const auto start = Clock::now();
  const auto result = run_ffmpeg({}, {}, {10s, 200ms});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "FFmpeg failed: " + std::string(MAX_FFMPEG_STDERR, 'e'));
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(RunFfmpeg, InvalidErrorOutputIsReplaced) {
  // The octal 377 byte cannot occur in valid UTF-8. The expected message has the three bytes shown
  // in its place and keeps the rest.
  folder_.install("printf 'bad \\377 byte\\n' >&2; exit 1");
  const auto result = run_ffmpeg({}, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "FFmpeg failed: bad \xEF\xBF\xBD byte\n");
}

// Once FFmpeg has ended, whether something it left running holds a pipe is a
// fact of the pipe, however late the run gets to look: on a loaded machine
// that can be later than any grace, which no grace at all stands for here.
TEST_F(RunFfmpeg, CleanRunsSucceedHoweverLateTheirPipesAreSeenToEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::uint8_t> input;
    std::string output;
  };
  const auto input = random_bytes(256 << 10, 4);
  const std::vector<Case> cases = {
      {"answers, its input unread", "printf 'ffmpeg version 9.9'", {}, "ffmpeg version 9.9"},
      {"echoes its input", "exec cat", input, test::text_of(input)},
      {"writes to both outputs", "printf note >&2; printf out", {}, "out"},
  };
  for (const auto& c : cases) {
    folder_.install(c.script);
    for (int run = 0; run < 20; ++run) {
      const auto result = run_ffmpeg({}, c.input, {10s, 0ms});
      ASSERT_TRUE(result.ok()) << c.name << ", run " << run << ": " << result.error();
      EXPECT_EQ(test::text_of(*result), c.output) << c.name;
    }
  }
}

// Something FFmpeg leaves running with our pipes open must not hold the run.
TEST_F(RunFfmpeg, LeftoverProcessesHoldingThePipes) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t input;
    std::string expected;
    bool killed;  // inside the child's group, so ended with the run
  };
  // Each script starts sleep 30 in the background and writes its pid beside the script. The
  // background process inherits the outputs, or the input through descriptor 3, so the pipes stay
  // open after the script exits. The run then reports an output or input failure, unless the exit
  // code or a time-out supplies a different text.
  const std::vector<Case> cases = {
      {"a child keeps the outputs", "sleep 30 & echo $! > \"$0.pid\"; exit 0", 0, "FFmpeg output failed", true},
      {"a child keeps the input", "exec 3<&0; sleep 30 <&3 >/dev/null 2>&1 & echo $! > \"$0.pid\"; exit 0", 4 * MiB,
       "FFmpeg input failed", true},
      {"the exit code still speaks", "sleep 30 & echo $! > \"$0.pid\"; echo no >&2; exit 1", 0, "FFmpeg failed: no\n",
       true},
      {"a child outside the group", "setsid sleep 30 & echo $! > \"$0.pid\"; exit 0", 0, "FFmpeg output failed", false},
      {"kept through a time-out", "sleep 30 & echo $! > \"$0.pid\"; sleep 30", 0, "FFmpeg timed out after 60 seconds",
       true},
  };
  for (const auto& c : cases) {
    const auto script = folder_.install(c.script);
    const auto input = random_bytes(c.input, 3);
    const auto start = Clock::now();
    const auto result = run_ffmpeg({}, input, {1s, 200ms});
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_LT(elapsed, 20s) << c.name;  // not the children's 30 s
    const pid_t leftover = std::stoi(test::read_file(script.string() + ".pid"));
    // The run must end processes inside the child's group. It polls up to 100 × 10 ms, one second
    // in all, for them to vanish. The setsid one is outside the group, so the test kills it
    // itself.
    if (c.killed) {
      for (int i = 0; i < 100 && !test::process_dead(leftover); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(test::process_dead(leftover)) << c.name;
    } else {
      ::kill(leftover, SIGKILL);
    }
  }
}

TEST_F(RunFfmpeg, RunsSideBySideShareNothing) {
  // A slow reader first, so its pipes exist while the others start; a run
  // that inherited them would keep its input open and stall it.
  folder_.install("[ \"$1\" = slow ] && sleep 0.3; [ \"$1\" = hang ] && exec sleep 30; exec cat");
  // The script's first argument chooses its behaviour: slow waits 0.3 s and then echoes, hang
  // execs a sleep and never reads, and anything else echoes at once. The lambda takes mode and
  // input by value and returns whether the output equalled the input and how long the run took.
  auto run = [](std::string mode, std::vector<std::uint8_t> input, std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    auto result = run_ffmpeg({mode}, input, {timeout, 1s});
    const bool same = result.ok() && *result == input;
    return std::make_pair(same, Clock::now() - start);
  };
  auto slow = std::async(std::launch::async, run, "slow", random_bytes(4 * MiB, 10), 10s);
  // Gives the slow run 50 ms to create its pipes before the other runs start.
  std::this_thread::sleep_for(50ms);
  auto hang = std::async(std::launch::async, run, "hang", random_bytes(MiB, 11), 2500ms);
  std::vector<std::future<std::pair<bool, Clock::duration>>> echoes;
  for (unsigned i = 0; i < 4; ++i)
    echoes.push_back(std::async(std::launch::async, run, "echo", random_bytes(3 * MiB, 20 + i), 10s));
  const auto [slow_ok, slow_time] = slow.get();
  EXPECT_TRUE(slow_ok);
  // Finishing under 2 s shows that no other run held the slow run's input open.
  EXPECT_LT(slow_time, 2s);
  for (auto& e : echoes) EXPECT_TRUE(e.get().first);
  const auto [hang_ok, hang_time] = hang.get();
  EXPECT_FALSE(hang_ok);
  // The hanging run ends only through its 2.5 s time-out, and the echo runs beside it must still
  // succeed.
  EXPECT_GE(hang_time, 2500ms);
}

}  // namespace
}  // namespace ovra::ffmpeg
