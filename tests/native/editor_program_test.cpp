// The editor page in the program under Xvfb: the editor's test build (the
// real start-up with the built editor page and a probe that reports what the
// page shows) opens files from the command line and from later launches as
// tabs, and a close request goes through the page's exit check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "http_client.h"
#include "shell_xvfb.h"

namespace ovra::test {
namespace {

// A 16-bit PCM WAV of a swelling tone: loud enough to fill the view.
std::string tone_wav(std::uint32_t rate, std::uint16_t channels, double seconds, double hz, double peak = 20000.0) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data = frames * channels * 2;
  std::string out;
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 255));
  };
  auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 255));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double swell = 0.4 + 0.5 * std::fabs(std::sin(3.14159265 * t));
    const auto v = static_cast<std::int16_t>(std::lround(peak * swell * std::sin(2 * 3.14159265 * hz * t)));
    for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(v));
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class EditorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(editor_test_exe())) GTEST_SKIP() << "no editor test build (the page was not built)";
    root = std::filesystem::canonical(session.dir());
    std::filesystem::create_directories(root / "first");
    std::filesystem::create_directories(root / "later");
    write_file(root / "first" / "tone.wav", tone_wav(44100, 2, 3.0, 3.0));
    write_file(root / "later" / "other.wav", tone_wav(48000, 1, 2.0, 5.0));
  }

  // The editor started in `folder` with these arguments, bounded in time.
  std::unique_ptr<Child> start(const std::string& folder, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, int seconds = 90) {
    std::vector<std::string> argv = {
        "timeout", "-s", "KILL", std::to_string(seconds), "env", "-C", (root / folder).string(), editor_test_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, session.env(env), out, err);
  }

  std::string output() const { return read_file(out); }

  // Another reader sees `file` as `original` reversed, still 16-bit stereo.
  void expect_reversed(const std::filesystem::path& file, const std::string& original) {
    const auto bits = session.run({"soxi", "-b", file.string()}, {}, 30);
    const auto channels = session.run({"soxi", "-c", file.string()}, {}, 30);
    EXPECT_EQ(bits.out + channels.out, "16\n2\n") << bits.err << channels.err;
    const auto raw = session.run({"sox", file.string(), "-t", "s16", "-"}, {}, 30);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    std::string reversed;
    const std::string data = original.substr(44);
    reversed.reserve(data.size());
    for (std::size_t at = data.size(); at >= 4; at -= 4) reversed.append(data, at - 4, 4);
    ASSERT_EQ(raw.out.size(), reversed.size());
    EXPECT_TRUE(raw.out == reversed) << "the saved samples are not the reversed ones";
  }

  // Whether every process that runs with the session's HOME (the editor and
  // WebKit's) has ended within a few seconds.
  bool none_left() {
    const std::string home = "HOME=" + (session.dir() / "home").string();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::vector<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environment(entry.path() / "environ");  // unreadable once gone
        for (std::string variable; std::getline(environment, variable, '\0');) {
          if (variable == home) left.push_back(name);
        }
      }
      if (left.empty()) return true;
      if (std::chrono::steady_clock::now() >= end) {
        for (const auto& pid : left) {
          std::ifstream comm("/proc/" + pid + "/comm");
          std::string what;
          std::getline(comm, what);
          ADD_FAILURE() << "still running: " << pid << " " << what;
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Keys or text into the focused window, as a user types them: `how` is xdotool's "key" or "type".
  void send(const std::string& how, const std::string& what) {
    const auto sent = session.run({"xdotool", how, "--delay", "80", what}, {}, 60);
    EXPECT_EQ(sent.exit_code, 0) << what << ": " << sent.err;
  }

  // The visible window whose whole title is `title`, waiting up to `seconds`
  // for it to be mapped; empty when there is none.
  std::string window_named(const std::string& title, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto found = session.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {}, 30);
      if (found.exit_code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
      if (std::chrono::steady_clock::now() >= end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Whether the window titled `title` is unmapped within `seconds`.
  bool gone(const std::string& title, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (window_named(title, 0).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // How many rows the file list of dialog `window` shows picked, from the
  // selection colour down one column of the list (left of it are the places);
  // the program asks GTK for the theme's dark variant.
  int picked_rows(const std::string& window) {
    const auto size = session.run({"xdotool", "getwindowgeometry", "--shell", window}, {}, 30);
    const auto value = [&](const std::string& key) {
      const auto at = size.out.find(key + "=");
      return at == std::string::npos ? 0 : std::atoi(size.out.c_str() + at + key.size() + 1);
    };
    const int width = value("WIDTH"), height = value("HEIGHT");
    if (width == 0 || height < 200) return 0;
    const std::string column = "1x" + std::to_string(height - 200) + "+" + std::to_string(width * 6 / 10) + "+40";
    const auto shot = session.run({"import", "-window", window, "-crop", column, "-depth", "8", "txt:-"}, {}, 30);
    std::size_t blue = 0;
    // The selection of the theme's dark variant, or of the light one where GTK keeps that.
    for (const char* colour : {"#15539E", "#3584E4"}) {
      for (std::size_t at = 0; (at = shot.out.find(colour, at)) != std::string::npos; ++at) ++blue;
    }
    // A row is 23 pixels high here; a file name may cross the column.
    return static_cast<int>((blue + 8) / 23);
  }

  // Types `path` into the dialog titled `title` (an Open dialog's location
  // field, a Save dialog's name field, which holds the proposed name) and
  // takes it with Return; true once the dialog is gone. The location field
  // sometimes lets the first Return pass while it completes the typed name:
  // while the dialog stays, the field is filled again and Return pressed again.
  bool take(const std::string& title, const std::string& path) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string window = window_named(title, attempt == 0 ? 60 : 0);
      if (window.empty()) return attempt > 0;
      if (session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code != 0) continue;
      if (title.starts_with("Open")) send("key", "ctrl+l");
      send("key", "ctrl+a");
      send("type", path);
      send("key", "Return");
      if (gone(title, 10)) return true;
    }
    return false;
  }
  // Changes the Open dialog titled `title` to `folder` by its location field;
  // true once the listed folder has its first row picked.
  bool enter_folder(const std::string& title, const std::string& folder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string window = window_named(title, attempt == 0 ? 60 : 0);
      if (window.empty()) return false;
      if (session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code != 0) continue;
      send("key", "ctrl+l");
      send("key", "ctrl+a");
      send("type", folder);
      send("key", "Return");
      for (int i = 0; i < 50; ++i) {
        if (picked_rows(window) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }
  // Picks all `rows` of the listed folder with Ctrl+A and takes them with
  // Return; true once the dialog is gone.
  bool take_rows(const std::string& title, int rows) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string window = window_named(title, 0);
      if (window.empty()) return attempt > 0;
      if (session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code != 0) continue;
      if (picked_rows(window) != rows) {
        send("key", "ctrl+a");
        for (int i = 0; i < 30 && picked_rows(window) != rows; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (picked_rows(window) != rows) continue;
      }
      send("key", "Return");
      if (gone(title, 10)) return true;
    }
    return false;
  }

  Xvfb x;
  ShellSession session{x};
  std::filesystem::path root;
  std::filesystem::path out = session.dir() / "editor.out";
  std::filesystem::path err = session.dir() / "editor.err";
};

TEST_F(EditorProgram, FilesFromTheCommandLineAndLaterLaunchesOpenAsTabs) {
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=open", "OVRA_EDITOR_TABS=3"});
  const std::string first =
      R"(STATE {"tabs":["Untitled","tone"],"current":1,"status":"Opened tone.wav","painted":true})";
  ASSERT_TRUE(wait_for_text(out, first, 60)) << output() << read_file(err);

  // A later launch from another folder hands its file over and ends at once.
  const auto later = session.run({"env", "-C", (root / "later").string(), editor_test_exe(), "other.wav"}, {}, 30);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "");

  // With three tabs and nothing unsaved the probe asks to close; the page lets the window go.
  EXPECT_EQ(editor->wait(), 0) << output() << read_file(err);
  const auto states = reports(output(), "STATE");
  EXPECT_EQ(states.front(), R"(STATE {"tabs":["Untitled"],"current":0,"status":"","painted":false})") << output();
  EXPECT_TRUE(has(
      states, R"(STATE {"tabs":["Untitled","tone","other"],"current":2,"status":"Opened other.wav","painted":true})"))
      << output();
  EXPECT_EQ(reports(output(), "SETTLED").size(), 1u) << output();
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

TEST_F(EditorProgram, CloseRequestWithUnsavedChangesWaitsForThePage) {
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=changes"});
  const int code = editor->wait();
  const auto text = output();
  EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text << read_file(err);
  const std::string asked =
      "ASKED visible=true shown=\"tone \u2022\" :: Save tone before exiting, or discard its changes.";
  // Asked twice: cancelling keeps the window and the changed tab; discarding lets it close.
  EXPECT_EQ(reports(text, "ASKED"), (std::vector<std::string>{asked, asked})) << text;
  EXPECT_EQ(reports(text, "KEPT"), std::vector<std::string>{"KEPT visible=true [\"Untitled\",\"tone \u2022\"]"})
      << text;
  EXPECT_EQ(reports(text, "DISCARDING").size(), 1u) << text;
  EXPECT_EQ(code, 0) << text << read_file(err);
}

// The dialogs and the transport by keys typed into the window: a tone made
// through the Generate menu's letters and the dialog's, played on ALSA's null
// device, then a clip prepared from it, which opens with its recipe.
TEST_F(EditorProgram, ToneByKeysPlaysAndBecomesAClip) {
  // Many keys, a playback and a clip: more time than the others on a loaded machine.
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=transport"}, 240);
  ASSERT_TRUE(wait_for_text(out, R"(SEEN {"dialog":"")", 120)) << output() << read_file(err);
  const auto found = session.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Ovra Sound"}, {}, 30);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code, 0);
  const auto send = [&](const std::string& how, const std::string& what) {
    const auto sent = session.run({"xdotool", how, "--delay", "80", what}, {}, 30);
    EXPECT_EQ(sent.exit_code, 0) << what << ": " << sent.err;
  };
  const auto key = [&](const std::string& combo) { send("key", combo); };
  const auto type = [&](const std::string& text) { send("type", text); };

  key("alt+g");
  key("t");
  ASSERT_TRUE(wait_for_text(out, R"(SEEN {"dialog":"tone-dialog","focus":"tone-waveform")", 20)) << output();
  key("alt+f");
  key("ctrl+a");
  type("1000");
  key("alt+d");
  key("ctrl+a");
  type("6");
  key("Return");
  // Inserted at the cursor of the 3 s file and selected: Space plays those 6 s.
  ASSERT_TRUE(wait_for_text(
      out,
      R"("dialog":"","focus":"","tabs":["Untitled","tone •"],"status":"Opened tone.wav","length":"0:09.000","history":["Generate tone"])",
      20))
      << output();
  key("space");
  ASSERT_TRUE(wait_for_text(out, "playing=true", 20)) << output();
  // The selection plays to its end and the readout goes back to the cursor.
  const auto finished = [&]() {
    const std::vector<std::string> lines = reports(output(), "TIME ");
    return lines.size() > 2 && lines.back() == "TIME 0:00.000 playing=false";
  };
  for (int i = 0; i < 400 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(finished()) << output();
  std::vector<std::string> times;
  for (const auto& line : reports(output(), "TIME ")) {
    if (line.ends_with("playing=true")) times.push_back(line.substr(5, 8));
  }
  // However loaded the machine, the readout moved forward while playing.
  ASSERT_GE(times.size(), 2u) << output();
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << output();
  EXPECT_LT(times.front(), times.back()) << output();

  // Effect > Prepare clip… is the menu's last item; the clip keeps the sound's rate (no resampling).
  key("alt+c");
  key("End");
  key("Return");
  ASSERT_TRUE(wait_for_text(out, R"(SEEN {"dialog":"prepare-dialog","focus":"prepare-at")", 20)) << output();
  key("Tab");
  key("Tab");
  type("4");
  key("shift+Tab");
  key("Return");
  EXPECT_TRUE(wait_for_text(
      out,
      R"("dialog":"recipe-dialog","focus":"","tabs":["Untitled","tone •","tone-clip •"],)"
      R"("status":"Prepared a new clip; the source tab is unchanged","length":"0:06.000","history":["Prepared clip"],"recipe":true,)",
      30))
      << output();
  // The recipe dialog may take its focus after the key arrived on a loaded
  // machine: press Escape again until the page shows no dialog.
  const auto last_seen_without_dialog = [&] {
    const auto seen = reports(output(), "SEEN ");
    return !seen.empty() && seen.back().starts_with(R"(SEEN {"dialog":"",)");
  };
  for (int attempt = 0; attempt < 5 && !last_seen_without_dialog(); ++attempt) {
    key("Escape");
    for (int i = 0; i < 20 && !last_seen_without_dialog(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(last_seen_without_dialog()) << output();
  // Two tabs are unsaved: File > Exit asks, and Discard changes by its letter lets the window go.
  key("alt+f");
  key("x");
  for (const std::string name : {"tone", "tone-clip"}) {
    ASSERT_TRUE(wait_for_text(out, std::string(R"("question":"Save )") + name + " before exiting", 20)) << output();
    key("alt+d");
  }
  EXPECT_EQ(editor->wait(), 0) << output() << read_file(err);
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

// Keys typed into the window, as a user types them (xdotool through the X server):
// select all, cut and undo a file opened from the command line, then File > Exit.
TEST_F(EditorProgram, KeysTypedIntoTheWindowSelectCutAndUndo) {
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=keys"});
  const auto shown = [](const std::string& selection, const std::string& length, const std::string& history) {
    return "SHOWN {\"selection\":\"" + selection + "\",\"length\":\"" + length + "\",\"history\":[" + history + "]}";
  };
  const std::string whole = "Selection 0:00.000 \u2013 0:03.000 (0:03.000)";
  ASSERT_TRUE(wait_for_text(out, shown("Cursor 0:00.000", "0:03.000", R"("*Open")"), 60)) << output() << read_file(err);

  const auto found = session.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Ovra Sound"}, {}, 30);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code, 0);
  const auto key = [&](const std::string& combo) {
    const auto sent = session.run({"xdotool", "key", "--delay", "60", combo}, {}, 30);
    EXPECT_EQ(sent.exit_code, 0) << combo << ": " << sent.err;
  };

  key("ctrl+a");
  EXPECT_TRUE(wait_for_text(out, shown(whole, "0:03.000", R"("*Open")"), 20)) << output();
  key("ctrl+x");
  EXPECT_TRUE(wait_for_text(out, shown("Cursor 0:00.000", "0:00.000", R"("Open","*Cut")"), 20)) << output();
  key("ctrl+z");
  EXPECT_TRUE(wait_for_text(out, shown(whole, "0:03.000", R"("*Open","Cut")"), 20)) << output();
  // Nothing is unsaved after the undo: File > Exit by its letters closes the window.
  key("alt+f");
  key("x");
  EXPECT_EQ(editor->wait(), 0) << output() << read_file(err);
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

// One key pressed from outside the window on each kind of control a click
// leaves focused: Space is the transport's and never presses a button, a tab
// or a menu item (Enter still does); form controls keep the plain keys; the
// editor's Ctrl shortcuts work on them but not in a text field. Space on the
// select opens its list, drawn as dark as the page.
TEST_F(EditorProgram, SpaceAndPlainKeysGoWhereTheFocusedControlLeavesThem) {
  struct Case {
    std::string control, key, changed;
  };
  const std::vector<Case> cases = {
      {"button", "space", R"(["played"])"},
      {"button", "Return", R"(["control"])"},
      {"button", "Delete", R"(["step Delete"])"},
      {"button", "Right", R"(["selection"])"},
      {"to-start", "space", R"(["played"])"},
      {"tab", "space", R"(["played"])"},
      {"tab", "Delete", R"(["step Delete"])"},
      {"menu-item", "space", R"(["played"])"},
      {"slider", "space", "[]"},
      {"slider", "Right", R"(["control"])"},
      {"slider", "Delete", "[]"},
      {"slider", "ctrl+a", R"(["selection"])"},
      {"checkbox", "Delete", "[]"},
      {"number", "Home", "[]"},
      {"number", "ctrl+a", "[]"},
      {"select", "Delete", "[]"},
      {"select", "ctrl+a", R"(["selection"])"},
      {"wave", "space", R"(["played"])"},
      {"wave", "Delete", R"(["step Delete"])"},
      // Last: the select's own list opens and takes the keys until Escape.
      {"select", "space", "[]"},
  };
  std::string controls;
  for (const auto& c : cases) controls += (controls.empty() ? "" : ",") + c.control;
  auto editor =
      start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=control-keys", "OVRA_EDITOR_CONTROLS=" + controls}, 240);
  const std::string window = window_named("tone \u2014 Ovra Sound", 120);
  ASSERT_FALSE(window.empty()) << output() << read_file(err);
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code, 0);
  std::string select_at;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.control + " " + c.key);
    const std::string ready = "READY " + std::to_string(i) + " " + c.control + " focus=true at=";
    ASSERT_TRUE(wait_for_text(out, ready, 60)) << output();
    select_at = reports(output(), ready).back().substr(ready.size());
    send("key", c.key);
    const std::string result = "RESULT " + std::to_string(i) + " ";
    ASSERT_TRUE(wait_for_text(out, result, 30)) << output();
    EXPECT_TRUE(has(reports(output(), result), result + c.changed)) << output();
  }
  // The select's list is open below it, drawn dark like the page.
  int left = 0, bottom = 0, width = 0;
  ASSERT_EQ(std::sscanf(select_at.c_str(), "%d,%d,%d", &left, &bottom, &width), 3) << select_at;
  const auto shape = session.run({"xdotool", "getwindowgeometry", "--shell", window}, {}, 30).out;
  const auto value = [&](const std::string& key) {
    const auto at = shape.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(shape.c_str() + at + key.size() + 1);
  };
  const std::string below = std::to_string(width - 8) + "x40+" + std::to_string(value("X") + left + 4) + "+" +
                            std::to_string(value("Y") + bottom + 4);
  const auto shot = session.run(
      {"import", "-window", "root", "-crop", below, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"}, {}, 30);
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  EXPECT_LT(std::atof(shot.out.c_str()), 0.4) << "the list below the select is light: " << shot.out << " at " << below;
  send("key", "Escape");
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

// Every item of every menu walked with the arrows is drawn highlighted when
// it takes the focus (File upwards: below Recent its submenu takes Down).
TEST_F(EditorProgram, EveryMenuItemReachedByTheKeysShowsItsFocus) {
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=menu-focus"}, 180);
  ASSERT_TRUE(wait_for_text(out, R"("current":1)", 120)) << output() << read_file(err);
  const std::string window = window_named("tone \u2014 Ovra Sound", 60);
  ASSERT_FALSE(window.empty()) << output();
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", window}, {}, 30).exit_code, 0);
  // The pointer away from the menus, so that no item is lit by hovering.
  session.run({"xdotool", "mousemove", "--window", window, "600", "500"}, {}, 30);
  const int menus = 6, presses = 20;
  send("key", "alt+f");
  for (int m = 0; m < menus; ++m) {
    if (m > 0) send("key", "Right");
    for (int i = 0; i < presses; ++i) send("key", m == 0 ? "Up" : "Down");
  }
  send("key", "Escape");
  const auto seen = reports(output(), "MENUFOCUS ");
  ASSERT_FALSE(seen.empty()) << output();
  std::map<std::string, std::set<int>> reached;
  std::map<std::string, int> counts;
  for (const auto& line : seen) {
    const auto focus = nlohmann::json::parse(line.substr(10));
    const std::string menu = focus["menu"];
    EXPECT_TRUE(focus["lit"].get<bool>()) << line;
    reached[menu].insert(focus["index"].get<int>());
    counts[menu] = focus["count"].get<int>();
  }
  EXPECT_EQ(reached.size(), static_cast<std::size_t>(menus)) << output();
  for (const auto& [menu, count] : counts) {
    EXPECT_EQ(reached[menu].size(), static_cast<std::size_t>(count)) << menu;
  }
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

TEST_F(EditorProgram, SaveWritesAnEditedWavInPlaceAndTheTitleFollows) {
  // A short file is made whole; one above the recent list's copy limit is
  // encoded a piece at a time into the page extension's shared memory.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "UPLOADS 0 through the extension in 0 pieces"},
      {200.0, "UPLOADS 1 through the extension in 9 pieces"},
  };
  for (const auto& [seconds, uploads] : cases) {
    SCOPED_TRACE(seconds);
    // Quiet enough that every sample keeps its value through a decode and an encode.
    const std::string original = tone_wav(44100, 2, seconds, 3.0, 12000.0);
    write_file(root / "first" / "tone.wav", original);
    auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=save"});
    EXPECT_EQ(editor->wait(), 0) << output() << read_file(err);
    const auto text = output();
    EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text;
    EXPECT_EQ(
        reports(text, "SAVED"),
        std::vector<std::string>{"SAVED Saved tone.wav [\"Untitled\",\"tone \u2022\"] -> [\"Untitled\",\"tone\"]"})
        << text;
    EXPECT_EQ(reports(text, "TITLE"),
              (std::vector<std::string>{"TITLE \u2022 tone \u2014 Ovra Sound", "TITLE tone \u2014 Ovra Sound"}))
        << text;
    EXPECT_EQ(reports(text, "UPLOADS"), std::vector<std::string>{uploads}) << text;

    expect_reversed(root / "first" / "tone.wav", original);
  }
}

// Ctrl+C in a terminal, `timeout` and a session manager at logout signal the
// program's whole process group, WebKit's web and network processes with it:
// the page lives on, asks its exit question, and Save writes the change.
// However the program ends, none of its processes stays behind.
TEST_F(EditorProgram, SignalToTheWholeGroupAsksBeforeExitAndSaveKeepsTheWork) {
  auto plain = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=open"});
  ASSERT_EQ(plain->wait(), 0) << output() << read_file(err);
  EXPECT_TRUE(none_left()) << "after a plain exit";

  const std::string original = tone_wav(44100, 2, 1.0, 3.0, 12000.0);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    write_file(root / "first" / "tone.wav", original);
    // `timeout` leads the group, as a shell's job does, and passes the signal on to it too.
    auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=signal"});
    ASSERT_TRUE(wait_for_text(out, "CHANGED", 60)) << output() << read_file(err);
    ASSERT_EQ(kill(-editor->pid(), signal), 0);
    EXPECT_EQ(editor->wait(), 0) << output() << read_file(err);
    const auto text = output();
    EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text;
    EXPECT_EQ(reports(text, "ASKED"),
              std::vector<std::string>{
                  "ASKED visible=true shown=\"tone \u2022\" :: Save tone before exiting, or discard its changes."})
        << text << read_file(err);
    // A page started again would report its first state a second time.
    const auto states = reports(text, "STATE");
    ASSERT_FALSE(states.empty()) << text;
    EXPECT_EQ(std::count(states.begin(), states.end(), states.front()), 1) << text;
    EXPECT_EQ(read_file(err).find("stopped unexpectedly"), std::string::npos) << read_file(err);
    expect_reversed(root / "first" / "tone.wav", original);
    EXPECT_TRUE(none_left());
  }
}

TEST_F(EditorProgram, RecentFilesSurviveARestartAndAGoneFileOpensFromItsCopy) {
  auto first = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=open", "OVRA_EDITOR_TABS=2"});
  ASSERT_EQ(first->wait(), 0) << output() << read_file(err);
  const auto data = session.dir() / "home" / ".local" / "share" / "ovrasound";
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0) << "no website data folder";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(session.dir() / "home" / ".cache" / "ovrasound"));

  std::filesystem::remove(root / "first" / "tone.wav");
  std::filesystem::remove(out);
  auto second = start("first", {}, {"OVRA_EDITOR_SCENARIO=recent"});
  EXPECT_EQ(second->wait(), 0) << output() << read_file(err);
  const auto text = output();
  EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text;
  const std::string path = (root / "first" / "tone.wav").string();
  EXPECT_EQ(reports(text, "RECENT"), std::vector<std::string>{"RECENT [[\"tone.wav\",\"" + path + "\"]]"}) << text;
  EXPECT_EQ(reports(text, "REOPENED"),
            std::vector<std::string>{
                "REOPENED Opened the copy of tone.wav kept when it was last used :: handle=null dirty=false"})
      << text;
}

TEST_F(EditorProgram, ExitWithTwoChangedTabsAsksForEach) {
  const auto other = (root / "later" / "other.wav").string();
  auto editor = start("first", {"tone.wav", other}, {"OVRA_EDITOR_SCENARIO=exit-two", "OVRA_EDITOR_TABS=3"});
  const int code = editor->wait();
  const auto text = output();
  EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text << read_file(err);
  const std::string tone =
      "ASKED visible=true shown=\"tone \u2022\" :: Save tone before exiting, or discard its changes.";
  const std::string second =
      "ASKED visible=true shown=\"other \u2022\" :: Save other before exiting, or discard its changes.";
  // Discard then Cancel keeps the window with both changes; Discard on both closes it.
  EXPECT_EQ(reports(text, "ASKED"), (std::vector<std::string>{tone, second, tone, second})) << text;
  EXPECT_EQ(reports(text, "KEPT"),
            std::vector<std::string>{"KEPT visible=true [\"Untitled\",\"tone \u2022\",\"other \u2022\"]"})
      << text;
  EXPECT_EQ(code, 0) << text << read_file(err);
}

// Files named at start-up that cannot be opened each leave their failure in
// the status line, in order, each naming its file, and the last one stays: it
// does not fade as other messages do, since the user may not be looking yet,
// and a file that opens meanwhile says so after the failure, not over it. An
// empty file, a header cut short and files that are not there fail like any
// other, and each failure is told on standard error too.
TEST_F(EditorProgram, QueuedFilesThatFailSayWhyInTheStatusLine) {
  write_file(root / "first" / "empty.wav", "");
  write_file(root / "first" / "header.wav", tone_wav(44100, 2, 1.0, 3.0).substr(0, 30));
  write_file(root / "first" / "noise.wav", "not a sound at all");
  write_file(root / "first" / "noise.mp3", "not a sound either");
  write_file(root / "first" / "broken.ovrs", "{\"format\":");
  std::filesystem::create_directories(root / "first" / "folder.wav");
  auto editor = start("first",
                      {"missing.wav", "empty.wav", "header.wav", "noise.wav", "tone.wav", "gone.ogg", "noise.mp3",
                       "broken.ovrs", "lost.flac", "folder.wav"},
                      {"OVRA_EDITOR_SCENARIO=status"});
  const std::string last = "Could not open the file: folder.wav: The sound's path must name a regular file.";
  ASSERT_TRUE(wait_for_text(out, "STATUS " + last + "\n", 60)) << output() << read_file(err);
  std::vector<std::string> failures;
  for (const auto& line : reports(output(), "STATUS ")) {
    if (!line.starts_with("STATUS Opening ")) failures.push_back(line.substr(7));
  }
  // The good file among them opens behind the held failure and says so after it.
  EXPECT_EQ(output().find("STATUS Opened tone.wav"), std::string::npos) << output();
  EXPECT_TRUE(has(reports(output(), "AFTER "), "AFTER Opened tone.wav")) << output();
  const auto unreadable = [](const std::string& name) {
    return "Could not open the file: " + name + ": This file is not a sound OvraSound can read";
  };
  const auto missing = [](const std::string& name) {
    return "Could not open the file: " + name + ": No such file or directory (os error 2)";
  };
  const std::vector<std::string> told = {
      missing("missing.wav"),
      unreadable("empty.wav"),
      unreadable("header.wav"),
      unreadable("noise.wav"),
      missing("gone.ogg"),
      unreadable("noise.mp3"),
      "Could not open the file: broken.ovrs: The Ovra Sound project is damaged or uses an unsupported version.",
      missing("lost.flac"),
      last};
  EXPECT_EQ(failures, told) << output();
  // Well past the 2.5 s after which a message fades.
  EXPECT_FALSE(wait_for_text(out, " FADED Could not open", 6)) << output();
  std::vector<std::string> printed;
  for (const auto& line : lines_starting(read_file(err), "ovrasound: Could not open"))
    printed.push_back(line.substr(11));
  EXPECT_EQ(printed, told) << read_file(err);
}

// Peak resident memory of a process and everything it started, in bytes.
std::size_t tree_peak_memory(pid_t pid) {
  std::size_t total = 0;
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (const auto at = status.find("VmHWM:"); at != std::string::npos) total += std::stoul(status.substr(at + 6)) * 1024;
  std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) total += tree_peak_memory(child);
  return total;
}

// A link is opened as the file it leads to: an unpacked archive's
// pagemap.wav (a kernel file that says 0 bytes and never ends) or shadow.wav
// (a file no one would open by its own name) is refused at once, from the
// command line and from a later launch.
TEST_F(EditorProgram, LinksToFilesOfOtherKindsAreRefusedWithMemoryBounded) {
  write_file(root / "private", "root:$y$j9T$secret:19000:0:99999:7:::\n");
  std::filesystem::create_symlink("/proc/self/pagemap", root / "first" / "pagemap.wav");
  std::filesystem::create_symlink(root / "private", root / "first" / "shadow.wav");
  std::filesystem::create_symlink("/proc/self/pagemap", root / "later" / "pagemap.ogg");
  std::filesystem::create_symlink(root / "private", root / "later" / "shadow.flac");
  // The files refused so far, each as its failure names it.
  const auto refusals = [&](std::size_t count) {
    const std::string refused = ": Open an Ovra Sound project or a supported audio file.";
    std::vector<std::string> files;
    for (int i = 0; i < 600 && files.size() < count; ++i) {
      files.clear();
      for (const auto& line : reports(output(), "STATUS Could not open the file: ")) {
        if (line.ends_with(refused)) files.push_back(line.substr(32, line.size() - 32 - refused.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return files;
  };
  // A good file first, so the start-up is known to have read its queue.
  auto editor = start("first", {"tone.wav", "pagemap.wav", "shadow.wav"}, {"OVRA_EDITOR_SCENARIO=status"});
  ASSERT_TRUE(wait_for_text(out, "STATUS Opened tone.wav\n", 60)) << output() << read_file(err);
  EXPECT_EQ(refusals(2), (std::vector<std::string>{"pagemap.wav", "shadow.wav"})) << output() << read_file(err);

  const auto later = session.run(
      {"env", "-C", (root / "later").string(), editor_test_exe(), "other.wav", "pagemap.ogg", "shadow.flac"}, {}, 30);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(refusals(4), (std::vector<std::string>{"pagemap.wav", "shadow.wav", "pagemap.ogg", "shadow.flac"}))
      << output() << read_file(err);
  // The good file opens among them; its success stays under the failures.
  EXPECT_TRUE(wait_for_text(out, R"("tabs":["Untitled","tone","other"])", 60)) << output();
  EXPECT_EQ(output().find("secret"), std::string::npos);

  // The program and its web processes held what two short tones take (some
  // 0.7 GB, shared pages counted in each), not the gigabytes an endless read
  // fills; such a read would not have been refused within the wait either.
  const std::size_t peak = tree_peak_memory(editor->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, std::size_t{3} << 29) << peak;
}

// The program's own GTK file dialogs, answered by keys: a layer added to a
// WAV opened from the command line makes Save ask for a project, which is
// written at the chosen WAV format; Export WAV writes the mix at 24 bits and
// leaves the changed tab as it was; File > Open of the project and another
// file opens both side by side, the project with its layers, its active layer
// and its WAV format. Each key waits for what the dialog shows: its window
// mapped or gone, or the rows its list highlights.
TEST_F(EditorProgram, FileDialogsSaveExportAndOpenTwoSideBySide) {
  std::filesystem::create_directories(root / "pair");
  write_file(root / "pair" / "other.wav", tone_wav(44100, 2, 2.0, 5.0));
  const auto project = (root / "pair" / "take.ovrs").string();
  const auto mix = (root / "first" / "mix.wav").string();
  auto editor = start("first", {"tone.wav"}, {"OVRA_EDITOR_SCENARIO=file-dialogs"}, 240);
  const auto asked = [&](const std::string& what) { return wait_for_text(out, " ASK " + what + "\n", 60); };

  ASSERT_TRUE(asked("layer")) << output() << read_file(err);
  ASSERT_TRUE(take("Open sound", (root / "later" / "other.wav").string())) << output() << read_file(err);
  ASSERT_TRUE(asked("save")) << output() << read_file(err);
  // Save of a layered sound asks for a project, never writes the WAV in place.
  ASSERT_TRUE(take("Save As", project)) << output() << read_file(err);
  ASSERT_TRUE(asked("export")) << output() << read_file(err);
  ASSERT_TRUE(take("Export WAV", mix)) << output() << read_file(err);
  ASSERT_TRUE(asked("open")) << output() << read_file(err);
  // The folder through the location field; once listed, its first row is
  // picked, and Ctrl+A in the list picks both files.
  ASSERT_TRUE(enter_folder("Open sounds", (root / "pair").string() + "/")) << output() << read_file(err);
  ASSERT_TRUE(take_rows("Open sounds", 2)) << output() << read_file(err);
  ASSERT_TRUE(wait_for_text(out, " OPENED ", 120)) << output() << read_file(err);

  const auto text = output();
  EXPECT_EQ(reports(text, "PROBLEM"), std::vector<std::string>{}) << text << read_file(err);
  const std::string layered = R"({"layers":["Audio","other"],"active":1,"bits":24)";
  EXPECT_EQ(reports(text, "LAYERED"), std::vector<std::string>{"LAYERED " + layered + R"(,"handle":"tone.wav"})"})
      << text;
  EXPECT_EQ(reports(text, "SAVED"), std::vector<std::string>{R"(SAVED Saved take.ovrs ["Untitled","take"] )" + layered +
                                                             R"(,"handle":"take.ovrs"})"})
      << text;
  EXPECT_EQ(reports(text, "EXPORTED"), std::vector<std::string>{R"(EXPORTED Exported mix.wav ["Untitled","take •"] )" +
                                                                layered + R"(,"handle":"take.ovrs"})"})
      << text;
  // Opened in the dialog's order; the first is the comparison's reference, the last the current tab.
  EXPECT_EQ(reports(text, "OPENED"),
            std::vector<std::string>{R"(OPENED ["Untitled","take •","other","take"] reference=2 current=3 )" + layered +
                                     R"(,"handle":"take.ovrs"})"})
      << text;
  EXPECT_TRUE(std::filesystem::exists(root / "first" / "tone.wav"));
  EXPECT_EQ(read_file(root / "first" / "tone.wav"), tone_wav(44100, 2, 3.0, 3.0)) << "the WAV was written over";

  // The export is the 24-bit mix, as long as the longer layer.
  const auto bits = session.run({"soxi", "-b", mix}, {}, 30);
  const auto length = session.run({"soxi", "-s", mix}, {}, 30);
  EXPECT_EQ(bits.out + length.out, "24\n132300\n") << bits.err << length.err;
}

// Save As and Export start where the sound's file is, else where the last
// dialog's file was, else in the user's music folder: never in the folder the
// program was started from. Each dialog is given a bare name, so the file
// lands in the folder the dialog started in.
TEST_F(EditorProgram, SaveDialogsStartBesideTheSoundThenTheLastFolderThenMusic) {
  const auto home = session.dir() / "home";
  std::filesystem::create_directories(home / "Music");
  std::filesystem::create_directories(home / ".config");
  write_file(home / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  auto editor = start("later", {"../first/tone.wav"},
                      {"OVRA_EDITOR_SCENARIO=save-folders", "XDG_CONFIG_HOME=" + (home / ".config").string()}, 240);
  // Each dialog is answered with a bare name; the status the page then shows
  // names the file written ("Saved music.ovrs"), which must be in `folder`.
  std::size_t steps = 0;
  const auto answer = [&](const std::string& ask, const std::string& title, const std::string& name,
                          const std::filesystem::path& folder) {
    ASSERT_TRUE(wait_for_text(out, " ASK " + ask + "\n", 90)) << output() << read_file(err);
    ASSERT_TRUE(take(title, name)) << output() << read_file(err);
    ++steps;
    for (int i = 0; i < 600 && reports(output(), "DONE ").size() < steps; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto done = reports(output(), "DONE ");
    ASSERT_EQ(done.size(), steps) << output() << read_file(err);
    const std::string written = done.back().substr(done.back().find(' ', 5) + 1);
    EXPECT_TRUE(std::filesystem::exists(folder / written)) << done.back() << " is not in " << folder;
  };
  answer("untitled", "Save As", "music.ovrs", home / "Music");
  answer("opened", "Export WAV", "own.wav", root / "first");
  answer("new", "Save As", "last.ovrs", root / "first");
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
  std::vector<std::string> in_launch_folder;
  for (const auto& entry : std::filesystem::directory_iterator(root / "later"))
    in_launch_folder.push_back(entry.path().filename().string());
  EXPECT_EQ(in_launch_folder, std::vector<std::string>{"other.wav"});
}

// On a small screen the program's file dialogs fit its free area, their
// titles and buttons on the screen, as the window does: GTK's own measure
// would make the Open dialog taller than the screen.
TEST(EditorDialogs, FileDialogsFitASmallScreen) {
  if (!std::filesystem::exists(editor_test_exe())) GTEST_SKIP() << "no editor test build (the page was not built)";
  Xvfb x("1200x800x24");
  ShellSession session{x};
  const auto out = session.dir() / "editor.out";
  Child editor({"timeout", "-s", "KILL", "90", editor_test_exe()}, session.env({"OVRA_EDITOR_SCENARIO=watch"}), out,
               session.dir() / "editor.err");
  ASSERT_TRUE(wait_for_text(out, " STATE ", 60)) << read_file(out);
  const auto xdotool = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return session.run(argv, {}, 30);
  };
  const auto window = [&](const std::string& pattern) {
    const auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", pattern});
    return found.out.substr(0, found.out.find('\n'));
  };
  const std::string main = window("Ovra Sound$");
  ASSERT_FALSE(main.empty());
  for (const auto& [keys, title] :
       std::vector<std::pair<std::string, std::string>>{{"ctrl+o", "Open sounds"}, {"ctrl+shift+s", "Save As"}}) {
    SCOPED_TRACE(title);
    xdotool({"windowfocus", "--sync", main});
    xdotool({"key", keys});
    const std::string dialog = window("^" + title + "$");
    ASSERT_FALSE(dialog.empty());
    const auto shape = xdotool({"getwindowgeometry", "--shell", dialog}).out;
    const auto value = [&](const std::string& key) {
      const auto at = shape.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(shape.c_str() + at + key.size() + 1);
    };
    EXPECT_GE(value("X"), 0) << shape;
    EXPECT_GE(value("Y"), 0) << shape;
    EXPECT_LE(value("X") + value("WIDTH"), 1200) << shape;
    EXPECT_LE(value("Y") + value("HEIGHT"), 800) << shape;
    EXPECT_GE(value("HEIGHT"), 500) << shape;
    xdotool({"windowfocus", "--sync", dialog});
    xdotool({"key", "Escape"});
    for (int i = 0; i < 100 && xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).exit_code == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  editor.signal(SIGTERM);  // nothing unsaved: the window closes
  EXPECT_EQ(editor.wait_up_to(20000), 0) << read_file(out);
}

// Files dropped on the window by another X client, as a file manager drops
// them: a real XDND drag from a small GTK program, driven by pointer events
// through the X server. The web view itself hands the page no files of such a
// drop; the page gets them from the shell, reads each one it can open and
// keeps no handle, and the view never leaves the page for a dropped file.
TEST_F(EditorProgram, FilesDroppedFromAnotherProgramOpenOnlyWhatTheEditorCanOpen) {
  write_file(root / "first" / "take.wav", tone_wav(44100, 2, 1.0, 3.0));
  write_file(root / "first" / "notes.txt", "not a sound\n");
  const auto port = free_port();
  auto editor = start("first", {"--mcp-http=" + std::to_string(port)}, {"OVRA_EDITOR_SCENARIO=drop"});
  const auto drops = [&] { return reports(output(), "DROPS "); };
  const auto shown = [](const std::string& tabs, const std::string& status, bool target) {
    return R"(DROPS {"tabs":)" + tabs + R"(,"status":")" + status + R"(","target":)" + (target ? "true" : "false") +
           R"(,"handle":null,"page":"ovra://localhost/index.html"})";
  };
  ASSERT_TRUE(wait_for_text(out, shown(R"(["Untitled"])", "", false), 60)) << output() << read_file(err);

  // The waveform takes the drop; the stage shows it takes it before the button goes up.
  const auto marks = [&] {
    const auto lines = drops();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.find(R"("target":true)") != std::string::npos; });
  };
  const auto drag = [&](const std::vector<std::string>& files) {
    std::vector<std::filesystem::path> paths;
    for (const auto& file : files) paths.push_back(root / "first" / file);
    const auto before = marks();
    bool marked = false;
    const auto result = drag_files(session, paths, 640, 400, [&] {
      for (int i = 0; i < 400 && !(marked = marks() > before); ++i) {
        // A hand is never quite still: the small moves give the view more positions.
        if (i % 10 == 9) {
          session.run({"xdotool", "mousemove", "--sync", "640", std::to_string(400 + i / 10 % 2 * 2)}, {}, 30);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    return (marked ? "" : "not marked; ") + result;
  };

  // Nothing the editor opens: the hint, and no tab.
  EXPECT_EQ(drag({"notes.txt"}), "0 DROPPED\n") << output();
  EXPECT_TRUE(
      wait_for_text(out, shown(R"(["Untitled"])", "Drop an Ovra Sound project or an audio file to open it", false), 20))
      << output();
  // A sound and a text file together: only the sound opens, without a handle.
  EXPECT_EQ(drag({"take.wav", "notes.txt"}), "0 DROPPED\n") << output();
  ASSERT_TRUE(wait_for_text(out, shown(R"(["Untitled","take"])", "Opened take.wav", false), 30)) << output();

  // An agent sees the same: the dropped sound as a second tab, whole, at 16 bits.
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_state","arguments":{}}})";
  const auto reply = round_trip(port, post(port, call), std::chrono::seconds(30));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto result = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(result.contains("result")) << reply.body;
  const auto state = nlohmann::json::parse(result["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  std::vector<std::string> names;
  for (const auto& sound : state["sounds"]) names.push_back(sound["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Untitled", "take"})) << reply.body;
  EXPECT_EQ(state["active_sound"], 1) << reply.body;
  EXPECT_EQ(state["sounds"][1]["samples"], 44100) << reply.body;
  EXPECT_EQ(state["sounds"][1]["bit_depth"], 16) << reply.body;

  // The page never left its address, and the window kept its page.
  for (const auto& line : drops()) {
    EXPECT_NE(line.find(R"("page":"ovra://localhost/index.html")"), std::string::npos) << line;
  }
  EXPECT_EQ(reports(output(), "PROBLEM"), std::vector<std::string>{}) << output();
}

// The probe lives only in the test build: the shipped program's page files
// have no probe.js (the names are stored as they are, so the test build's is found).
TEST(EditorTestBuild, ShippedProgramCarriesNoProbe) {
  if (!std::filesystem::exists(editor_test_exe())) GTEST_SKIP() << "no editor test build (the page was not built)";
  EXPECT_NE(read_file(editor_test_exe()).find("probe.js"), std::string::npos);
  EXPECT_EQ(read_file(exe_path()).find("probe.js"), std::string::npos);
}

}  // namespace
}  // namespace ovra::test
