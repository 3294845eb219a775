#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sounds/read_ahead.h"
#include "support.h"

namespace ovra::sounds {
namespace {

namespace fs = std::filesystem;

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// 16-bit mono 8,000 Hz, with `data` as its samples.
std::string wav(const std::string& data) {
  const std::string format =
      "fmt " + le32(16) + std::string("\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00", 16);
  const std::string chunks = format + "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

std::string text(const SealedFile& file) { return {reinterpret_cast<const char*>(file.data()), file.size()}; }

// A later time than the file has: a write within the clock's tick might not show in its times.
void touch_later(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const timespec later[2] = {{st.st_atim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
}

TEST(ReadAhead, TheCopyStandsInOnlyForTheFileAsItWas) {
  const std::string first = wav("early bytes!");
  const std::string second = wav("later bytes!");
  const ReadRules rules{.sample_limit = 1 << 20};
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;  // between the copy and the read
    ReadRules rules;
    // Unset where the change may come before the copy is made, which then copies the changed file.
    std::optional<bool> copy_used;
    std::string read;  // what the read gives, when it reads
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, rules, true, first},
      {"written in place",
       [&](const fs::path& p) {
         test::write_file(p, second);
         touch_later(p);
       },
       rules, std::nullopt, second},
      {"replaced",
       [&](const fs::path& p) {
         test::write_file(p.string() + ".new", second);
         fs::rename(p.string() + ".new", p);
       },
       rules, std::nullopt, second},
      {"read by other rules", [](const fs::path&) {}, ReadRules{.sample_limit = 1 << 21}, false, first},
      {"no longer a sound",
       [](const fs::path& p) {
         test::write_file(p.string() + ".new", "just some text, no sound at all");
         fs::rename(p.string() + ".new", p);
       },
       rules, false, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "Take.wav";
    test::write_file(file, first);
    ReadAhead ahead;
    ahead.start(file.string(), rules);
    // Time for the small copy to be made, so that most changes come after it;
    // one while it is made spoils it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.change(file);

    SoundFiles files;
    bool used = false;
    const auto earlier = [&](const std::string& canonical, const FileIdentity& identity, const ReadRules& by) {
      auto copy = ahead.take(canonical, identity, by);
      used = copy.has_value();
      return copy;
    };
    const auto read = read_sound_file_sealed(file.string(), files, c.rules, earlier);
    SoundFiles fresh;
    const auto without = read_sound_file_sealed(file.string(), fresh, c.rules);
    if (c.copy_used) {
      EXPECT_EQ(used, *c.copy_used) << c.what;
    }
    ASSERT_EQ(read.ok(), without.ok()) << c.what;
    if (!read.ok()) {
      EXPECT_EQ(read.error(), without.error()) << c.what;
      EXPECT_FALSE(*is_granted(files, file.string())) << c.what;
      continue;
    }
    EXPECT_EQ(text(*read), c.read) << c.what;
    EXPECT_TRUE(*is_granted(files, file.string())) << c.what;
    // Taken once: the next read reads the file.
    used = false;
    EXPECT_TRUE(read_sound_file_sealed(file.string(), files, c.rules, earlier).ok()) << c.what;
    EXPECT_FALSE(used) << c.what;
  }
}

}  // namespace
}  // namespace ovra::sounds
