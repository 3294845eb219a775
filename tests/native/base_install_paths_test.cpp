#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/install_paths.h"
#include "support.h"

namespace ovra {
namespace {

namespace fs = std::filesystem;

// A build tree keeps its files beside the program; an installation keeps them
// in share/ovrasound beside bin/. Beside wins, and a missing file still names
// the place beside the program.
TEST(InstalledPath, BesideTheProgramThenTheShareFolder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"beside only", {"bin/AGENTS.md"}, "bin/AGENTS.md"},
      {"installed only", {"share/ovrasound/AGENTS.md"}, "share/ovrasound/AGENTS.md"},
      {"both: beside wins", {"bin/AGENTS.md", "share/ovrasound/AGENTS.md"}, "bin/AGENTS.md"},
      {"neither", {}, "bin/AGENTS.md"},
      {"another program's share folder", {"share/other/AGENTS.md"}, "bin/AGENTS.md"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    for (const char* file : c.files) {
      fs::create_directories((dir / file).parent_path());
      test::write_file(dir / file, "guide");
    }
    EXPECT_EQ(installed_path((dir / "bin/ovrasound").string(), "AGENTS.md"), (dir / c.expected).string()) << c.name;
  }
  EXPECT_EQ(installed_path("ovrasound", "AGENTS.md"), "");
}

TEST(InstalledPath, FindsAFolderToo) {
  test::TempDir dir;
  fs::create_directories(dir / "share/ovrasound/ffmpeg/bin");
  EXPECT_EQ(installed_path((dir / "bin/ovrasound").string(), "ffmpeg"), (dir / "share/ovrasound/ffmpeg").string());
}

constexpr const char* replace_self_variable = "OVRA_TEST_REPLACE_SELF";

// A copy of this test program started by the test below does only this,
// before any test runs: it replaces its own file while running when asked
// to, as an update or a rebuild does, and prints the path it finds for itself.
const bool child_reported = [] {
  const char* mode = std::getenv(replace_self_variable);
  if (mode == nullptr) return false;
  auto before = executable_path();
  if (!before.ok()) std::exit(1);
  if (std::string_view(mode) == "replace") {
    const std::string fresh = *before + ".new";
    test::write_file(fresh, "the next version");
    if (std::rename(fresh.c_str(), before->c_str()) != 0) std::exit(1);
  }
  auto after = executable_path();
  if (!after.ok()) std::exit(1);
  std::cout << "[exe]" << *after << "[/exe]" << std::endl;
  std::exit(0);
}();

// The agent's settings, the page's extension and the FFmpeg folder all start
// from this path: a replaced program file must not add the kernel's mark.
TEST(ExecutablePath, NamesItsPathAlsoOnceReplaced) {
  struct Case {
    const char* name;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {"ovrasound", "replace"},
      {"ovrasound (deleted)", "replace"},
      {"ovrasound (deleted)", "keep"},
  };
  auto self = executable_path();
  ASSERT_TRUE(self.ok());
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path copy = dir / c.name;
    fs::copy_file(*self, copy);
    const auto child = test::run_process({copy.string()}, {{replace_self_variable, c.mode}});
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
    const auto start = child.out.find("[exe]");
    const auto end = child.out.find("[/exe]");
    ASSERT_NE(start, std::string::npos) << child.out;
    EXPECT_EQ(child.out.substr(start + 5, end - start - 5), copy.string()) << c.name << ", " << c.mode;
  }
}

}  // namespace
}  // namespace ovra
