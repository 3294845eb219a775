// Resample bench: resample_blocking against the same FFmpeg command run
// directly from the shell on the same bytes. Run through run.sh.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ffmpeg/probe.h"
#include "ffmpeg/runner.h"
#include "sounds/resample.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so wall-clock changes cannot skew a round.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// With 9 rounds, v[4] is the true middle. For an even count it takes the upper of the two middle
// values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads the whole file into memory. A file that cannot be opened yields an empty vector, because
// the stream simply fails.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kB of a /proc/self/status field (VmRSS, VmHWM).
long status_kb(const std::string& field) {
  // Values are in kB. The field must start the line and be followed by its colon: "VmHWM:   123456
  // kB" gives 123456, since atol skips the spaces. Returns -1 if the field is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench IN.WAV WORKDIR REAL_FFMPEG [--memory]\n");
    return 2;
  }
  const std::string in_path = argv[1], work = argv[2], real = argv[3];
  // --memory counts only as the fourth argument.
  const bool memory_only = argc > 4 && std::string(argv[4]) == "--memory";
  const std::uint32_t rate = 44100;
  const auto input = read_bytes(in_path);

  if (memory_only) {
    // One resample as the command runs it; the peak beyond what was resident
    // before shows every copy the path makes.
    const long before = status_kb("VmRSS");
    auto out = ovra::sounds::resample_blocking(input, rate);
    if (!out) {
      std::fprintf(stderr, "resample failed: %s\n", out.error().c_str());
      return 1;
    }
    const long peak = status_kb("VmHWM");
    rusage children{};
    // RUSAGE_CHILDREN covers children that have been waited for, so ru_maxrss is the largest
    // FFmpeg child's peak in kB.
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("memory: input %.1f MiB, output %.1f MiB, resident before %.1f MiB, peak %.1f MiB\n",
                mib(static_cast<double>(input.size())), mib(static_cast<double>(out->size())),
                static_cast<double>(before) / 1024.0, static_cast<double>(peak) / 1024.0);
    std::printf(
        "memory: growth during the resample %.1f MiB (output %.1f MiB + %.1f MiB other); FFmpeg child peak %.1f MiB\n",
        static_cast<double>(peak - before) / 1024.0, mib(static_cast<double>(out->size())),
        static_cast<double>(peak - before) / 1024.0 - mib(static_cast<double>(out->size())),
        static_cast<double>(children.ru_maxrss) / 1024.0);
    return 0;
  }

  std::string direct = real;
  // Uses the same arguments the runner gets from resample_arguments, each single-quoted for the
  // shell, with input and output redirected to files.
  for (const auto& a : ovra::sounds::resample_arguments(rate)) direct += " '" + a + "'";
  const std::string direct_out = work + "/direct.wav";
  direct += " < '" + in_path + "' > '" + direct_out + "'";

  // An odd number of rounds, so the median is one real round.
  const int rounds = 9;
  std::vector<double> direct_t, run_t, probe_t, total_t, real_probe_t;
  // The stand-in answers the probe from the shell; the same two runs of the
  // real executable show what a real build's probe costs.
  const std::string real_dir = work + "/real";
  // Saved so that OVRASOUND_FFMPEG_DIR can be set back after each switch to real_dir.
  const char* stand_in = std::getenv("OVRASOUND_FFMPEG_DIR");
  std::vector<std::uint8_t> runner_out;
  // Each round runs every variant once in turn, so drift over time affects all of them alike.
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    if (std::system(direct.c_str()) != 0) {
      std::fprintf(stderr, "direct run failed\n");
      return 1;
    }
    direct_t.push_back(seconds_since(t));

    t = Clock::now();
    auto probe = ovra::ffmpeg::probe_ffmpeg();
    probe_t.push_back(seconds_since(t));
    if (!probe) {
      std::fprintf(stderr, "probe failed: %s\n", probe.error().c_str());
      return 1;
    }

    // Points OVRASOUND_FFMPEG_DIR at work/real for just the -version and -L runs, then restores it
    // before the runner and resample_blocking steps.
    setenv("OVRASOUND_FFMPEG_DIR", real_dir.c_str(), 1);
    t = Clock::now();
    const bool real_ok = ovra::ffmpeg::run_ffmpeg({"-version"}, {}).ok() && ovra::ffmpeg::run_ffmpeg({"-L"}, {}).ok();
    real_probe_t.push_back(seconds_since(t));
    setenv("OVRASOUND_FFMPEG_DIR", stand_in, 1);
    if (!real_ok) {
      std::fprintf(stderr, "real -version/-L runs failed\n");
      return 1;
    }

    t = Clock::now();
    // Times the runner alone, without a probe, on the same input bytes.
    auto out = ovra::ffmpeg::run_ffmpeg(ovra::sounds::resample_arguments(rate), input);
    run_t.push_back(seconds_since(t));
    if (!out) {
      std::fprintf(stderr, "run failed: %s\n", out.error().c_str());
      return 1;
    }

    t = Clock::now();
    // resample_blocking is timed as a whole; only its success is checked, not its bytes.
    auto whole = ovra::sounds::resample_blocking(input, rate);
    total_t.push_back(seconds_since(t));
    if (!whole) {
      std::fprintf(stderr, "resample failed: %s\n", whole.error().c_str());
      return 1;
    }
    // Keeps the runner output of the last round, which is compared with the direct run's last
    // output file.
    runner_out = std::move(*out);
  }
  // A byte-for-byte match decides the exit code: any difference returns 1.
  const bool same = read_bytes(direct_out) == runner_out;
  const double d = median(direct_t), r = median(run_t), p = median(probe_t), w = median(total_t);
  // The best round is shown beside the median to bound noise from other load.
  const double dmin = *std::min_element(direct_t.begin(), direct_t.end());
  const double rmin = *std::min_element(run_t.begin(), run_t.end());
  std::printf("input: %.1f MiB (4 min stereo 48 kHz float) -> %u Hz, output %.1f MiB, identical to direct: %s\n",
              mib(static_cast<double>(input.size())), rate, mib(static_cast<double>(runner_out.size())),
              same ? "yes" : "NO");
  std::printf("%d rounds, interleaved          median     best\n", rounds);
  std::printf("  direct from the shell       %7.3f s  %7.3f s\n", d, dmin);
  std::printf("  runner, resample run        %7.3f s  %7.3f s\n", r, rmin);
  std::printf("  ratio runner/direct         %7.3f    %7.3f   (probes excluded)\n", r / d, rmin / dmin);
  std::printf("  probe, stand-in build       %7.3f s            (-version and -L answered by sh)\n", p);
  std::printf("  probe runs, real binary     %7.3f s            (-version and -L of %s)\n", median(real_probe_t),
              real.c_str());
  std::printf("  resample_blocking           %7.3f s            (stand-in probe + run)\n", w);
  return same ? 0 : 1;
}
