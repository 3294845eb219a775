// One editor per user: the launch message, the per-user folder, the socket's
// checks, and later launches of the real program.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>

#include "shell/single_instance.h"
#include "shell_xvfb.h"

namespace ovra::shell {
namespace {

using test::TempDir;

// Points XDG_RUNTIME_DIR at a fresh temporary folder for each test, so the per-user folder and
// socket land there. socket_path is the "ovrasound/<id>.sock" location the tests expect for the id
// "test.app".
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
  TempDir dir;
  std::string socket_path() const { return (dir.path() / "ovrasound" / "test.app.sock").string(); }

  // Delivers what the server queued for the main thread.
  static void drain(int ms = 300) {
    // GLib's monotonic clock counts microseconds, hence ms * 1000.
    const auto end = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < end) {
      // Runs every ready main-context source without blocking, then sleeps 5 ms. Launches reach
      // the callback only through this, so got changes only during drain.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(5000);
    }
  }

  // Sends raw bytes as a client would; true when the server confirmed.
  bool send_raw(const std::string& bytes) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path within the fixed size of sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return false;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The half-close marks the end of the message. The server writes one byte only for a message
    // it accepted, so a close with no byte makes read return 0 and the result false.
    shutdown(fd, SHUT_WR);
    char ack = 0;
    const bool answered = read(fd, &ack, 1) == 1;
    close(fd);
    return answered;
  }
};

TEST(LaunchMessage, RoundTripsAnyBytesAndRefusesAnythingElse) {
  // The arguments include a space, UTF-8, an invalid 0xff byte and an empty string, and cwd holds
  // an invalid byte. All must come back byte for byte.
  const LaunchMessage m{{"/usr/bin/ovrasound", "a b.wav", "caf\xc3\xa9.wav", "bad\xff.wav", ""}, "/home/u/m\xfcsic"};
  const auto back = decode_launch(encode_launch(m));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->cwd, m.cwd);
  // Refused: non-objects, an empty args list, missing or wrongly typed fields, an args entry
  // decode_launch cannot take ("!!"), and text after the object.
  for (const char* bad :
       {"", "null", "[]", "{}", R"({"args":[],"cwd":""})", R"({"args":["a"]})", R"({"args":[1],"cwd":""})",
        R"({"args":["!!"],"cwd":""})", R"({"args":["YQ=="],"cwd":5})", "{\"args\":[\"YQ==\"],\"cwd\":\"\"} trailing"}) {
    EXPECT_FALSE(decode_launch(bad).ok()) << bad;
  }
}

// The folder is created with mode 0700. A later call tightens loosened permissions back to 0700,
// and a symbolic link in its place makes the call fail.
TEST_F(RuntimeDir, FolderIsCreatedPrivateAndTightened) {
  auto folder = instance_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  struct stat st {};
  ASSERT_EQ(stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(folder->c_str(), 0755);
  ASSERT_TRUE(instance_folder().ok());
  stat(folder->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A symbolic link in its place is not our folder.
  std::filesystem::remove(*folder);
  std::filesystem::create_directory_symlink("/tmp", *folder);
  EXPECT_FALSE(instance_folder().ok());
}

TEST_F(RuntimeDir, LaterLaunchIsHandedOverAndBadClientsAreIgnored) {
  // The first claim for an id gets the server. A later claim for the same id hands its launch over
  // and returns forwarded, with no server.
  auto first = claim_instance("test.app", {"ovrasound"});
  ASSERT_TRUE(first.server) << first.error;
  std::vector<LaunchMessage> got;
  first.server->start([&got](std::vector<std::string> args, std::string cwd) { got.push_back({args, cwd}); });

  // Malformed, oversized and truncated messages get no answer and change nothing.
  EXPECT_FALSE(send_raw("not json"));
  EXPECT_FALSE(send_raw(R"({"args":[],"cwd":""})"));
  // A message longer than MAX_LAUNCH_MESSAGE is dropped without an answer.
  EXPECT_FALSE(send_raw(std::string(MAX_LAUNCH_MESSAGE + 10, ' ')));
  const std::string good = encode_launch({{"ovrasound", "x.wav"}, "/w"});
  // Half of a valid message followed by end of input also gets no answer.
  EXPECT_FALSE(send_raw(good.substr(0, good.size() / 2)));

  auto second = claim_instance("test.app", {"ovrasound", "song.wav"});
  EXPECT_TRUE(second.forwarded);
  EXPECT_EQ(second.error, "");
  EXPECT_FALSE(second.server);
  drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"ovrasound", "song.wav"}));
  // The handed-over cwd is the later launcher's own working directory.
  EXPECT_EQ(got[0].cwd, std::filesystem::current_path().string());

  first.server->remove_socket();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// Clients that connect and say nothing, or say it slowly, hold up no later
// launch; beyond the limit the oldest of them go.
TEST_F(RuntimeDir, SilentAndSlowClientsHoldUpNoLaterLaunch) {
  auto first = claim_instance("test.app", {"ovrasound"});
  ASSERT_TRUE(first.server) << first.error;
  std::vector<LaunchMessage> got;
  first.server->start([&got](std::vector<std::string> args, std::string cwd) { got.push_back({args, cwd}); });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
  const auto connected = [&addr] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> silent;
  // Opens 20 more non-blocking connections than MAX_LAUNCH_CLIENTS, pausing after every eighth so
  // the listen backlog drains. More than the limit must connect, which forces the server to drop
  // some.
  for (std::size_t i = 0; i < MAX_LAUNCH_CLIENTS + 20; ++i) {
    if (const int fd = connected(); fd >= 0) silent.push_back(fd);
    if (i % 8 == 7) g_usleep(2000);  // room in the backlog
  }
  EXPECT_GT(silent.size(), MAX_LAUNCH_CLIENTS);
  const std::string slow_message = encode_launch({{"ovrasound", "slow.wav"}, "/s"});
  const int slow = connected();
  ASSERT_GE(slow, 0);
  // Sends only the first 10 bytes, so this client stays in the middle of its message.
  ASSERT_EQ(send(slow, slow_message.data(), 10, MSG_NOSIGNAL), 10);

  const auto start = g_get_monotonic_time();
  auto later = claim_instance("test.app", {"ovrasound", "song.wav"}, 1000);
  EXPECT_TRUE(later.forwarded);
  EXPECT_EQ(later.error, "");
  // The clock is in microseconds, so the later launch must be handed over in under half a second
  // despite the silent and slow clients.
  EXPECT_LT(g_get_monotonic_time() - start, 500 * 1000);

  // The slow one finishes within its time and is heard too.
  const std::string rest = slow_message.substr(10);
  ASSERT_EQ(send(slow, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  shutdown(slow, SHUT_WR);
  pollfd answer{slow, POLLIN, 0};
  // The server's one-byte answer makes the socket readable within a second.
  EXPECT_EQ(poll(&answer, 1, 1000), 1);
  drain();
  // The later launch, which arrived whole first, is delivered before the slow one that finished
  // afterwards.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"ovrasound", "song.wav"}));
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"ovrasound", "slow.wav"}));
  // The oldest silent ones were let go when the newer ones came.
  char byte = 0;
  // A read returning 0 means the server closed this oldest silent connection.
  EXPECT_EQ(read(silent.front(), &byte, 1), 0);
  close(slow);
  for (int fd : silent) close(fd);
}

// A socket file with no listener behind it: the claim does not forward to it, and takes the socket
// over as the server.
TEST_F(RuntimeDir, StaleSocketIsTakenOver) {
  ASSERT_TRUE(instance_folder().ok());
  // A socket file nobody listens on, as a killed instance leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
  // Binding creates the socket file, and closing without listen leaves the file behind with nobody
  // on it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  auto claim = claim_instance("test.app", {"ovrasound"});
  EXPECT_FALSE(claim.forwarded);
  EXPECT_TRUE(claim.server) << claim.error;
}

// The real programs: a later launch from another folder, --new-window, and a
// killed first instance.
class LaterLaunch : public ::testing::Test {
 protected:
  // Members are built in declaration order, and session is built from x, so x must stay declared
  // first.
  test::Xvfb x;
  test::ShellSession session{x};
};

// The first test program runs in single-instance mode and stays after READY. A run from another
// folder with a.wav must hand over, print "EXIT 0" and exit 0, and the first logs a LAUNCH line
// with that argument and that folder as cwd. After a SIGKILL the socket file remains, and a new
// single-instance run must still reach READY.
TEST_F(LaterLaunch, HandsOverExitsZeroAndSurvivesAKilledInstance) {
  const auto out = session.dir() / "first.out";
  const std::vector<std::string> stay = {"OVRA_SHELL_SCENARIO=none", "OVRA_SHELL_AFTER_READY=stay",
                                         "OVRA_SHELL_SINGLE=1"};
  auto first = std::make_unique<test::Child>(std::vector<std::string>{test::shell_test_exe()}, session.env(stay), out,
                                             session.dir() / "first.err");
  ASSERT_TRUE(test::wait_for_text(out, "READY")) << test::read_file(session.dir() / "first.err");

  const auto elsewhere = session.dir() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // env -C starts the program with elsewhere as its working directory.
  const auto second = session.run({"env", "-C", elsewhere.string(), test::shell_test_exe(), "a.wav"}, stay, 20);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "EXIT 0\n");
  ASSERT_TRUE(test::wait_for_text(out, "LAUNCH ", 10));
  const std::string launch = test::read_file(out);
  EXPECT_NE(launch.find("\"a.wav\"]"), std::string::npos) << launch;
  EXPECT_NE(launch.find("\"cwd\":\"" + elsewhere.string() + "\""), std::string::npos) << launch;

  // Without the single-instance option the test program runs on its own.
  const auto separate = session.run({test::shell_test_exe()}, {"OVRA_SHELL_SCENARIO=none"}, 30);
  EXPECT_NE(separate.out.find("READY"), std::string::npos) << separate.err;

  // SIGKILL gives the process no chance to remove its socket, which the next check relies on.
  first->signal(SIGKILL);
  first->wait();
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(session.dir() / "run" / "ovrasound" / "com.ovra.sound.sock"));
  const auto next = session.run({test::shell_test_exe()}, {"OVRA_SHELL_SCENARIO=none", "OVRA_SHELL_SINGLE=1"}, 30);
  EXPECT_NE(next.out.find("READY"), std::string::npos) << next.out << next.err;
  EXPECT_EQ(next.exit_code, 0);
}

TEST_F(LaterLaunch, NewWindowStartsItsOwnEditor) {
  const auto out = session.dir() / "first.out";
  test::Child first({test::exe_path()}, session.env(), out, session.dir() / "first.err");
  const auto sock = session.dir() / "run" / "ovrasound" / "com.ovra.sound.sock";
  // Waits up to 10 s (200 × 50 ms) for the real program to create its socket.
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(sock));
  // A plain later launch hands over and ends at once.
  const auto later = session.run({test::exe_path(), "x.wav"}, {}, 20);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  // --new-window does not: it is still running after a while.
  test::Child own({test::exe_path(), "--new-window"}, session.env(), session.dir() / "own.out",
                  session.dir() / "own.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // With WNOHANG, waitpid returns 0 while the child is still running, so the --new-window editor
  // must still be alive after 1.5 s.
  EXPECT_EQ(waitpid(own.pid(), nullptr, WNOHANG), 0) << test::read_file(session.dir() / "own.err");
}

}  // namespace
}  // namespace ovra::shell
