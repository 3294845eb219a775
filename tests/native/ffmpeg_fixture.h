#pragma once
// FFmpeg builds for the tests, in a temporary folder that OVRASOUND_FFMPEG_DIR
// points at: the LGPL build that the project's build makes, and stand-ins,
// small shell scripts that answer -version and -L themselves and hand every
// other run to Debian's ffmpeg (a GPL build, which the probe itself refuses).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace ovra::test {

inline constexpr const char* REAL_FFMPEG = "/usr/bin/ffmpeg";

inline const std::string LGPL_VERSION =
    "ffmpeg version 9.9-test Copyright (c) 2000-2024 the FFmpeg developers\n"
    "configuration: --enable-shared --disable-doc\n";
inline const std::string LGPL_LICENCE =
    "ffmpeg is free software; you can redistribute it and/or modify it\n"
    "under the terms of the GNU Lesser General Public License as published by\n"
    "the Free Software Foundation; either version 2.1 of the License, or later.\n";
inline const std::string GPL_LICENCE =
    "ffmpeg is free software; you can redistribute it and/or modify it\n"
    "under the terms of the GNU General Public License as published by\n"
    "the Free Software Foundation; either version 2 of the License, or later.\n";

// A shell `case` arm that prints `text` exactly for the argument `flag`.
inline std::string answer(const std::string& flag, const std::string& text) {
  std::string quoted;
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "  " + flag + ") printf '%s' '" + quoted + "'; exit 0 ;;\n";
}

// A build that describes itself with `version` and `licence` and passes any
// other run to the real ffmpeg.
inline std::string wrapper_script(const std::string& version, const std::string& licence) {
  return "case \"$1\" in\n" + answer("-version", version) + answer("-L", licence) + "esac\nexec " + REAL_FFMPEG +
         " \"$@\"\n";
}

inline std::string lgpl_script() { return wrapper_script(LGPL_VERSION, LGPL_LICENCE); }

inline bool have_real_ffmpeg() { return ::access(REAL_FFMPEG, X_OK) == 0; }

// The LGPL build beside the programs in the build tree, when it was built.
inline constexpr const char* BUILT_FFMPEG = OVRA_BUILT_FFMPEG;
inline bool have_built_ffmpeg() { return ::access(BUILT_FFMPEG, X_OK) == 0; }
// Some FFmpeg the probe accepts that really resamples: the built one, or the
// LGPL stand-in around Debian's.
inline bool have_working_ffmpeg() { return have_built_ffmpeg() || have_real_ffmpeg(); }

// A folder for FFmpeg, named by OVRASOUND_FFMPEG_DIR while the object lives.
class FfmpegFolder {
 public:
  FfmpegFolder() { ::setenv("OVRASOUND_FFMPEG_DIR", dir_.path().c_str(), 1); }
  ~FfmpegFolder() { ::unsetenv("OVRASOUND_FFMPEG_DIR"); }

  // Writes an executable /bin/sh script at `relative` (bin/ffmpeg by default).
  std::filesystem::path install(const std::string& body, const std::string& relative = "bin/ffmpeg") const {
    return install_raw("#!/bin/sh\n" + body, relative, 0755);
  }
  // bin/ffmpeg as a link to the built LGPL FFmpeg, or without one the LGPL
  // stand-in around Debian's.
  std::filesystem::path install_working() const {
    if (!have_built_ffmpeg()) return install(lgpl_script());
    const auto path = dir_ / "bin/ffmpeg";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink(BUILT_FFMPEG, path);
    return path;
  }
  std::filesystem::path install_raw(const std::string& bytes, const std::string& relative, unsigned mode) const {
    const auto path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    ::chmod(path.c_str(), mode);
    return path;
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// Open descriptors of this process.
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True when this process has no child at all, zombies included.
inline bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A process that is gone or only a zombie waiting for some other parent.
inline bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 32-bit float WAV of a sine at `frequency` and amplitude 0.5 in every channel.
inline std::vector<std::uint8_t> sine_wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                                          double frequency) {
  std::vector<std::uint8_t> out;
  const std::uint32_t data = frames * channels * 4;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_u32(out, 36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, 3);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * 4);
  put_u16(out, static_cast<std::uint16_t>(channels * 4));
  put_u16(out, 32);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / rate));
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (std::uint16_t c = 0; c < channels; ++c) put_u32(out, bits);
  }
  return out;
}

struct FloatWav {
  std::uint16_t format = 0;  // 3, or the sub-format's tag of an extensible header
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::vector<float> samples;  // interleaved
};

inline std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint16_t get_u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Reads a WAV written to a pipe: size fields may be placeholders, so the data
// chunk runs to the end of the bytes when its size does not fit.
inline FloatWav parse_float_wav(const std::vector<std::uint8_t>& b) {
  FloatWav wav;
  EXPECT_GE(b.size(), 12u);
  if (b.size() < 12) return wav;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
    std::size_t size = get_u32(b, at + 4);
    at += 8;
    if (id == "data") {
      if (size > b.size() - at) size = b.size() - at;
      wav.samples.resize(size / 4);
      std::memcpy(wav.samples.data(), b.data() + at, wav.samples.size() * 4);
      break;
    }
    if (id == "fmt " && size >= 16 && at + size <= b.size()) {
      wav.format = get_u16(b, at);
      wav.channels = get_u16(b, at + 2);
      wav.rate = get_u32(b, at + 4);
      wav.bits = get_u16(b, at + 14);
      if (wav.format == 0xFFFE && size >= 40) wav.format = get_u16(b, at + 24);
    }
    at += size + (size & 1);
  }
  return wav;
}

// Frequency of channel 0 from its rising zero crossings, away from the ends.
inline double measured_frequency(const FloatWav& wav) {
  const std::size_t frames = wav.samples.size() / wav.channels;
  const std::size_t from = frames / 10, to = frames - frames / 10;
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const float a = wav.samples[(i - 1) * wav.channels], b = wav.samples[i * wav.channels];
    if (a < 0 && b >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return static_cast<double>(count - 1) * wav.rate / static_cast<double>(last - first);
}

}  // namespace ovra::test
