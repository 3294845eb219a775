// The assembled program under Xvfb: the program's test build (the real
// start-up with the test page) runs every page command through the real shim,
// hands later launches over, and reports a busy agent port; the real
// `ovrasound` turns HTTP on for a later --agent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "../shell-page/pattern.h"
#include "app/build_settings.h"
#include "ffmpeg_fixture.h"
#include "http_client.h"
#include "shell_xvfb.h"

namespace ovra::test {
namespace {

std::string app_test_exe() { return (std::filesystem::path(exe_path()).parent_path() / "ovrasound-app-test").string(); }

// A 16-bit mono WAV of `frames` frames, byte for byte as the test page builds it.
std::string page_wav(std::uint32_t frames) {
  std::vector<std::uint8_t> out;
  const std::uint32_t data = frames * 2;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_u32(out, 36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 8000);
  put_u32(out, 16000);
  put_u16(out, 2);
  put_u16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<int>((i * 37) % 20000) - 10000)));
  }
  return text_of(out);
}

using ovra::test_page::pattern;

bool answers_initialize(std::uint16_t port) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})";
  const auto r = round_trip(port, post(port, body), std::chrono::seconds(5));
  return r.status == 200 && r.body.find("\"serverInfo\"") != std::string::npos;
}

class Program : public ::testing::Test {
 protected:
  Xvfb x;
  ShellSession session{x};
};

TEST_F(Program, EveryPageCommandThroughTheShim) {
  if (!have_working_ffmpeg()) GTEST_SKIP() << "no LGPL FFmpeg build and no " << REAL_FFMPEG;
  const auto folder = std::filesystem::canonical(session.dir()) / "sounds";
  std::filesystem::create_directories(folder / "many");
  write_file(folder / "a.wav", page_wav(1000));
  auto big = pattern(40 * 1024 * 1024 + 3, 5);
  big.replace(0, 4, "OggS");  // a sound's signature, as the test page expects
  write_file(folder / "big.wav", big);
  write_file(folder / "notes.txt", "x");
  write_file(folder / "many" / "x.wav", page_wav(1));
  write_file(folder / "many" / "y.ovrs", "x");
  FfmpegFolder ffmpeg;
  ffmpeg.install_working();
  const auto port = free_port();
  const auto r =
      session.run({"env", "-C", folder.string(), app_test_exe(), "a.wav", "/nowhere/b.ovrs"},
                  {"OVRA_SHELL_SCENARIO=program", "OVRA_SHELL_FOLDER=" + folder.string(),
                   "OVRASOUND_MCP_PORT=" + std::to_string(port), "OVRASOUND_FFMPEG_DIR=" + ffmpeg.path().string()},
                  90);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "FAIL"), std::vector<std::string>{}) << r.out;
  EXPECT_EQ(lines_starting(r.out, "PASS").size(), 13u) << r.out;
  EXPECT_EQ(
      lines_starting(r.out, "OPENED"),
      (std::vector<std::string>{"OPENED https://" + std::string(WEB_HOST) + "/OvraSound/OvraSound_0.1.4_x64-setup.exe",
                                "OPENED HTTPS://Example.com/give?x=1", "OPENED https://browser-fails.example/"}))
      << r.out;
  EXPECT_EQ(read_file(folder / "Loud.wav").size(), 44u + 20u);
  EXPECT_EQ(read_file(folder / "big.wav").size(), 40u * 1024 * 1024 + 3);
  EXPECT_FALSE(std::filesystem::exists(folder / "Song.wav"));
}

TEST_F(Program, LaterLaunchesHandOverAndSeparateEditorsDoNot) {
  const auto first_dir = std::filesystem::canonical(session.dir()) / "first";
  const auto later_dir = std::filesystem::canonical(session.dir()) / "later";
  std::filesystem::create_directories(first_dir);
  std::filesystem::create_directories(later_dir);
  const auto port = free_port();
  const std::vector<std::string> env = {"OVRASOUND_MCP_PORT=" + std::to_string(port)};
  auto with = [&env](std::vector<std::string> more) {
    more.insert(more.end(), env.begin(), env.end());
    return more;
  };
  const auto out = session.dir() / "first.out";
  const auto err = session.dir() / "first.err";
  Child first({"env", "-C", first_dir.string(), app_test_exe(), "one.wav"},
              session.env(with({"OVRA_SHELL_SCENARIO=queue", "OVRA_SHELL_AFTER_READY=stay"})), out, err);
  ASSERT_TRUE(wait_for_text(out, "PASS hidden")) << read_file(out) << read_file(err);
  EXPECT_NE(read_file(out).find("PASS initial :: [{\"nativePath\":\"" + (first_dir / "one.wav").string() +
                                "\",\"name\":\"one.wav\"}]"),
            std::string::npos)
      << read_file(out);

  // No files: no event, but the window comes back.
  const auto later = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-C", later_dir.string(), app_test_exe()});
    return session.run(args, with({"OVRA_SHELL_SCENARIO=none"}), 30);
  };
  auto r = later({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(wait_for_text(out, "PASS shown", 10)) << read_file(out);

  // Files from the later launch's folder, in order, with one event; HTTP on at
  // the start-up port whatever port the later launch names.
  const auto other_port = free_port();
  r = later({"--mcp-http=" + std::to_string(other_port), "a.wav", "../b.wav"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(wait_for_text(out, "PASS event :: 1 ", 10)) << read_file(out);
  EXPECT_NE(read_file(out).find("PASS event :: 1 [{\"nativePath\":\"" + (later_dir / "a.wav").string() +
                                "\",\"name\":\"a.wav\"},{\"nativePath\":\"" + (later_dir / "../b.wav").string() +
                                "\",\"name\":\"b.wav\"}]"),
            std::string::npos)
      << read_file(out);
  EXPECT_TRUE(answers_initialize(port));
  EXPECT_FALSE(answers_initialize(other_port));

  // --new-window and --mcp start editors of their own; the first sees nothing.
  r = later({"--new-window", "n.wav"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("READY"), std::string::npos) << r.out << r.err;
  {
    // Standard input stays open until the page is up, then closes.
    const auto fifo = session.dir() / "stdin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto mcp_out = session.dir() / "mcp.out";
    const auto mcp_err = session.dir() / "mcp.err";
    Child mcp({"sh", "-c", "exec \"$0\" --mcp m.wav <\"$1\"", app_test_exe(), fifo.string()},
              session.env(with({"OVRA_SHELL_SCENARIO=none", "OVRA_SHELL_AFTER_READY=stay"})), mcp_out, mcp_err);
    const int input = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(input, 0);
    EXPECT_TRUE(wait_for_text(mcp_err, "READY")) << read_file(mcp_err);
    close(input);
    EXPECT_EQ(mcp.wait(), 0) << read_file(mcp_err);
    // Standard output carries MCP only; the page's reports went to standard error.
    EXPECT_EQ(read_file(mcp_out), "");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_starting(read_file(out), "PASS event").size(), 1u) << read_file(out);
}

TEST_F(Program, BusyAgentPortIsReportedAndTheEditorRunsOn) {
  // Another program holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const auto port = ntohs(address.sin_port);
  const auto r = session.run({app_test_exe(), "--agent"},
                             {"OVRA_SHELL_SCENARIO=none", "OVRASOUND_MCP_PORT=" + std::to_string(port)}, 30);
  close(holder);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("READY"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ovrasound: Port " + std::to_string(port) + " is unavailable: "), std::string::npos) << r.err;
}

// The real program: a later --agent turns HTTP on in the running editor.
TEST_F(Program, RealProgramTurnsHttpOnForALaterAgentLaunch) {
  const auto port = free_port();
  const std::vector<std::string> env = {"OVRASOUND_MCP_PORT=" + std::to_string(port)};
  Child first({exe_path()}, session.env(env), session.dir() / "p.out", session.dir() / "p.err");
  const auto sock = session.dir() / "run" / "ovrasound" / "com.ovra.sound.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(sock)) << read_file(session.dir() / "p.err");
  EXPECT_FALSE(answers_initialize(port));
  const auto r = session.run({exe_path(), "--agent", "x.wav"}, env, 20);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  bool on = false;
  for (int i = 0; i < 50 && !on; ++i) {
    on = answers_initialize(port);
    if (!on) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(on) << read_file(session.dir() / "p.err");
}

// Whoever can set the editor's environment must not get the web inspector's
// ports, which serve the page, script included, to any local user.
TEST_F(Program, InspectorVariablesAtStartUpOpenNoPort) {
  static_assert(!DEVELOPER_TOOLS, "a build for debugging keeps the inspector on purpose");
  const auto agent = free_port();
  const auto http_inspector = free_port();
  const auto inspector = free_port();
  const std::vector<std::string> env = {
      "OVRASOUND_MCP_PORT=" + std::to_string(agent),
      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_inspector),
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
  };
  Child editor({exe_path(), "--agent"}, session.env(env), session.dir() / "p.out", session.dir() / "p.err");
  // The endpoint answers once the window and its web view exist.
  bool on = false;
  for (int i = 0; i < 200 && !on; ++i) {
    on = answers_initialize(agent);
    if (!on) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(on) << read_file(session.dir() / "p.err");
  const std::string get_state =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_state","arguments":{}}})";
  EXPECT_EQ(round_trip(agent, post(agent, get_state), std::chrono::seconds(60)).status, 200);
  for (const auto port : {http_inspector, inspector}) {
    Connection probe(port);
    EXPECT_FALSE(probe.connected()) << "something listens on the inspector port " << port;
    EXPECT_EQ(probe.connect_error(), ECONNREFUSED) << port;
  }
}

// Started with a low soft limit, the real program takes all the descriptors
// its hard limit allows.
TEST_F(Program, DescriptorLimitIsRaisedToTheHardLimit) {
  const auto socket = session.dir() / "run" / "ovrasound" / "com.ovra.sound.sock";
  Child editor({"prlimit", "--nofile=256:4096", exe_path()}, session.env(), session.dir() / "p.out",
               session.dir() / "p.err");
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(socket)) << read_file(session.dir() / "p.err");
  const std::string limits = read_file("/proc/" + std::to_string(editor.pid()) + "/limits");
  const auto line = lines_starting(limits, "Max open files");
  ASSERT_EQ(line.size(), 1u) << limits;
  std::istringstream fields(line[0].substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096") << line[0];
  EXPECT_EQ(hard, "4096") << line[0];
}

// A file dragged from another program and dropped on a page that does not
// take the drop itself: the web view would open the file in place of the
// page, and is refused; the shell names the drop's files to the page, each
// by its canonical path. A drag the page starts itself names nothing, even
// when the page says it carries a file.
TEST_F(Program, DroppedFilesAreNamedToThePageWhichStaysInPlace) {
  const auto folder = std::filesystem::canonical(session.dir()) / "my sounds";
  std::filesystem::create_directories(folder);
  write_file(folder / "take 1.wav", page_wav(100));
  write_file(folder / "notes.txt", "x");
  std::filesystem::create_symlink(folder / "take 1.wav", folder / "link.wav");
  const auto out = session.dir() / "drop.out";
  Child editor(
      {app_test_exe()},
      session.env({"OVRA_SHELL_SCENARIO=drop", "OVRA_SHELL_AFTER_READY=stay", "OVRA_SHELL_FOLDER=" + folder.string()}),
      out, session.dir() / "drop.err");
  ASSERT_TRUE(wait_for_text(out, "READY")) << read_file(out) << read_file(session.dir() / "drop.err");
  EXPECT_EQ(drag_files(session, {folder / "take 1.wav", folder / "link.wav", folder / "notes.txt"}, 600, 400),
            "0 DROPPED\n");
  ASSERT_TRUE(wait_for_text(out, "PASS still here :: ovra://localhost/index.html", 20)) << read_file(out);
  const std::string take = R"({"name":"take 1.wav","nativePath":")" + (folder / "take 1.wav").string() + R"("})";
  EXPECT_EQ(
      lines_starting(read_file(out), "PASS dropped"),
      std::vector<std::string>{"PASS dropped :: [" + take + "," + take + R"(,{"name":"notes.txt","nativePath":")" +
                               (folder / "notes.txt").string() + R"("}])"})
      << read_file(out);

  // The page's own drag, from its corner onto itself.
  drag_pointer(session, 100, 50, 600, 400);
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    dropped = lines_starting(read_file(out), "PASS page drop").size() == 2;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dropped) << read_file(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(lines_starting(read_file(out), "PASS dropped").size(), 1u) << read_file(out);
}

// A termination signal is the window's close request: the page decides, and
// when the window goes the socket goes with it.
TEST_F(Program, TerminationSignalsAreTheWindowsCloseRequest) {
  const auto socket = session.dir() / "run" / "ovrasound" / "com.ovra.sound.sock";
  const struct {
    const char* scenario;
    std::vector<int> signals;
    bool ends;
  } cases[] = {
      {"close", {SIGTERM}, true},         {"close", {SIGINT}, true},
      {"close", {SIGHUP}, true},          {"none", {SIGTERM}, true},  // nobody listens yet: the window just closes
      {"keep", {SIGTERM, SIGINT}, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    const auto out = session.dir() / ("sig" + std::to_string(++run) + ".out");
    const auto err = session.dir() / ("sig" + std::to_string(run) + ".err");
    const std::string what = std::string(c.scenario) + " " + strsignal(c.signals.front());
    Child editor({app_test_exe()},
                 session.env({std::string("OVRA_SHELL_SCENARIO=") + c.scenario, "OVRA_SHELL_AFTER_READY=stay"}), out,
                 err);
    ASSERT_TRUE(wait_for_text(out, "READY")) << what << read_file(err);
    ASSERT_TRUE(std::filesystem::exists(socket)) << what;
    std::size_t asked = 0;
    for (const int signal : c.signals) {
      if (std::string(c.scenario) == "none") {
        editor.signal(signal);
        continue;
      }
      ++asked;
      // The shell drops a request that comes before it has seen the page take
      // the one before, and the page may report before the shell sees that:
      // ask again until the page has heard this one.
      const std::string expected =
          std::string(asked == 1 ? "" : "PASS close requested :: kept\n") + "PASS close requested";
      bool heard = false;
      const int attempts = asked == 1 ? 1 : 5;
      for (int attempt = 0; attempt < attempts && !heard; ++attempt) {
        editor.signal(signal);
        heard = wait_for_text(out, expected, asked == 1 ? 10 : 2);
      }
      EXPECT_TRUE(heard) << what << read_file(out);
    }
    if (c.ends) {
      EXPECT_EQ(editor.wait_up_to(15000), 0) << what << read_file(err);
      EXPECT_FALSE(std::filesystem::exists(socket)) << what;
    } else {
      EXPECT_EQ(editor.wait_up_to(1000), -1) << what;
      EXPECT_GE(lines_starting(read_file(out), "PASS close requested").size(), 2u) << read_file(out);
      EXPECT_TRUE(std::filesystem::exists(socket)) << what;
    }
  }
}

}  // namespace
}  // namespace ovra::test
