/*
 * Tests how the FFmpeg lookup picks a folder and an executable in it. CandidateOrder builds files,
 * folders and links in a temporary folder and calls find_ffmpeg_in directly. FolderChoice feeds
 * ffmpeg_folder the variable and the executable path as plain values, so it needs no environment.
 * The last two tests go through find_ffmpeg with the real environment variable, executable path
 * and working folder.
 */
#include <gtest/gtest.h>

#include "base/install_paths.h"
#include "ffmpeg/locate.h"
#include "ffmpeg_fixture.h"

namespace ovra::ffmpeg {
namespace {

using test::FfmpegFolder;
namespace fs = std::filesystem;

// The exact error the lookup gives when no candidate qualifies; every test compares against it
// whole, so a change of wording there must be made here too.
std::string missing_text(const std::string& folder) {
  return "FFmpeg is missing. Place an LGPL build in " + folder +
         "/bin, or set OVRASOUND_FFMPEG_DIR. See ffmpeg/README.md.";
}

TEST(FindFfmpeg, CandidateOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files, folders, links;  // links point at <folder>/target
    std::string expected;                            // relative to the folder; empty: missing
  };
  const std::vector<Case> cases = {
      {"bin first", {"bin/ffmpeg", "ffmpeg"}, {}, {}, "bin/ffmpeg"},
      {"only the folder's own", {"ffmpeg"}, {}, {}, "ffmpeg"},
      {"a folder under bin is skipped", {"ffmpeg"}, {"bin/ffmpeg"}, {}, "ffmpeg"},
      {"a link to a file counts", {"target"}, {}, {"bin/ffmpeg"}, "bin/ffmpeg"},
      {"a dangling link does not", {"ffmpeg"}, {}, {"bin/ffmpeg"}, "ffmpeg"},
      {"folders only", {}, {"bin/ffmpeg", "ffmpeg"}, {}, ""},
      {"nothing", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      test::write_file(dir / f, "x");
    }
    for (const auto& d : c.folders) fs::create_directories(dir / d);
    for (const auto& l : c.links) {
      fs::create_directories((dir / l).parent_path());
      // Every link points at <folder>/target, and only the "a link to a file counts" case creates
      // that file; in "a dangling link does not" the link stays broken and the lookup falls back
      // to the folder's own ffmpeg.
      fs::create_symlink(dir / "target", dir / l);
    }
    // The expectation is the folder joined with the relative path, so a link is reported by its
    // own path (bin/ffmpeg), not by its target.
    const auto found = find_ffmpeg_in(dir.path().string());
    if (c.expected.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), missing_text(dir.path().string())) << c.name;
    } else {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
      EXPECT_EQ(*found, (dir / c.expected).string()) << c.name;
    }
  }
}

TEST(FindFfmpeg, MissingTextIsValidUtf8) {
  const auto found = find_ffmpeg_in("/nonexistent/caf\xe9");
  ASSERT_FALSE(found.ok());
  // A lone \xe9 byte is not valid UTF-8, so the folder must appear in the message with U+FFFD (EF
  // BF BD) in its place.
  EXPECT_EQ(found.error(), missing_text("/nonexistent/caf\xEF\xBF\xBD"));
}

TEST(FindFfmpeg, FolderChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    Result<std::string> exe;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"set wins", std::string("/opt/ff"), std::string("/usr/lib/ovra/ovrasound"), std::string("/opt/ff")},
      {"set is taken as it is", std::string(" ff/ "), fail("unused"), std::string(" ff/ ")},
      {"set but empty", std::string(""), std::string("/usr/lib/ovra/ovrasound"), std::string("")},
      {"unset: beside the program", std::nullopt, std::string("/usr/lib/ovra/ovrasound"),
       std::string("/usr/lib/ovra/ffmpeg")},
      {"unset, no parent", std::nullopt, std::string("ovrasound"), fail("No app folder")},
      {"unset, no executable path", std::nullopt, fail("No such file or directory (os error 2)"),
       fail("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    // The cases show the choice: a set variable wins even when the executable path failed, and it
    // is neither trimmed nor dropped when empty. Unset, the result is the executable's parent plus
    // "ffmpeg"; an executable with no parent gives "No app folder", and an executable error passes
    // through unchanged.
    const auto folder = ffmpeg_folder(c.env, c.exe);
    ASSERT_EQ(folder.ok(), c.expected.ok()) << c.name;
    if (folder.ok()) {
      EXPECT_EQ(*folder, *c.expected) << c.name;
    } else {
      EXPECT_EQ(folder.error(), c.expected.error()) << c.name;
    }
  }
}

TEST(FindFfmpeg, UnsetLooksBesideTheExecutable) {
  ::unsetenv("OVRASOUND_FFMPEG_DIR");
  const auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  const std::string folder = (fs::path(*exe).parent_path() / "ffmpeg").string();
  // The lookup must fail here, so a stray ffmpeg folder beside the test binary would make this
  // test meaningless; it is asserted first.
  ASSERT_FALSE(fs::exists(folder));
  const auto found = find_ffmpeg();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), missing_text(folder));
}

TEST(FindFfmpeg, EmptyVariableMeansTheWorkingFolder) {
  test::TempDir dir;
  test::write_file(dir / "ffmpeg", "x");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  ::setenv("OVRASOUND_FFMPEG_DIR", "", 1);
  // Every result is kept and checked only after the working folder and variable are restored,
  // because a failing ASSERT returns early and would leave the process in the temporary folder.
  const auto found = find_ffmpeg();
  fs::create_directories(dir / "bin");
  test::write_file(dir / "bin/ffmpeg", "x");
  const auto found_bin = find_ffmpeg();
  fs::remove_all(dir / "bin");
  fs::remove(dir / "ffmpeg");
  const auto missing = find_ffmpeg();
  ::unsetenv("OVRASOUND_FFMPEG_DIR");
  fs::current_path(before);

  ASSERT_TRUE(found.ok()) << found.error();
  // An empty folder yields relative paths, and the missing text names an empty folder, so it reads
  // "Place an LGPL build in /bin".
  EXPECT_EQ(*found, "ffmpeg");
  ASSERT_TRUE(found_bin.ok()) << found_bin.error();
  EXPECT_EQ(*found_bin, "bin/ffmpeg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), missing_text(""));
}

}  // namespace
}  // namespace ovra::ffmpeg
