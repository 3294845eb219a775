/*
 * Reads memory figures from procfs and cgroup files as text and parses them into a MachineMemory.
 * meminfo_bytes scans meminfo lines for one key. group_limit splits each /proc/self/cgroup line
 * into controllers and group path. walk_up then reads the limit file of that group and of each
 * group above it, and tighten keeps the smallest value found across all of them. A file that
 * cannot be read yields empty text, and empty text parses to no value.
 */
#include "base/machine_memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace ovra {
namespace {

// A file that cannot be opened gives an empty string rather than a failure.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only a leading decimal counts, so trailing text such as " kB" or a newline is ignored. Empty
// text, "max" or a number too large for 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// "max" (version 2) and version 1's page-rounded largest value both mean none.
std::optional<std::uint64_t> limit_in(const std::string& path) {
  const std::string text = file_text(path);
  auto value = number(text);
  if (!value || *value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

void tighten(std::optional<std::uint64_t>& limit, std::optional<std::uint64_t> found) {
  // An absent value never loosens the limit, and a larger value never replaces a smaller one.
  if (found && (!limit || *found < *limit)) limit = found;
}

// The group at `path` and every group above it up to the root.
void walk_up(std::optional<std::uint64_t>& limit, const std::string& base, std::string path, const std::string& file) {
  // For path "/a/b" this reads base+"/a/b/file", then base+"/a/file", then base+"/file", and stops
  // once the path is empty.
  for (;;) {
    tighten(limit, limit_in(base + path + "/" + file));
    if (path.empty() || path == "/") return;
    const auto slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  // The last line may lack a newline; the min with the size covers it. The key must be followed
  // directly by ':', so "MemTotal" does not match "MemTotalX:". A matching line without a number
  // is passed over, and the value in kB is multiplied by 1024.
  for (std::size_t at = 0; at < meminfo.size();) {
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      auto kib = number(line.substr(key.size() + 1));
      if (kib) return *kib * 1024;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> group_limit(std::string_view self_cgroup, const std::string& root) {
  std::optional<std::uint64_t> limit;
  for (std::size_t at = 0; at < self_cgroup.size();) {
    const std::size_t end = std::min(self_cgroup.find('\n', at), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(at, end - at);
    at = end + 1;
    // "id:controllers:path"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // Lines without two colons, such as an empty last line, are skipped.
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    // An empty controllers field is the version 2 line, so both root and root/unified are tried as
    // the place of the version 2 tree.
    if (controllers.empty()) {
      walk_up(limit, root, path, "memory.max");
      walk_up(limit, root + "/unified", path, "memory.max");
      continue;
    }
    // Splits on commas, so "cpu,memory" gives "cpu" and then "memory"; only an exact "memory" item
    // reads the version 1 limit.
    for (std::size_t c = 0; c <= controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', c), controllers.size());
      if (controllers.substr(c, comma - c) == "memory") walk_up(limit, root + "/memory", path, "memory.limit_in_bytes");
      c = comma + 1;
    }
  }
  // Limits from every line are combined; nullopt when no file gave a number.
  return limit;
}

MachineMemory machine_memory(const std::string& proc, const std::string& cgroup_root) {
  MachineMemory memory;
  const std::string meminfo = file_text(proc + "/meminfo");
  // A missing MemTotal gives 0, and a missing MemAvailable falls back to the total.
  memory.total = meminfo_bytes(meminfo, "MemTotal").value_or(0);
  memory.available = meminfo_bytes(meminfo, "MemAvailable").value_or(memory.total);
  memory.group_limit = group_limit(file_text(proc + "/self/cgroup"), cgroup_root);
  return memory;
}

}  // namespace ovra
