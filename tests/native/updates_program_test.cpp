// Help ▸ Check for Updates and Tip Fenmark a coffee in the editor's test
// build under Xvfb: the check says where checks run, and the donation page
// from a feed served on 127.0.0.1 reaches a stand-in browser through the
// program's own opener, while a bad feed opens nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "shell_xvfb.h"

namespace ovra::test {
namespace {

// The feed: a donation page first, then a feed of another schema.
class FeedServer {
 public:
  FeedServer() {
    server_.Get("/api/updates/", [this](const httplib::Request& request, httplib::Response& response) {
      origins_.push_back(request.get_header_value("Origin"));
      cookies_ += request.get_header_value("Cookie");
      const bool first = requests_++ == 0;
      response.set_header("Access-Control-Allow-Origin", "*");
      response.set_content(first
                               ? R"({"schema_version":1,"donation_url":"https://Donate.example.test/coffee?from=ovra"})"
                               : R"({"schema_version":2,"donation_url":"https://donate.example.test/coffee"})",
                           "application/json");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/updates/"; }
  int requests() const { return requests_; }
  // Read after the program ended.
  const std::vector<std::string>& origins() const { return origins_; }
  const std::string& cookies() const { return cookies_; }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::vector<std::string> origins_;
  std::string cookies_;
};

TEST(UpdatesProgram, CheckSaysWhereChecksRunAndTipOpensTheCheckedAddressOnly) {
  if (!std::filesystem::exists(editor_test_exe())) GTEST_SKIP() << "no editor test build (the page was not built)";
  Xvfb x;
  ShellSession session{x};
  const auto home = session.dir() / "home";
  // The desktop's default browser for https addresses, which only notes what
  // it was given and which signals it was started with blocked.
  const auto opened = session.dir() / "opened.txt";
  const auto blocked = session.dir() / "blocked.txt";
  const auto browser = session.dir() / "stand-in-browser";
  write_file(browser, "#!/usr/bin/python3\nimport sys\nopen('" + opened.string() +
                          "', 'a').writelines(a + '\\n' for a in sys.argv[1:])\nopen('" + blocked.string() +
                          "', 'a').writelines(l for l in open('/proc/self/status') if l.startswith('SigBlk'))\n");
  chmod(browser.c_str(), 0755);
  std::filesystem::create_directories(home / ".local/share/applications");
  std::filesystem::create_directories(home / ".config");
  write_file(home / ".local/share/applications/stand-in-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(home / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n");

  FeedServer feed;
  const auto r = session.run(
      {editor_test_exe()},
      {"OVRA_EDITOR_SCENARIO=updates", "OVRA_EDITOR_FEED=" + feed.url(),
       "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_DATA_HOME=" + (home / ".local/share").string()},
      90);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(reports(r.out, "PROBLEM"), std::vector<std::string>{}) << r.out << r.err;
  EXPECT_EQ(reports(r.out, "UPDATES"),
            std::vector<std::string>{
                "UPDATES Update checks are available in the Windows desktop app. :: Installed: Ovra Sound 0.1.4 (7)"})
      << r.out;
  // Only the donation link asked for the feed, without cache, cookies or redirects.
  const std::string options = R"(FETCH {"cache":"no-store","credentials":"omit","redirect":"error"})";
  EXPECT_EQ(reports(r.out, "FETCH"), (std::vector<std::string>{options, options})) << r.out;
  EXPECT_EQ(feed.requests(), 2);
  EXPECT_EQ(feed.origins(), (std::vector<std::string>{"ovra://localhost", "ovra://localhost"}));
  EXPECT_EQ(feed.cookies(), "");
  // The first feed's page, as the page normalised it; the second feed opened nothing.
  EXPECT_EQ(read_file(opened), "https://donate.example.test/coffee?from=ovra\n");
  // The termination signals the editor holds back from WebKit reach the browser.
  EXPECT_EQ(read_file(blocked), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(reports(r.out, "TIPPED"),
            (std::vector<std::string>{
                "TIPPED ", "TIPPED Could not open the donation page. Check your internet connection and try again."}))
      << r.out;
}

}  // namespace
}  // namespace ovra::test
