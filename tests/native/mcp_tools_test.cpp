/*
 * Tests the tool layer that turns agent tool calls into bridge work: results become text content,
 * Base64 is checked, and the tools that touch files use native file services that each test can
 * swap. The Tools fixture builds a Bridge with a FakePage that reports ready, and its services are
 * either empty or stubs that record writes in `written` instead of touching the disk. Each test
 * calls a tool by name and compares the returned text or error. It then reads the FakePage's
 * recorded calls to see what, if anything, reached the page. Tests that change services call start
 * again, which replaces both bridge and page.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "automation/page_commands.h"
#include "base/base64.h"
#include "base/embedded.h"
#include "fake_page.h"
#include "mcp/http.h"
#include "mcp/tools.h"
#include "sounds/automation_wav.h"
#include "support.h"

namespace ovra::mcp {
namespace {

using namespace std::chrono_literals;
using test::FakePage;
using test::PageCall;

// What the file service would read: the file as it is.
Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  // Binary mode keeps the bytes untranslated; an unopenable path becomes a failed Result naming
  // the path.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  // A default-constructed end iterator reads up to EOF, so an empty file gives an empty vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const std::string& path, std::uintmax_t size) {
  // The temporary stream creates or truncates the file and closes at the end of the statement, so
  // resize_file finds an existing empty file to extend.
  std::ofstream{path};
  std::filesystem::resize_file(path, size);
}

// The last call the stubbed WAV writer received; it stays empty when no save reached the writer.
struct Written {
  std::string path;
  std::vector<std::uint8_t> bytes;
  bool overwrite = false;
};

class Tools : public ::testing::Test {
 protected:
  // Each call replaces bridge and page, dropping the previous pair, so a test can restart with
  // other services mid-test. The page is registered with the bridge before it reports ready.
  void start(automation::NativeFileServices services, std::uint16_t port = 47818) {
    automation::BridgeOptions options;
    options.ready_timeout = 2s;
    options.reply_timeout = 5s;
    options.services = std::move(services);
    bridge = std::make_shared<automation::Bridge>(port, false, options);
    page = std::make_shared<FakePage>(bridge);
    bridge->set_app(page);
    page->report_ready();
  }

  // Reads real files, captures writes into `written`, accepts every save path and answers a fixed
  // FFmpeg probe.
  automation::NativeFileServices working_services() {
    automation::NativeFileServices services;
    services.read_sound_bytes = read_whole;
    services.write_automation_wav = [this](const std::string& path, std::vector<std::uint8_t> bytes, bool overwrite) {
      written = Written{path, bytes, overwrite};
      // The byte count returned here is what save_sound reports as "bytes", for example 52 for the
      // fake page's export.
      return Result<std::uint64_t>(bytes.size());
    };
    // Accepting every path lets save tests reach the export;
    // SaveRefusesAnUnusablePathBeforeTheExport swaps in the real check.
    services.check_automation_wav_path = [](const std::string&, bool) -> Status { return {}; };
    services.probe_ffmpeg = [] {
      return Result<json>(
          json{{"version", "7.1"}, {"path", "/opt/ffmpeg"}, {"licence", "LGPL"}, {"replaceable", true}});
    };
    return services;
  }

  // The text of a successful result, or the message of a failed one prefixed "error: ".
  std::string call(const std::string& name, json arguments) {
    auto result = call_tool(bridge, name, std::move(arguments));
    if (!result) return "error: " + result.error();
    // Tool failures arrive here as failed Results, so a successful result must never carry
    // isError.
    EXPECT_FALSE(result->contains("isError"));
    return (*result)["content"][0]["text"].get<std::string>();
  }

  std::shared_ptr<automation::Bridge> bridge;
  std::shared_ptr<FakePage> page;
  std::optional<Written> written;
  test::TempDir dir;
};

// Null and an empty object both mean plain success. Other objects pass through with keys sorted at
// every depth: {"z":1,"a":{"y":1,"b":2}} becomes {"a":{"b":2,"y":1},"z":1}. Arrays, strings, false
// and 0 are wrapped under "result", so falsy values are not taken as empty.
TEST(ToolResults, SuccessAndErrorForms) {
  const struct {
    json value;
    const char* text;
  } cases[] = {
      {nullptr, R"({"ok":true})"},
      {json::object(), R"({"ok":true})"},
      {{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}, R"({"a":{"b":2,"y":1},"z":1})"},
      {json::array({1, 2}), R"({"result":[1,2]})"},
      {"text", R"({"result":"text"})"},
      {false, R"({"result":false})"},
      {0, R"({"result":0})"},
      {{{"messages", 1}, {"v", 2}}, R"({"messages":1,"v":2})"},
  };
  for (const auto& c : cases) {
    const json result = tool_success(c.value);
    // The expected text is built as json and dumped, so it has the same sorted key order as
    // compact_json.
    EXPECT_EQ(compact_json(result), json({{"content", json::array({{{"text", c.text}, {"type", "text"}}})}}).dump());
  }
  EXPECT_EQ(compact_json(tool_error("No")), R"({"content":[{"text":"No","type":"text"}],"isError":true})");
  EXPECT_EQ(no_wav_error(), "Export returned no WAV");
}

// The pairs cover every padding case: one byte ends in "==", two in "=", three in none. They also
// include zero and high bytes and both '+' and '/'.
TEST(Base64, RoundTripsAndRefusesDamagedText) {
  const struct {
    std::string bytes;
    std::string text;
  } pairs[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
               {"\xfb\xff", "+/8="}};
  for (const auto& p : pairs) {
    const std::vector<std::uint8_t> bytes(p.bytes.begin(), p.bytes.end());
    EXPECT_EQ(base64_encode(bytes), p.text);
    const auto decoded = base64_decode(p.text);
    ASSERT_TRUE(decoded.ok()) << p.text;
    EXPECT_EQ(*decoded, bytes);
  }
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zg=", "Invalid Base64: the length 3 is not a multiple of 4"},
      {"Zm9v Yg==", "Invalid Base64: the length 9 is not a multiple of 4"},
      {"Zm9-", "Invalid Base64: unexpected character at position 3"},
      {"Z===", "Invalid Base64: unexpected character at position 1"},
      {"Zg==Zg==", "Invalid Base64: unexpected character at position 2"},
      {"Zh==", "Invalid Base64: non-zero bits before the padding at position 1"},
      {"Zm9=", "Invalid Base64: non-zero bits before the padding at position 2"},
  };
  // Length is checked first, so "Zm9v Yg==" (9 characters) fails before its space is seen.
  // Positions count from 0 and name the offending character. Padding may only end the last group,
  // so "Z===" fails at 1 and "Zg==Zg==" at 2. In "Zh==", 'h' is 100001 but only its top two bits
  // belong to the single decoded byte; the trailing 0001 is refused, while 'g' (100000) passes.
  for (const auto& b : bad) EXPECT_EQ(base64_decode(b.text).error(), b.error) << b.text;
}

// The guide comes from the embedded text without asking the page. Running the executable with
// --guide prints the same text plus a newline.
TEST_F(Tools, GuideIsTheEmbeddedTextAsPrinted) {
  start({});
  const auto result = call_tool(bridge, "guide", json::object());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)["content"][0]["text"], std::string(embedded::agent_guide));
  const auto printed = test::run_process({test::exe_path(), "--guide"});
  EXPECT_EQ((*result)["content"][0]["text"].get<std::string>() + "\n", printed.out);
  EXPECT_TRUE(page->calls().empty());
}

TEST_F(Tools, UnwiredServicesFailClearly) {
  // With no services wired, each file tool names the missing capability. The file exists and ends
  // in .wav, so the refusal is about the service, not the file.
  start({});
  const std::string wav = (dir / "a.wav").string();
  test::write_file(wav, "RIFF");
  EXPECT_EQ(call("open_sound", {{"path", wav}}), "error: Reading sound files is not available in this build.");
  EXPECT_EQ(call("save_sound", {{"path", wav}}), "error: Writing sound files is not available in this build.");
  EXPECT_EQ(call("ffmpeg_info", json::object()), "error: FFmpeg information is not available in this build.");
}

// The probe's object comes back with sorted keys; a failing probe's message is passed through
// after "error: ".
TEST_F(Tools, FfmpegInfoComesFromTheProbe) {
  start(working_services());
  EXPECT_EQ(call("ffmpeg_info", json::object()),
            R"({"licence":"LGPL","path":"/opt/ffmpeg","replaceable":true,"version":"7.1"})");
  auto services = working_services();
  services.probe_ffmpeg = [] { return Result<json>(fail("FFmpeg is a GPL build")); };
  start(services);
  EXPECT_EQ(call("ffmpeg_info", json::object()), "error: FFmpeg is a GPL build");
}

// Builds inputs that are not regular files: a FIFO, a directory, a bound Unix socket and
// /dev/zero. It also builds a sparse file one byte over MAX_AUTOMATION_AUDIO.
TEST_F(Tools, OpenAndImportReadOnlyRegularFilesWithinTheLimit) {
  start(working_services());
  const auto path = [&](const char* name) { return (dir / name).string(); };
  ASSERT_EQ(::mkfifo(path("pipe.wav").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.wav"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock.wav").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sparse_file(path("big.wav"), MAX_AUTOMATION_AUDIO + 1);
  const struct {
    json arguments;
    std::string error;
  } cases[] = {
      {json::object(), "path is required"},
      {{{"path", 3}}, "path is required"},
      {{{"path", "music/take.wav"}}, "path must be an absolute path (got music/take.wav)"},
      {{{"path", "C:\\music\\take.wav"}}, "path must be an absolute path (got C:\\music\\take.wav)"},
      {{{"path", ""}}, "path must be an absolute path (got )"},
      {{{"path", path("missing.wav")}}, "No such file or directory (os error 2)"},
      {{{"path", path("pipe.wav")}}, "Automation audio inputs must be regular files."},
      {{{"path", path("folder.wav")}}, "Automation audio inputs must be regular files."},
      {{{"path", path("sock.wav")}}, "Automation audio inputs must be regular files."},
      {{{"path", "/dev/zero"}}, "Automation audio inputs must be regular files."},
      {{{"path", path("big.wav")}}, "Automation audio inputs are limited to 64 MiB."},
  };
  // Both tools apply the same checks, and the empty call list below shows that every refusal
  // happened before the page was asked.
  for (const char* tool : {"open_sound", "import_sound"}) {
    for (const auto& c : cases) EXPECT_EQ(call(tool, c.arguments), "error: " + c.error) << tool << " " << c.arguments;
  }
  ::close(sock);
  EXPECT_TRUE(page->calls().empty());

  // The file service's own refusals pass through; a file that grew after it was
  // measured is refused all the same.
  auto services = working_services();
  services.read_sound_bytes = [](const std::string&) {
    return Result<std::vector<std::uint8_t>>(fail("Open an Ovra Sound project or a supported audio file."));
  };
  start(services);
  test::write_file(path("notes.txt"), "x");
  EXPECT_EQ(call("open_sound", {{"path", path("notes.txt")}}),
            "error: Open an Ovra Sound project or a supported audio file.");
  // The stub returns one byte over the limit for a 1-byte file, so the size is checked again on
  // the bytes actually read.
  services.read_sound_bytes = [](const std::string&) {
    return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(MAX_AUTOMATION_AUDIO + 1));
  };
  start(services);
  EXPECT_EQ(call("import_sound", {{"path", path("notes.txt")}}),
            "error: Automation audio inputs are limited to 64 MiB.");
  EXPECT_TRUE(page->calls().empty());
}

// The page receives the file's bytes as Base64 and only its base name. The twelve bytes
// "RIFF....WAVE" become the sixteen characters "UklGRi4uLi5XQVZF", and the reply is the fake
// page's state.
TEST_F(Tools, OpenHandsTheBytesAndNameToThePage) {
  start(working_services());
  const std::string take = (dir / "take.wav").string();
  test::write_file(take, "RIFF....WAVE");
  EXPECT_EQ(
      call("open_sound", {{"path", take}}),
      R"({"active_sound":0,"playing":false,"recording":false,"sounds":[{"dirty":false,"index":0,"name":"Untitled"}]})");
  EXPECT_EQ(call("import_sound", {{"path", take}}).substr(0, 16), R"({"active_sound":)");
  const auto calls = page->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].script,
            R"(window.__ovrasoundAutomation.run(1, "open_sound", {"base64":"UklGRi4uLi5XQVZF","name":"take.wav"}))");
  EXPECT_EQ(calls[1].name, "import_sound");
  EXPECT_EQ(calls[1].arguments, json({{"base64", "UklGRi4uLi5XQVZF"}, {"name", "take.wav"}}));

  // Exactly the limit passes the size test and is read.
  auto services = working_services();
  std::vector<std::string> read;
  services.read_sound_bytes = [&](const std::string& path) {
    read.push_back(path);
    return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'});
  };
  start(services);
  const std::string big = (dir / "big.wav").string();
  // A file of exactly MAX_AUTOMATION_AUDIO is accepted. The stub's four bytes "RIFF" reach the
  // page as "UklGRg==".
  sparse_file(big, MAX_AUTOMATION_AUDIO);
  call("open_sound", {{"path", big}});
  EXPECT_EQ(read, std::vector<std::string>{big});
  EXPECT_EQ(page->calls().back().arguments, json({{"base64", "UklGRg=="}, {"name", "big.wav"}}));
}

TEST_F(Tools, SaveWritesTheExportedWavAsACopy) {
  start(working_services());
  // The doubled slash is kept as given, both in the reply's "saved" and in the path handed to the
  // writer.
  const std::string target = dir.path().string() + "//copy.wav";
  EXPECT_EQ(call("save_sound", {{"path", target}}), R"({"bytes":52,"saved":")" + target + R"(","saved_copy":true})");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->path, target);
  EXPECT_EQ(written->bytes, test::tiny_wav());
  EXPECT_FALSE(written->overwrite);
  // bit_depth is forwarded to the page's export while path and overwrite stay on the native side.
  // Overwrite defaults to false when absent.
  call("save_sound", {{"path", target}, {"bit_depth", 24}, {"overwrite", true}});
  EXPECT_TRUE(written->overwrite);
  const auto calls = page->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].script, R"(window.__ovrasoundAutomation.run(1, "export_sound", {}))");
  EXPECT_EQ(calls[1].script, R"(window.__ovrasoundAutomation.run(2, "export_sound", {"bit_depth":24}))");
}

// Argument errors come before the export. A reply without a string "base64" in an object value
// counts as no WAV, and decode and page errors pass through unchanged. No case reaches the writer.
TEST_F(Tools, SaveFailures) {
  const struct {
    json page_reply;  // null: the page's own export
    json arguments;
    std::string error;
  } cases[] = {
      {nullptr, {{"path", "rel.wav"}}, "path must be an absolute path (got rel.wav)"},
      {nullptr, {{"path", "/a.wav"}, {"overwrite", "yes"}}, "overwrite must be boolean"},
      {{{"ok", true}, {"value", {{"bit_depth", 16}}}}, {{"path", "/a.wav"}}, "Export returned no WAV"},
      {{{"ok", true}, {"value", {{"base64", 5}}}}, {{"path", "/a.wav"}}, "Export returned no WAV"},
      {{{"ok", true}, {"value", "UklGRg=="}}, {{"path", "/a.wav"}}, "Export returned no WAV"},
      {{{"ok", true}, {"value", {{"base64", "UklGRg="}}}},
       {{"path", "/a.wav"}},
       "Invalid Base64: the length 7 is not a multiple of 4"},
      {{{"ok", false}, {"error", "Automation WAV exports are limited to 64 MiB"}},
       {{"path", "/a.wav"}},
       "Automation WAV exports are limited to 64 MiB"},
  };
  for (const auto& c : cases) {
    // A fresh start per case keeps one case's page handler from answering the next.
    start(working_services());
    if (!c.page_reply.is_null()) page->set_handler([reply = c.page_reply](const PageCall&) { return reply; });
    EXPECT_EQ(call("save_sound", c.arguments), "error: " + c.error) << c.arguments;
    EXPECT_FALSE(written);
  }
  auto services = working_services();
  // A writer failure is reported word for word.
  services.write_automation_wav = [](const std::string&, std::vector<std::uint8_t>, bool) {
    return Result<std::uint64_t>(fail("failed to persist temporary file: File exists (os error 17)"));
  };
  start(services);
  EXPECT_EQ(call("save_sound", {{"path", "/tmp/x.wav"}}),
            "error: failed to persist temporary file: File exists (os error 17)");
}

// The page is not asked for a WAV that could not be written where the agent
// wants it: on a long tab the export alone takes seconds under the tool lock.
TEST_F(Tools, SaveRefusesAnUnusablePathBeforeTheExport) {
  auto services = working_services();
  // With the real path check, every bad target below is refused before the page exports anything.
  services.check_automation_wav_path = sounds::check_automation_wav_path;
  start(services);
  const std::string folder = dir.path().string();
  test::write_file(folder + "/file", "x");
  test::write_file(folder + "/old.wav", "old");
  std::filesystem::create_directory(folder + "/folder.wav");
  const std::string exists = "failed to persist temporary file: File exists (os error 17)";
  const struct {
    std::string path;
    bool overwrite;
    std::string error;
  } cases[] = {
      {folder + "/missing/x.wav", false, "No such file or directory (os error 2)"},
      {folder + "/file/x.wav", false, "Not a directory (os error 20)"},
      {folder + "/x.mp3", false, "Ovra Sound saves .wav files."},
      {folder + "/x", false, "Ovra Sound saves .wav files."},
      {folder + "/..", false, "The sound needs a filename."},
      {"/", false, "The sound needs a parent folder."},
      {folder + "/old.wav", false, exists},
      {folder + "/folder.wav", false, exists},
      {folder + "/folder.wav", true, "failed to persist temporary file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("save_sound", {{"path", c.path}, {"overwrite", c.overwrite}}), "error: " + c.error) << c.path;
  }
  EXPECT_TRUE(page->calls().empty());
  EXPECT_FALSE(written);
  // The extension test ignores case, and an existing file is accepted when overwrite is true; only
  // these two saves reach the page.
  EXPECT_EQ(call("save_sound", {{"path", folder + "/ok.WAV"}}).substr(0, 9), R"({"bytes":)");
  EXPECT_EQ(call("save_sound", {{"path", folder + "/old.wav"}, {"overwrite", true}}).substr(0, 9), R"({"bytes":)");
  EXPECT_EQ(page->calls().size(), 2u);
}

// Forwarded tools answer only the page reply's "value"; "messages" and "summary" are dropped. An
// ok:false reply's error passes through.
TEST_F(Tools, ForwardedToolsAnswerThePageValue) {
  start({});
  page->set_handler([](const PageCall&) {
    return json{{"ok", true}, {"value", {{"peak", 0.5}}}, {"messages", {"clipped"}}, {"summary", {{"tabs", 1}}}};
  });
  EXPECT_EQ(call("analyze_sound", json::object()), R"({"peak":0.5})");
  page->set_handler([](const PageCall&) {
    return json{{"ok", false}, {"error", "Finish recording or close the open dialog before automating edits"}};
  });
  EXPECT_EQ(call("effect", {{"action", "reverse"}}),
            "error: Finish recording or close the open dialog before automating edits");
}

TEST_F(Tools, AgentControlTurnsTheEndpointOnAndOff) {
  // A free port, found by binding one and letting it go.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Binding to port 0 lets the system pick a free loopback port, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(probe);

  start({}, port);
  // Attaching HTTP with default options lets agent_control start and stop the endpoint, whose
  // state automation_info reports as http_running.
  attach_http(bridge, {});
  EXPECT_EQ(call("agent_control", {{"enabled", true}}), R"({"http_enabled":true})");
  EXPECT_TRUE(automation::automation_info(*bridge)["http_running"].get<bool>());
  EXPECT_EQ(call("agent_control", {{"enabled", false}}), R"({"http_enabled":false})");
  EXPECT_FALSE(automation::automation_info(*bridge)["http_running"].get<bool>());
  // Both a string and a missing value are refused, so only a JSON boolean switches the endpoint.
  EXPECT_EQ(call("agent_control", {{"enabled", "no"}}), "error: enabled must be boolean");
  EXPECT_EQ(call("agent_control", json::object()), "error: enabled must be boolean");
}

}  // namespace
}  // namespace ovra::mcp
