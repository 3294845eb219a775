// The real shell under Xvfb: the window, the page's commands through the real
// shim, dialogs, the close request, and the program's own window.
#include <gtest/gtest.h>

#include <sstream>

#include "shell_xvfb.h"

namespace ovra::test {
namespace {

// Every check of the page ran and passed: as many PASS lines as the scenario has checks.
void expect_page_checks(const ShellSession::Run& r, std::size_t checks) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "FAIL"), std::vector<std::string>{}) << r.out;
  EXPECT_EQ(lines_starting(r.out, "PASS").size(), checks) << r.out;
  EXPECT_FALSE(lines_starting(r.out, "READY").empty()) << r.out << r.err;
}

// The row's warning is on standard error; a row that expects none sees none
// of the warnings the other rows expect.
template <class Case>
void expect_warning(const std::string& err, const Case& row, const std::vector<Case>& rows, const char* label) {
  if (*row.err != '\0') {
    EXPECT_NE(err.find(row.err), std::string::npos) << label << "\n" << err;
    return;
  }
  for (const auto& other : rows) {
    if (*other.err == '\0') continue;
    EXPECT_EQ(err.find(other.err), std::string::npos) << label << "\n" << err;
  }
}

class ShellWindow : public ::testing::Test {
 protected:
  Xvfb x;
  ShellSession session{x};
};

TEST_F(ShellWindow, CommandsThroughTheShim) {
  const auto r = session.run({shell_test_exe()}, {"OVRA_SHELL_SCENARIO=commands"});
  expect_page_checks(r, 21);
}

// Without the page's extension large bodies move on the scheme, in slices.
TEST_F(ShellWindow, LargeTransfersWithoutThePageExtension) {
  const auto r = session.run({shell_test_exe()}, {"OVRA_SHELL_SCENARIO=slices", "OVRA_SHELL_EXTENSION_MIN=0"});
  expect_page_checks(r, 3);
}

TEST_F(ShellWindow, FileDialogsOpenAndSave) {
  const auto folder = session.dir() / "sounds";
  std::filesystem::create_directories(folder);
  for (const char* name : {"Take 1.WAV", "a.ovrs", "notes.txt"}) write_file(folder / name, "x");
  const auto r =
      session.run({shell_test_exe()}, {"OVRA_SHELL_SCENARIO=dialogs", "OVRA_SHELL_FOLDER=" + folder.string()});
  expect_page_checks(r, 5);
  EXPECT_EQ(read_file(folder / "Loud.wav"), "RIFF saved");
}

TEST_F(ShellWindow, CloseRequestGoesToThePageOrClosesWithoutIt) {
  struct Case {
    const char* scenario;
    const char* after_ready;
    const char* out;  // expected on standard output
    const char* err;  // expected on standard error
  };
  const std::vector<Case> cases = {
      {"close", "close", "PASS close requested", ""},
      {"none", "close", "READY", ""},  // nobody listens: the window just closes
      {"hang", "close", "READY", "the editor page did not take the close request; closing the window."},
      // A real crash: the page is loaded again, says what was lost, and takes the request.
      {"close", "crash-then-close", "PASS close requested",
       "The editor stopped unexpectedly and has been started again. Unsaved changes made in it were lost."},
  };
  for (const auto& c : cases) {
    const auto r =
        session.run({shell_test_exe()},
                    {std::string("OVRA_SHELL_SCENARIO=") + c.scenario,
                     std::string("OVRA_SHELL_AFTER_READY=") + c.after_ready, "OVRA_SHELL_CLOSE_TIMEOUT_MS=700"},
                    30);
    EXPECT_EQ(r.exit_code, 0) << c.scenario << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.scenario << "\n" << r.out;
    EXPECT_NE(r.out.find("EXIT 0"), std::string::npos) << c.scenario << "\n" << r.out;
    expect_warning(r.err, c, cases, c.scenario);
    if (std::string(c.after_ready) == "crash-then-close") {
      EXPECT_EQ(lines_starting(r.out, "READY").size(), 2u) << r.out;
      EXPECT_EQ(lines_starting(r.out, "NOTICE"), std::vector<std::string>{"NOTICE " + std::string(c.err)}) << r.out;
    }
  }
}

// The editor program itself: its window as the window manager sees it. It
// opens at its own size where the screen holds it, and fits a smaller screen.
TEST_F(ShellWindow, ProgramOpensItsWindow) {
  struct Case {
    const char* screen;
    const char* width;
    const char* height;
  };
  for (const Case& c :
       {Case{"1600x1000x24", "Width: 1400", "Height: 860"}, Case{"1200x800x24", "Width: 1168", "Height: 736"}}) {
    Xvfb screen(c.screen);
    ShellSession own(screen);
    Child program({exe_path()}, own.env(), own.dir() / "p.out", own.dir() / "p.err");
    // Poll until the window is mapped with its hints.
    std::string info, props;
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      info = run_process({"/usr/bin/xwininfo", "-display", screen.display(), "-name", "Ovra Sound"}).out;
      props = run_process({"/usr/bin/xprop", "-display", screen.display(), "-name", "Ovra Sound"}).out;
      if (info.find("IsViewable") != std::string::npos && props.find("_NET_WM_ICON(CARDINAL)") != std::string::npos)
        break;
    }
    EXPECT_NE(info.find(c.width), std::string::npos) << c.screen << "\n" << info;
    EXPECT_NE(info.find(c.height), std::string::npos) << c.screen << "\n" << info;
    EXPECT_NE(props.find("program specified minimum size: 800 by 560"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Ovra Sound\""), std::string::npos) << props;
  }
}

TEST_F(ShellWindow, NoDisplayIsAClearFailure) {
  const auto r = run_process({exe_path()}, {{"DISPLAY", std::nullopt},
                                            {"WAYLAND_DISPLAY", std::nullopt},
                                            {"XDG_RUNTIME_DIR", session.dir().string() + "/run"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ovrasound: cannot open the window: no display is available."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ovra::test
