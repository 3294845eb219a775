/*
 * Checks the memory arithmetic behind the editor's sample budget. It covers three things: reading
 * kB fields of meminfo text as bytes, finding the tightest control-group memory limit on the path
 * up from a process's group, and the budget that follows. It ends with the wording used when a
 * file needs more memory than that budget.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/machine_memory.h"
#include "sounds/budget.h"
#include "support.h"

namespace ovra::sounds {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(MachineMemory, ReadsMeminfoInBytes) {
  const std::string meminfo = "MemTotal:       24682080 kB\nMemFree:        17096020 kB\nMemAvailable:   19959400 kB\n";
  EXPECT_EQ(meminfo_bytes(meminfo, "MemTotal"), std::uint64_t{24682080} * 1024);
  EXPECT_EQ(meminfo_bytes(meminfo, "MemAvailable"), std::uint64_t{19959400} * 1024);
  // A key must match a whole field name: "Mem" begins every line yet finds nothing, and a value
  // that is not a number also gives nullopt.
  EXPECT_EQ(meminfo_bytes(meminfo, "Mem"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("MemTotal: lots\n", "MemTotal"), std::nullopt);
}

// The tightest limit of the group and the groups above it, in either version
// of the memory controller; "no limit" spelt either way is none.
TEST(MachineMemory, GroupLimitIsTheTightestOnThePathUp) {
  test::TempDir dir;
  const auto put = [&](const std::string& file, const std::string& text) {
    fs::create_directories((dir / file).parent_path());
    test::write_file(dir / file, text);
  };
  put("memory/memory.limit_in_bytes", "9223372036854771712\n");
  put("memory/session/memory.limit_in_bytes", "4294967296\n");
  put("memory/session/editor/memory.limit_in_bytes", "9223372036854771712\n");
  put("memory.max", "max\n");
  put("user/memory.max", "3221225472\n");
  put("user/app/memory.max", "max\n");
  put("unified/other/memory.max", "1073741824\n");
  const std::string root = dir.path().string();
  // Each case is a process's own cgroup text (hierarchy id, controllers, path per line) and the
  // limit expected. When both controller versions are listed, the tighter answer wins: 4 GiB for
  // session/editor against 3 GiB for user/app gives 3 GiB.
  const struct {
    const char* self;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {"4:memory:/session/editor\n0::/\n", 4 * GiB},
      {"9:name=systemd:/\n5:cpu,memory:/session\n", 4 * GiB},
      {"4:memory:/\n", std::nullopt},
      {"0::/user/app\n", 3 * GiB},
      {"0::/other\n", 1 * GiB},
      {"0::/nowhere\n", std::nullopt},
      {"4:memory:/session/editor\n0::/user/app\n", 3 * GiB},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(group_limit(c.self, root), c.limit) << c.self;
}

// The budget takes the smallest of total, available and group limit, removes RESERVED_MEMORY and
// halves it. A 1 GiB machine leaves nothing beside the reserve and expects 0, not a wrapped value.
TEST(SampleBudget, HalfOfWhatIsLeftBesideTheReserve) {
  const struct {
    MachineMemory memory;
    std::uint64_t budget;
  } cases[] = {
      {{.total = 24 * GiB, .available = 20 * GiB, .group_limit = std::nullopt}, (20 * GiB - RESERVED_MEMORY) / 2},
      {{.total = 24 * GiB, .available = 20 * GiB, .group_limit = 4 * GiB}, (4 * GiB - RESERVED_MEMORY) / 2},
      {{.total = 8 * GiB, .available = 20 * GiB, .group_limit = 16 * GiB}, (8 * GiB - RESERVED_MEMORY) / 2},
      {{.total = 1 * GiB, .available = 1 * GiB, .group_limit = std::nullopt}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_budget(c.memory), c.budget);
}

// Sizes are decimal, with one decimal place at GB and MB, none at KB (12'400 gives 12 KB), and
// plain bytes below a kilobyte.
TEST(SampleBudget, TheRefusalNamesTheFileAndBothSizes) {
  EXPECT_EQ(too_large_text("big.wav", 200'000'000'000, 9'640'000'000),
            "big.wav is too large to open: it would hold 200.0 GB of samples, and this editor can hold 9.6 GB.");
  EXPECT_EQ(size_text(310'240'000), "310.2 MB");
  EXPECT_EQ(size_text(12'400), "12 KB");
  EXPECT_EQ(size_text(512), "512 bytes");
}

}  // namespace
}  // namespace ovra::sounds
