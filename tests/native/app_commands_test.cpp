// The page's commands as the shell hands them over: where each runs,
// its argument decoding, the validation of the three commands answered by the
// program itself, and the wiring to the file service, FFmpeg and the bridge.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/addresses.h"
#include "app/app.h"
#include "app/build_settings.h"
#include "app/command_surface.h"
#include "base/base64.h"
#include "base/facts.h"
#include "base/utf8.h"
#include "ffmpeg_fixture.h"
#include "sounds/files.h"
#include "support.h"

namespace ovra {
namespace {

using json = nlohmann::json;
using shell::CommandCall;
using shell::CommandReply;
using shell::RunOn;

// What the page would receive: JSON text, or the raw bytes.
std::string reply_text(const CommandReply& reply) {
  // Raw bytes come first; otherwise the reply is either text already serialised as JSON or a JSON
  // value that is dumped here, so tests compare one string whatever the reply's form.
  if (const auto* raw = reply.raw()) return std::string(raw->data(), raw->size());
  if (const auto* text = std::get_if<shell::JsonText>(&reply.value)) return text->text;
  return std::get<json>(reply.value).dump();
}

// Each test gets its own state and registry, so grants, queues and the opener's record never carry
// over from one test to the next.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    // Port 47999 is the one automation_info is expected to report in http_url.
    state->bridge = std::make_shared<automation::Bridge>(47999, false);
    state->files = std::make_shared<sounds::SoundFiles>();
    state->open_requests = std::make_shared<sounds::OpenRequests>();
    // open_update_download builds its installer address on this host.
    state->web_host = "downloads.example.test";
    // Every address is recorded before any failure is returned, so a test can tell that opening
    // was attempted and that its failure was passed through.
    state->open_url = [this](const std::string& url) -> Status {
      opened.push_back(url);
      if (!opener_failure.empty()) return fail(opener_failure);
      return {};
    };
    // The registry is built after the state is filled in, and the handlers are given that same
    // shared state.
    registry = command_dispatch(state);
  }

  // Calls a command with a JSON body as the page sends it.
  Result<std::string> call(const std::string& name, const std::string& body = "{}") {
    // The false flag marks a JSON call with no headers, the form in which the page sends its
    // arguments.
    CommandCall c(name, false, body, {});
    return run(c);
  }
  Result<std::string> call_raw(const std::string& name, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
    // The true flag marks a raw call whose body is the bytes themselves; headers such as
    // X-Ovra-Path carry the other arguments.
    CommandCall c(name, true, std::move(body), std::move(headers));
    return run(c);
  }
  Result<std::string> run(CommandCall& c) {
    // Lookup is by exact name, and an unknown name becomes a failure instead of a null
    // dereference.
    const auto* entry = registry.find(c.name());
    if (entry == nullptr) return fail("unregistered " + c.name());
    // The handler runs on the calling thread whatever its run_on says, so these tests check
    // decoding and validation and not thread hand-over.
    auto reply = entry->handler(c);
    if (!reply) return reply.failure();
    return reply_text(*reply);
  }
  // Success and error are folded into one string, so one EXPECT_EQ checks both the outcome and its
  // text; a successful reply of null gives "(ok) null".
  static std::string error_of(const Result<std::string>& r) { return r.ok() ? "(ok) " + *r : r.error(); }

  // The member initialiser runs before the constructor body, so the state exists when the body
  // fills it.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  shell::CommandRegistry registry;
  std::vector<std::string> opened;
  std::string opener_failure;
};

TEST_F(Commands, EachRunsWhereItBelongsAndNamesMatchExactly) {
  // The dialogs, file reads and writes, resampling and the FFmpeg probe go to the blocking pool,
  // and every other command runs on the main thread.
  const std::vector<std::pair<const char*, RunOn>> table = {
      {"update_platform", RunOn::main_thread},      {"open_update_download", RunOn::main_thread},
      {"open_donation_url", RunOn::main_thread},    {"automation_set_http", RunOn::main_thread},
      {"automation_info", RunOn::main_thread},      {"automation_reply", RunOn::main_thread},
      {"automation_ready", RunOn::main_thread},     {"take_open_sounds", RunOn::main_thread},
      {"read_sound_file", RunOn::blocking_pool},    {"write_sound_file", RunOn::blocking_pool},
      {"pick_sound_file", RunOn::blocking_pool},    {"pick_sound_files", RunOn::blocking_pool},
      {"choose_sound_file", RunOn::blocking_pool},  {"resample_sound", RunOn::blocking_pool},
      {"ffmpeg_info", RunOn::blocking_pool},        {"begin_sound_write", RunOn::blocking_pool},
      {"cancel_sound_write", RunOn::blocking_pool}, {"report_open_failure", RunOn::main_thread},
      {"sample_budget", RunOn::main_thread},
  };
  for (const auto& [name, where] : table) {
    const auto* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->run_on, where) << name;
  }
  // A different case, a trailing space, a prefix or an empty name must each miss.
  for (const char* other : {"Update_platform", "UPDATE_PLATFORM", "update_platform ", "read_sound", ""}) {
    EXPECT_EQ(registry.find(other), nullptr) << other;
  }
  // The page's command names come from the shared facts: each must be served.
  ASSERT_EQ(facts::PAGE_COMMANDS.size(), table.size());
  // Together with the size check above, this ties the shared list of command names to what the
  // registry serves.
  for (const auto name : facts::PAGE_COMMANDS) EXPECT_NE(registry.find(name), nullptr) << name;
}

TEST_F(Commands, UpdatePlatformIgnoresItsArguments) {
  // Even a body that is not JSON is ignored.
  for (const char* body : {"{}", R"({"x":1})", "[1]", "not json"}) {
    EXPECT_EQ(error_of(call("update_platform", body)), "(ok) \"unsupported\"") << body;
  }
}

TEST_F(Commands, UpdateDownloadOpensTheInstallerOfAValidVersion) {
  // A version is three dot-separated decimal parts with no leading zeros except a lone 0; a
  // 30-digit part is accepted, so no part is limited to a machine integer.
  for (const char* good : {"0.1.4", "10.0.0", "0.0.0", "123456789012345678901234567890.1.2"}) {
    opened.clear();
    const auto r = call("open_update_download", json{{"version", good}}.dump());
    ASSERT_TRUE(r.ok()) << good << ": " << r.error();
    EXPECT_EQ(*r, "null");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://downloads.example.test/OvraSound/OvraSound_" + std::string(good) + "_x64-setup.exe");
  }
  opened.clear();
  // Rejected: leading zeros, two or four parts, empty parts, signs, spaces at either end, a
  // trailing dot and a full-width digit.
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1.2.x", "1..3", "+1.2.3", " 1.2.3", "1.2.3 ", "", "1.2.3.",
                          ".1.2", "1.02.3", "1.2.00", "1.2.-3", "１.2.3"}) {
    EXPECT_EQ(error_of(call("open_update_download", json{{"version", bad}}.dump())), "Invalid release version") << bad;
  }
  // No rejected version reaches the opener.
  EXPECT_TRUE(opened.empty());
  // Argument errors name the key and the command, and add the decoder's own wording for a missing
  // key or a wrong type.
  EXPECT_EQ(error_of(call("open_update_download")),
            "invalid args `version` for command `open_update_download`: command open_update_download missing "
            "required key version");
  EXPECT_EQ(error_of(call("open_update_download", R"({"version":1.2})")),
            "invalid args `version` for command `open_update_download`: invalid type: floating point `1.2`, "
            "expected a string");
  // The opener's failure text becomes the command's error unchanged.
  opener_failure = "Operation not supported";
  EXPECT_EQ(error_of(call("open_update_download", R"({"version":"0.1.4"})")), "Operation not supported");
}

TEST_F(Commands, DonationAddressIsCheckedThenOpenedAsReceived) {
  // The path is padded so the whole address is exactly 2048 bytes: that length is accepted, and
  // one byte more is rejected below.
  const std::string long_path = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_path.size(), 2048u);
  // The accepted list covers backslashes, an empty user or password, a default or empty port, IPv6
  // and hexadecimal IPv4 hosts, valid percent escapes and UTF-8; each address is handed over byte
  // for byte.
  const std::vector<std::string> good = {
      "https://example.com/give?amount=5&c=EUR#top",
      "HTTPS://Example.COM/Give",  // handed over unchanged
      "https:example.com",
      "https:\\\\example.com\\x",
      "https://@example.com/",
      "https://:@example.com/",
      "https://example.com:443/",
      "https://example.com:/",
      "https://[2001:db8::1]/",
      "https://192.168.0.1/",
      "https://0x7f.1/",
      "https://ex%41mple.com/",
      "https://b\xc3\xbc"
      "cher.example/",
      "https://example.com/caf\xc3\xa9",
      long_path,
  };
  for (const auto& url : good) {
    opened.clear();
    EXPECT_EQ(error_of(call("open_donation_url", json{{"url", url}}.dump())), "(ok) null") << url;
    ASSERT_EQ(opened.size(), 1u) << url;
    EXPECT_EQ(opened[0], url);
  }
  opened.clear();
  // The rejected list covers a scheme other than https, whitespace and control bytes, a user or
  // password that is not empty, a port above 65535 or with letters, bad or NUL percent escapes,
  // malformed IP literals and a missing host.
  const std::vector<std::string> bad = {
      "http://example.com/",
      "https://exa mple.com/",
      "https://example.com/\tx",
      std::string("https://example.com/\x7f"),
      "https://user@example.com/",
      "https://user:pw@example.com/",
      "https://:pw@example.com/",
      "https://",
      "https:///",
      "https://?x",
      "https://user@",
      "https://example.com:65536/",
      "https://example.com:8a/",
      "https://exa%zzmple.com/",
      "https://exa%00mple.com/",
      "https://ex<ample.com/",
      "https://[::1/",
      "https://[not-an-address]/",
      "https://1.2.3.256/",
      "https://1.2.3.4.5/",
      "https://0x1g.2/",
      "//example.com/",
      "example.com",
      "ht!tps://example.com/",
      "1https://example.com/",
      "",
      long_path + "a",
  };
  for (const auto& url : bad) {
    EXPECT_EQ(error_of(call("open_donation_url", json{{"url", lossy_utf8(url)}}.dump())), "Invalid donation address")
        << url;
  }
  // No rejected address reaches the opener.
  EXPECT_TRUE(opened.empty());
  opener_failure = "No application is registered as handling this file";
  EXPECT_EQ(error_of(call("open_donation_url", R"({"url":"https://example.com/"})")),
            "No application is registered as handling this file");
}

TEST(WebHost, IsABuildSettingWithAHost) {
  const std::string host = WEB_HOST;
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('/'), std::string::npos);
  EXPECT_TRUE(check_donation_url("https://" + host + "/").ok()) << host;
}

TEST_F(Commands, AutomationCommandsReachTheBridge) {
  // A window whose page is this test: scripts are recorded, not run.
  struct Page : automation::AppHandle, automation::PageWindow, std::enable_shared_from_this<Page> {
    std::mutex m;
    std::vector<std::string> scripts;
    std::shared_ptr<automation::PageWindow> main_window() override { return shared_from_this(); }
    Status request_exit(int) override { return {}; }
    Status evaluate_script(std::string script) override {
      std::lock_guard<std::mutex> lock(m);
      scripts.push_back(std::move(script));
      return {};
    }
  };
  auto page = std::make_shared<Page>();
  state->bridge->set_app(page);
  // run_tool waits for the page's answer, so it runs on another thread while this thread plays the
  // page.
  auto tool = std::async(std::launch::async, [this] { return state->bridge->run_tool("effect", json::object()); });
  // The tool's request goes out only after the page reports it is ready.
  EXPECT_EQ(error_of(call("automation_ready")), "(ok) null");
  // This waits up to 200 × 10 ms = 2 s for the first script, so the replies below are sent after
  // the request has gone out.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard<std::mutex> lock(page->m);
    if (!page->scripts.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The id must decode as an unsigned integer, and reply is required.
  EXPECT_EQ(error_of(call("automation_reply", R"({"id":-1,"reply":{}})")),
            "invalid args `id` for command `automation_reply`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(call("automation_reply", R"({"id":1})")),
            "invalid args `reply` for command `automation_reply`: command automation_reply missing required key reply");
  // A reply for an id with no waiting call is accepted and has no effect, so the tool keeps
  // waiting.
  EXPECT_EQ(error_of(call("automation_reply", R"({"id":99,"reply":{"ok":true}})")), "(ok) null");
  // The reply with id 1 completes the pending tool call, whose value is 5.
  EXPECT_EQ(error_of(call("automation_reply", R"({"id":1,"reply":{"ok":true,"value":5}})")), "(ok) null");
  auto out = tool.get();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->value, 5);

  // automation_info ignores its body, even one that is not JSON.
  auto info = call("automation_info", "garbage");
  ASSERT_TRUE(info.ok()) << info.error();
  const auto parsed = json::parse(*info);
  EXPECT_EQ(parsed.at("http_url"), "http://127.0.0.1:47999/mcp");
  EXPECT_EQ(parsed.at("http_running"), false);
  EXPECT_EQ(parsed.at("stdio"), false);
  EXPECT_EQ(error_of(call("automation_set_http", R"({"enabled":"yes"})")),
            "invalid args `enabled` for command `automation_set_http`: invalid type: string \"yes\", expected a "
            "boolean");
  // Turning HTTP off while it is not running still succeeds.
  EXPECT_EQ(error_of(call("automation_set_http", R"({"enabled":false})")), "(ok) null");
}

TEST_F(Commands, OpenQueueIsTakenOnceWithHandlesInRecordOrder) {
  // Relative names are resolved against the folder /w, the absolute path is kept, and the
  // duplicate stays, so the queue keeps every request in the order given.
  sounds::push_open_requests(*state->open_requests, {"a.wav", "/abs/B \"1\".wav", "a.wav"}, "/w");
  EXPECT_EQ(error_of(call("take_open_sounds")),
            "(ok) [{\"nativePath\":\"/w/a.wav\",\"name\":\"a.wav\"},"
            "{\"nativePath\":\"/abs/B \\\"1\\\".wav\",\"name\":\"B \\\"1\\\".wav\"},"
            "{\"nativePath\":\"/w/a.wav\",\"name\":\"a.wav\"}]");
  // The first take empties the queue, so a second take gets an empty list.
  EXPECT_EQ(error_of(call("take_open_sounds")), "(ok) []");
}

// The program's agent reads: a link is judged by the file it leads to, and
// saves check their path on their own.
TEST(AgentFileServices, JudgeTheRealFile) {
  test::TempDir dir;
  const auto services = native_file_services();
  // A WAV's first bytes: its RIFF header and format chunk.
  const std::string take = std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20) + std::string(16, '\1');
  test::write_file(dir / "Take.wav", take);
  std::filesystem::create_symlink("/etc/passwd", dir / "passwd.wav");
  std::filesystem::create_symlink("/proc/self/pagemap", dir / "pagemap.wav");
  std::filesystem::create_symlink("Take.wav", dir / "alias.wav");
  // Links named .wav that lead to a system file and to a kernel file are refused by what they lead
  // to, not accepted by their name.
  for (const char* name : {"passwd.wav", "pagemap.wav"}) {
    const auto read = services.read_sound_bytes((dir / name).string());
    EXPECT_EQ(read.ok() ? "read" : read.error(), "Open an Ovra Sound project or a supported audio file.") << name;
  }
  // A relative link is followed to Take.wav, and its bytes are returned in full.
  const auto alias = services.read_sound_bytes((dir / "alias.wav").string());
  ASSERT_TRUE(alias.ok()) << alias.error();
  EXPECT_EQ(test::text_of(*alias), take);
  // A save into a missing folder reports ENOENT, a new name passes, and an existing file is
  // refused with EEXIST unless overwrite is set.
  EXPECT_EQ(services.check_automation_wav_path((dir / "gone" / "x.wav").string(), false).error(),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(services.check_automation_wav_path((dir / "New.wav").string(), false).ok());
  EXPECT_EQ(services.check_automation_wav_path((dir / "Take.wav").string(), false).error(),
            "failed to persist temporary file: File exists (os error 17)");
  EXPECT_TRUE(services.check_automation_wav_path((dir / "Take.wav").string(), true).ok());
}

TEST_F(Commands, ReadGrantsThePathThatWriteThenReplaces) {
  test::TempDir dir;
  const auto path = (dir / "Take 1.wav").string();
  const std::string wav = test::text_of(test::sine_wav(8000, 1, 16, 440));
  test::write_file(path, wav);
  // The path travels base64-encoded in X-Ovra-Path, so any bytes in it survive the header.
  const auto header = [](const std::string& p) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Ovra-Path", base64_encode({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()})}};
  };
  const std::string newer = test::text_of(test::sine_wav(8000, 1, 32, 220));

  // Not read yet: not writable.
  EXPECT_EQ(error_of(call_raw("write_sound_file", newer, header(path))),
            "Choose the sound with Open or Save As before saving to it.");
  // An agent's read goes through a set of its own.
  ASSERT_TRUE(native_file_services().read_sound_bytes(path).ok());
  EXPECT_EQ(error_of(call_raw("write_sound_file", newer, header(path))),
            "Choose the sound with Open or Save As before saving to it.");

  // The page's own read grants the path, and the write below then replaces the file and replies
  // with its path and name.
  const auto read = call("read_sound_file", json{{"path", path}}.dump());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, wav);
  EXPECT_EQ(error_of(call_raw("write_sound_file", newer, header(path))),
            "(ok) {\"nativePath\":" + json(path).dump() + ",\"name\":\"Take 1.wav\"}");
  EXPECT_EQ(test::read_file(path), newer);

  // The lowercase header with %%% gives "damaged" and not "missing", so the header's name is
  // matched without regard to case.
  const std::vector<std::pair<Result<std::string>, std::string>> failures = {
      {call("read_sound_file"),
       "invalid args `path` for command `read_sound_file`: command read_sound_file missing required key path"},
      {call("read_sound_file", R"({"path":"music/Take.wav"})"), "The sound's path must be absolute."},
      {call("read_sound_file", R"({"path":"/music/Take.aiff"})"),
       "Open an Ovra Sound project or a supported audio file."},
      {call("read_sound_file", json{{"path", (dir / "gone.wav").string()}}.dump()),
       "No such file or directory (os error 2)"},
      {call_raw("write_sound_file", newer, {}), "The sound's path is missing."},
      {call_raw("write_sound_file", newer, {{"x-ovra-path", "%%%"}}), "The sound's path is damaged."},
      {call("write_sound_file", "{}"), "The sound's path is missing."},
      {[&] {
         // A JSON call that carries a valid path header has no sound bytes, which gives "missing";
         // an empty raw body gives "damaged" instead.
         CommandCall c("write_sound_file", false, std::string("{}"), header(path));
         return run(c);
       }(),
       "The sound to save is missing."},
      {call_raw("write_sound_file", "", header(path)), "The sound to save is damaged."},
  };
  for (const auto& [result, text] : failures) EXPECT_EQ(error_of(result), text);
  // None of the failing writes changed the file.
  EXPECT_EQ(test::read_file(path), newer);
}

TEST_F(Commands, DialogCommandsCheckFirstAndNeedTheWindow) {
  // Formats are matched case-sensitively, so WAV and Ovrs are rejected, and they are checked
  // before any window is needed.
  for (const char* format : {"mp3", "WAV", "Ovrs", ""}) {
    EXPECT_EQ(error_of(call("choose_sound_file", json{{"suggestedName", "a.wav"}, {"format", format}}.dump())),
              "Choose Ovra Sound project or WAV.")
        << format;
  }
  EXPECT_EQ(error_of(call("choose_sound_file", R"({"format":"wav"})")),
            "invalid args `suggestedName` for command `choose_sound_file`: command choose_sound_file missing required "
            "key suggestedName");
  EXPECT_EQ(error_of(call("choose_sound_file", R"({"suggestedName":"a","format":7})")),
            "invalid args `format` for command `choose_sound_file`: invalid type: integer `7`, expected a string");
  // Without a window (as here) nothing can be shown.
  EXPECT_EQ(error_of(call("choose_sound_file", R"({"suggestedName":"a.wav","format":"wav"})")), "The window is gone.");
  EXPECT_EQ(error_of(call("pick_sound_file")), "The window is gone.");
  EXPECT_EQ(error_of(call("pick_sound_files")), "The window is gone.");
  // Failed dialogs grant no path.
  EXPECT_EQ(state->files ? sounds::granted_count(*state->files) : 0u, 0u);
}

TEST(SuggestedFileName, LastNameWithEitherSeparator) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"C:\\Music\\Take 1.wav", "Take 1.wav"},
      {"a/b.ovrs", "b.ovrs"},
      {"Song.ovrs", "Song.ovrs"},
      {"Untitled.wav", "Untitled.wav"},
      {"", ""},
      {"..", ""},
      {"a/..", ""},
      {"/", ""},
      {"C:\\", ""},
      {"C:", ""},
      {"dir/name/", "name"},
      {"Loud", "Loud"},
      {"bad\xff.wav", "bad\xef\xbf\xbd.wav"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(suggested_file_name(in), out) << in;
}

// The proposal beside the sound's own file names the folder the save dialog starts in.
TEST(SuggestedFileName, FolderOnlyOfAnAbsolutePath) {
  // Only an absolute / path gives a folder, "/Take.ovrs" gives "/", and relative or Windows-style
  // paths give "".
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/home/me/Music/Take 1.wav", "/home/me/Music"},
      {"/Take.ovrs", "/"},
      {"Take.ovrs", ""},
      {"a/b.ovrs", ""},
      {"C:\\Music\\Take.wav", ""},
      {"", ""},
      {"/m\xff/a.wav", "/m\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(suggested_folder(in), out) << in;
}

// A file's name reaches the terminal as text, never as its control sequences.
TEST(TerminalLine, ControlCharactersAreWrittenOut) {
  // C0 controls, DEL and C1 controls are written as \x and their code point, so the two bytes C2
  // 9B become \x9b; printable UTF-8, including a no-break space, is kept.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Could not open the file: a.wav: No such file or directory (os error 2)",
       "Could not open the file: a.wav: No such file or directory (os error 2)"},
      {"x\x1b]0;owned\x07.wav", "x\\x1b]0;owned\\x07.wav"},
      {"two\nlines\r.wav", "two\\x0alines\\x0d.wav"},
      {"csi\xc2\x9b"
       "2J.wav",
       "csi\\x9b"
       "2J.wav"},
      {"del\x7f.wav", "del\\x7f.wav"},
      {"caf\xc3\xa9 \xc2\xa0.wav", "caf\xc3\xa9 \xc2\xa0.wav"},
      {"bad\xff.wav", "bad\xef\xbf\xbd.wav"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(terminal_line(in), out) << in;
}

TEST_F(Commands, ResampleAndFfmpegInfoUseTheRealProbe) {
  test::FfmpegFolder folder;
  const std::string wav = test::text_of(test::sine_wav(8000, 2, 800, 440));
  const auto rate = [](const char* r) { return std::vector<std::pair<std::string, std::string>>{{"X-Ovra-Rate", r}}; };
  // A missing rate or a rate of 7999 is refused before the body is looked at.
  EXPECT_EQ(error_of(call_raw("resample_sound", wav, {})), "Invalid sample rate");
  EXPECT_EQ(error_of(call_raw("resample_sound", wav, rate("7999"))), "Invalid sample rate");
  // With a valid rate, a body that is not a WAV is refused, and the JSON form reports that the WAV
  // input is missing.
  EXPECT_EQ(error_of(call_raw("resample_sound", "not a wav", rate("16000"))), "The sound to save is damaged.");
  {
    CommandCall c("resample_sound", false, std::string("{}"), rate("16000"));
    EXPECT_EQ(error_of(run(c)), "WAV input missing");
  }
  // No FFmpeg in the folder: both fail with the probe's text.
  const auto missing = call("ffmpeg_info");
  ASSERT_FALSE(missing.ok());
  // With no FFmpeg, resampling, ffmpeg_info and the probe all fail with the same text.
  EXPECT_EQ(error_of(call_raw("resample_sound", wav, rate("16000"))), missing.error());
  const auto probe = native_file_services().probe_ffmpeg();
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error(), missing.error());

  // The rest needs a usable FFmpeg, so the test is skipped when there is none.
  if (!test::have_working_ffmpeg()) GTEST_SKIP() << "no LGPL FFmpeg build and no " << test::REAL_FFMPEG;
  folder.install_working();
  const auto info = call("ffmpeg_info");
  ASSERT_TRUE(info.ok()) << info.error();
  const auto parsed = json::parse(*info);
  EXPECT_EQ(parsed.at("version").get<std::string>().rfind("ffmpeg version ", 0), 0u) << parsed.at("version");
  EXPECT_EQ(parsed.at("replaceable"), true);
  // ffmpeg_info returns the probe's JSON unchanged.
  EXPECT_EQ(*info, native_file_services().probe_ffmpeg()->dump());

  // The leading plus sign in the rate is accepted, and the output is a float WAV at 16000 Hz that
  // keeps both channels.
  const auto out = call_raw("resample_sound", wav, rate("+16000"));
  ASSERT_TRUE(out.ok()) << out.error();
  const auto decoded = test::parse_float_wav(test::bytes_of(*out));
  EXPECT_EQ(decoded.rate, 16000u);
  EXPECT_EQ(decoded.channels, 2u);
}

TEST(Configuration, NeedsAnEmbeddedIndexPage) {
  // Empty assets fail, and the error names the missing index.html.
  const auto none = build_configuration({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "the embedded page has no index.html");
}

}  // namespace
}  // namespace ovra
