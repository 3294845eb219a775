#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace ovra
