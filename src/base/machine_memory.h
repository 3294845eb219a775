#pragma once
// How much memory this machine, and the memory group this process runs in,
// give the program: what the editor's sample budget is made from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovra {

struct MachineMemory {
  std::uint64_t total = 0;      // MemTotal
  std::uint64_t available = 0;  // MemAvailable when it was read
  // The tightest limit of this process's memory group and the groups above it.
  std::optional<std::uint64_t> group_limit;
};

// A /proc/meminfo field in bytes ("MemTotal:  24682080 kB").
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

// The memory group limit for the membership `self_cgroup` lists (the text of
// /proc/self/cgroup), read under `root`: version 1's memory.limit_in_bytes
// and version 2's memory.max, of the group and each group above it.
std::optional<std::uint64_t> group_limit(std::string_view self_cgroup, const std::string& root);

MachineMemory machine_memory(const std::string& proc = "/proc", const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace ovra
