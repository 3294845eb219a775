/*
 * Tests probe_ffmpeg against scripted builds installed in an FfmpegFolder, which sets
 * OVRASOUND_FFMPEG_DIR for its lifetime. Each script answers -version and -L with chosen text, so
 * the cases control exactly what the probe reads. A GPL or non-free configuration in the version
 * output is refused, licence text that does not name the LGPL is refused, and an accepted build
 * reports its path, first version line and licence. Further tests check that the version run comes
 * first and that run failures and a missing build pass through; they also check the project's
 * built FFmpeg and Debian's own.
 */
#include <gtest/gtest.h>

#include "ffmpeg/probe.h"
#include "ffmpeg_fixture.h"

namespace ovra::ffmpeg {
namespace {

using test::FfmpegFolder;

// Both refusal texts are compared whole with the probe's error.
const std::string GPL_REFUSAL = "Use an LGPL FFmpeg build without --enable-gpl or --enable-nonfree";
const std::string NOT_LGPL = "FFmpeg did not identify itself as LGPL";

TEST(ProbeFfmpeg, AcceptsAnLgplBuild) {
  FfmpegFolder folder;
  const auto exe = folder.install(test::lgpl_script());
  const auto info = probe_ffmpeg();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, exe.string());
  EXPECT_EQ(info->version, "ffmpeg version 9.9-test Copyright (c) 2000-2024 the FFmpeg developers");
  EXPECT_EQ(info->licence, test::LGPL_LICENCE);
  EXPECT_TRUE(info->replaceable);
  const nlohmann::json expected = {
      {"licence", test::LGPL_LICENCE}, {"path", exe.string()}, {"replaceable", true}, {"version", *info->version}};
  EXPECT_EQ(to_json(*info), expected);
  const std::string dumped = to_json(*info).dump();
  // nlohmann::json's default object keeps its keys sorted, so the dump must list licence, path,
  // replaceable and version in that order.
  EXPECT_LT(dumped.find("\"licence\""), dumped.find("\"path\""));
  EXPECT_LT(dumped.find("\"path\""), dumped.find("\"replaceable\""));
  EXPECT_LT(dumped.find("\"replaceable\""), dumped.find("\"version\""));
}

// The LGPL build that the project makes passes the probe in FFmpeg's own
// words: its licence text wraps most mentions of the LGPL across two lines.
TEST(ProbeFfmpeg, AcceptsTheBuiltLgplBuild) {
  // Outside CI a missing build only skips the test; with CI=true it fails.
  if (!test::have_built_ffmpeg()) {
    // CI runs the whole set-up, which must give the program its FFmpeg.
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "the set-up built no LGPL FFmpeg at " << test::BUILT_FFMPEG;
    GTEST_SKIP() << "the LGPL FFmpeg was not built";
  }
  FfmpegFolder folder;
  const auto exe = folder.install_working();
  const auto info = probe_ffmpeg();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, exe.string());
  EXPECT_TRUE(info->replaceable);
  ASSERT_TRUE(info->version.has_value());
  // The real build's text is not fixed here, so only the start of the version line and one phrase
  // of the licence are checked.
  EXPECT_EQ(info->version->rfind("ffmpeg version ", 0), 0u) << *info->version;
  EXPECT_NE(info->licence.find("Lesser General Public License"), std::string::npos) << info->licence;
}

TEST(ProbeFfmpeg, Table) {
  struct Case {
    const char* name;
    std::string version, licence;
    std::string error;  // empty: accepted
    std::optional<std::string> version_field = std::nullopt;
    std::string licence_field = test::LGPL_LICENCE;
  };
  // Accepted cases show the parsing: the refusal match is case-sensitive, the version field is the
  // first line without its line end (a \r is dropped too), an empty first line gives "" but empty
  // output gives no version, and invalid UTF-8 bytes become U+FFFD in both fields.
  const std::vector<Case> cases = {
      {"GPL configuration", "ffmpeg version 6\nconfiguration: --enable-gpl --enable-shared\n", test::LGPL_LICENCE,
       GPL_REFUSAL},
      {"non-free configuration", "ffmpeg version 6 --enable-nonfree\n", test::LGPL_LICENCE, GPL_REFUSAL},
      {"letter case matters", "configuration: --ENABLE-GPL\n", test::LGPL_LICENCE, "", "configuration: --ENABLE-GPL"},
      {"plain GPL licence", test::LGPL_VERSION, test::GPL_LICENCE, NOT_LGPL},
      {"no licence text", test::LGPL_VERSION, "", NOT_LGPL},
      {"empty version output", "", test::LGPL_LICENCE, "", std::nullopt},
      {"Windows line end", "ffmpeg version 7\r\nconfiguration:\r\n", test::LGPL_LICENCE, "", "ffmpeg version 7"},
      {"no line end", "ffmpeg version 7", test::LGPL_LICENCE, "", "ffmpeg version 7"},
      {"empty first line", "\nffmpeg version 7\n", test::LGPL_LICENCE, "", ""},
      {"invalid UTF-8 replaced", "ffmpeg \xff version\n", "GNU Lesser General Public License \xfe\n", "",
       "ffmpeg \xEF\xBF\xBD version", "GNU Lesser General Public License \xEF\xBF\xBD\n"},
  };
  FfmpegFolder folder;
  for (const auto& c : cases) {
    // Each round writes its script to bin/ffmpeg in the one folder, so the probe sees that case's
    // text.
    folder.install(test::wrapper_script(c.version, c.licence));
    const auto info = probe_ffmpeg();
    if (!c.error.empty()) {
      ASSERT_FALSE(info.ok()) << c.name;
      EXPECT_EQ(info.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
    EXPECT_EQ(info->version, c.version_field) << c.name;
    EXPECT_EQ(info->licence, c.licence_field) << c.name;
    // With no version line the field dumps as JSON null, unlike the empty string of "empty first
    // line".
    if (!c.version_field) {
      EXPECT_TRUE(to_json(*info)["version"].is_null()) << c.name;
    }
  }
}

TEST(ProbeFfmpeg, GplVersionIsRefusedBeforeTheLicenceRun) {
  FfmpegFolder folder;
  // The extra first line leaves a marker beside the script only when it is run with -L; the
  // version output already carries --enable-gpl, so the missing marker shows the probe stops after
  // -version.
  folder.install("[ \"$1\" = -L ] && touch \"$0.licence-run\"\n" +
                 test::wrapper_script("configuration: --enable-gpl\n", test::LGPL_LICENCE));
  const auto info = probe_ffmpeg();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), GPL_REFUSAL);
  EXPECT_FALSE(std::filesystem::exists(folder / "bin/ffmpeg.licence-run"));
}

TEST(ProbeFfmpeg, RunFailuresPassThrough) {
  FfmpegFolder folder;
  // -L writes to stderr and exits with 1: the error is "FFmpeg failed: " followed by that stderr
  // text, newline included.
  folder.install("[ \"$1\" = -L ] && { echo 'cannot print' >&2; exit 1; }\n" +
                 test::wrapper_script(test::LGPL_VERSION, test::LGPL_LICENCE));
  auto info = probe_ffmpeg();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "FFmpeg failed: cannot print\n");

  // With bin gone the lookup itself fails, and the probe returns the locator's missing text
  // unchanged.
  std::filesystem::remove_all(folder / "bin");
  info = probe_ffmpeg();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "FFmpeg is missing. Place an LGPL build in " + folder.path().string() +
                              "/bin, or set OVRASOUND_FFMPEG_DIR. See ffmpeg/README.md.");
}

TEST(ProbeFfmpeg, RefusesDebiansOwnBuild) {
  if (!test::have_real_ffmpeg()) GTEST_SKIP() << "no " << test::REAL_FFMPEG;
  FfmpegFolder folder;
  std::filesystem::create_directories(folder / "bin");
  // A link rather than a wrapper, so the probe reads Debian's own -version output, whose GPL
  // configuration draws the refusal.
  std::filesystem::create_symlink(test::REAL_FFMPEG, folder / "bin/ffmpeg");
  const auto info = probe_ffmpeg();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), GPL_REFUSAL);
}

}  // namespace
}  // namespace ovra::ffmpeg
