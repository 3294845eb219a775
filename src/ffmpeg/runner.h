#pragma once
// The one place the program starts another process: FFmpeg, fed a block of
// bytes on standard input, its standard output returned. Every run is bounded
// in time and memory and every failure becomes one short text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace ovra::ffmpeg {

// Largest output returned; one byte more is read so that too much output is
// recognised.
inline constexpr std::size_t MAX_FFMPEG_OUTPUT = std::size_t{128} << 20;
inline constexpr std::size_t FFMPEG_STDOUT_READ_LIMIT = MAX_FFMPEG_OUTPUT + 1;
// Error output read and kept; the rest is refused, not waited for.
inline constexpr std::size_t MAX_FFMPEG_STDERR = std::size_t{1} << 20;
// How often the runner tests whether FFmpeg has ended.
inline constexpr std::chrono::milliseconds FFMPEG_POLL_INTERVAL{20};
// From the start of a run until FFmpeg is killed.
inline constexpr std::chrono::milliseconds FFMPEG_TIMEOUT{60'000};
// After FFmpeg has ended and whatever it left holding its pipes has been
// killed, how long the pipes get to reach their end before they are
// abandoned (held by a process outside FFmpeg's group). Whether a pipe was
// held is known the moment FFmpeg ends, without waiting.
inline constexpr std::chrono::milliseconds FFMPEG_PIPE_GRACE{1'000};

struct RunLimits {
  std::chrono::milliseconds timeout = FFMPEG_TIMEOUT;  // tests shorten it
  std::chrono::milliseconds grace = FFMPEG_PIPE_GRACE;
};

// Runs the executable found by find_ffmpeg with `arguments` (no shell), writes
// `input` to its standard input and returns its standard output. The calling
// thread moves the three pipes itself and is blocked for the whole run: at
// most the time limit plus the grace. The child has its own process group,
// which is killed when the run ends.
Result<std::vector<std::uint8_t>> run_ffmpeg(const std::vector<std::string>& arguments,
                                             std::span<const std::uint8_t> input, const RunLimits& limits = {});

}  // namespace ovra::ffmpeg
