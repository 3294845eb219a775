#pragma once
// Shared test helpers: running the real program, temporary folders, files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovra::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Environment edits: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs a program (argv[0] is its path) without a shell; stdout and stderr are
// captured. `close_stdout` starts it with standard output closed.
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          const std::string& input = {}, bool close_stdout = false);

// The built ovrasound executable.
std::string exe_path();
// A path inside the source tree.
std::filesystem::path source_path(const std::string& relative);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs `body` in a forked child and returns what it reported, with a note when
// a signal killed the child.
std::string in_child(const std::function<std::string()>& body);

// Moves this process into a network of its own with its loopback up: empty,
// or "skip" when no such network can be made (it needs root), or what failed.
std::string own_network();

// Resident memory of this process now and at its peak since the last reset,
// in bytes, as Linux counts them.
std::size_t resident_memory();
std::size_t peak_memory();
void reset_peak_memory();

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace ovra::test
