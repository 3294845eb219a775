// Times the file service against the system tools on the same bytes:
//   write IN FOLDER REPS   write_sound_blocking vs dd conv=fsync
//   read FILE REPS         read_sound_bytes (warm cache) vs cat > /dev/null
// Prints one line per figure; peak memory is this process's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sounds/checks.h"
#include "sounds/files.h"
#include "sounds/page_saves.h"
#include "sounds/read.h"

// Declared here so that posix_spawnp can pass this process's environment on to each tool it
// starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change to the wall clock during a run cannot skew a timing.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a tool with standard output sent to /dev/null; its time in seconds.
double run_tool(std::vector<std::string> argv) {
  // posix_spawnp needs a null-terminated array of mutable char pointers. argv is taken by value,
  // so its strings stay alive and writable until the spawn returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 1 is opened on /dev/null, so cat still writes every byte but nothing
  // reaches a terminal or a pipe.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Timing starts before the spawn, so the tool's figure includes creating and executing the
  // process as well as its exit.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // Any failed or killed tool ends the whole bench, because its time would mean nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
  return took;
}

// For an even count this takes the upper of the two middle values: four times {1,2,3,4} give v[2]
// = 3. An odd count gives the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB. RUSAGE_SELF leaves out the dd
// and cat children.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int bench_write(const std::string& input, const std::string& folder, int reps) {
  ovra::sounds::SoundFiles files;
  // The input is read once through the service and held for every rep, so each timed step covers
  // only the write.
  auto bytes = ovra::sounds::read_sound_bytes(input, files);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  const std::string target = folder + "/service.wav";
  auto checked = ovra::sounds::check_save_path(target);
  // The target must pass check_save_path and then be remembered in `files` before
  // write_sound_blocking runs. Either failing returns 1 without a message.
  if (!checked || !ovra::sounds::remember_path(files, *checked)) return 1;
  std::vector<double> ours, dd;
  for (int i = 0; i < reps; ++i) {
    // dd and the service take turns within each rep, so both see similar cache and disk state.
    dd.push_back(run_tool({"dd", "if=" + input, "of=" + folder + "/dd.wav", "bs=4M", "conv=fsync", "status=none"}));
    const auto start = Clock::now();
    auto written = ovra::sounds::write_sound_blocking(files, target, *bytes);
    ours.push_back(seconds_since(start));
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
  // Rates are in MiB (2^20 bytes): 48 MiB with a median of 0.2 s prints 240.0 MiB/s.
  const double mb = static_cast<double>(bytes->size()) / 1048576.0;
  std::printf("write  write_sound_blocking %8.3f s  %7.1f MiB/s\n", median(ours), mb / median(ours));
  std::printf("write  dd conv=fsync        %8.3f s  %7.1f MiB/s\n", median(dd), mb / median(dd));
  std::printf("write  ratio service/dd     %8.2f\n", median(ours) / median(dd));
  std::printf("write  peak memory          %8.1f MiB (input held in memory: %.1f MiB)\n", peak_mib(), mb);
  return 0;
}

int bench_read(const std::string& file, int reps) {
  // One untimed cat brings the file into the page cache, so every timed read starts warm.
  run_tool({"cat", file});  // warm the cache
  std::vector<double> ours, cat;
  std::size_t size = 0;
  for (int i = 0; i < reps; ++i) {
    cat.push_back(run_tool({"cat", file}));
    // Each rep gets a fresh SoundFiles, so nothing kept by an earlier read carries over.
    ovra::sounds::SoundFiles files;
    const auto start = Clock::now();
    auto bytes = ovra::sounds::read_sound_bytes(file, files);
    ours.push_back(seconds_since(start));
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().c_str());
      return 1;
    }
    // The size comes from the last read; every rep reads the same file.
    size = bytes->size();
  }
  const double mb = static_cast<double>(size) / 1048576.0;
  std::printf("read   read_sound_bytes     %8.3f s  %7.1f MiB/s\n", median(ours), mb / median(ours));
  std::printf("read   cat > /dev/null      %8.3f s  %7.1f MiB/s\n", median(cat), mb / median(cat));
  std::printf("read   ratio service/cat    %8.2f\n", median(ours) / median(cat));
  std::printf("read   peak memory          %8.1f MiB (file: %.1f MiB)\n", peak_mib(), mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "write") return bench_write(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "read") return bench_read(args[1], std::stoi(args[2]));
  std::fprintf(stderr, "usage: %s write IN FOLDER REPS | read FILE REPS\n", argv[0]);
  return 2;
}
