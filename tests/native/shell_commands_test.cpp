// The shell's decisions that need no window: argument decoding texts, the
// access list, content types and the dialogs' patterns.
#include <gtest/gtest.h>

#include "sealed_text.h"
#include "shell/assets.h"
#include "shell/commands.h"
#include "shell/dialogs.h"
#include "shell/facilities.h"
#include "support.h"

namespace ovra::shell {
namespace {

using test::sealed_text;

// A JSON call named "cmd" with the given body and no headers. The expected error texts below embed
// this name.
CommandCall json_call(const std::string& body) { return CommandCall("cmd", false, body, {}); }

// Every decoding failure has the same prefix naming key and command, then what was found against
// what was expected. An empty body reads as a missing key, and a non-object top level reads as a
// sequence where a map was expected.
TEST(CommandArguments, DecodingFailuresUseTheShellsText) {
  struct Case {
    std::string body;
    // An empty string here means the value decoded.
    std::string error;  // of arg_string(call, "key")
  };
  const std::string prefix = "invalid args `key` for command `cmd`: ";
  const std::vector<Case> cases = {
      {R"({"key":"v"})", ""},
      {"", prefix + "command cmd missing required key key"},
      {R"({"other":1})", prefix + "command cmd missing required key key"},
      {R"({"key":5})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"key":-5})", prefix + "invalid type: integer `-5`, expected a string"},
      {R"({"key":2.5})", prefix + "invalid type: floating point `2.5`, expected a string"},
      {R"({"key":true})", prefix + "invalid type: boolean `true`, expected a string"},
      {R"({"key":null})", prefix + "invalid type: null, expected a string"},
      {R"({"key":[1]})", prefix + "invalid type: sequence, expected a string"},
      {R"({"key":{}})", prefix + "invalid type: map, expected a string"},
      {R"({"key":"a\"b"})", ""},
      {"[1]", prefix + "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    const auto call = json_call(c.body);
    const auto v = arg_string(call, "key");
    EXPECT_EQ(v.ok() ? "" : v.error(), c.error) << c.body;
  }
  // Malformed JSON also fails, though its text is not pinned.
  EXPECT_EQ(arg_string(json_call(R"({"key":"x"})"), "key").value(), "x");
  EXPECT_FALSE(arg_string(json_call("{bad"), "key").ok());
}

TEST(CommandArguments, NumbersAndBooleans) {
  const std::string prefix = "invalid args `id` for command `cmd`: ";
  // The full u64 range decodes. A negative number is an invalid value, while a float (even 1.0)
  // and a numeric string are invalid types.
  EXPECT_EQ(arg_u64(json_call(R"({"id":18446744073709551615})"), "id").value(), 18446744073709551615ull);
  EXPECT_EQ(arg_u64(json_call(R"({"id":-1})"), "id").error(), prefix + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(arg_u64(json_call(R"({"id":1.0})"), "id").error(),
            prefix + "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(arg_u64(json_call(R"({"id":"1"})"), "id").error(), prefix + "invalid type: string \"1\", expected u64");
  EXPECT_TRUE(arg_bool(json_call(R"({"on":true})"), "on").value());
  EXPECT_EQ(arg_bool(json_call(R"({"on":1})"), "on").error(),
            "invalid args `on` for command `cmd`: invalid type: integer `1`, expected a boolean");
  EXPECT_TRUE(arg_value(json_call(R"({"v":null})"), "v").value().is_null());
}

// A raw call carries bytes and not JSON, so argument lookups report the key as missing. Header
// names match in any case, and the first of repeated headers is returned.
TEST(CommandCall, RawBodyAndHeaders) {
  CommandCall raw("write", true, std::string("\0\1", 2), {{"x-ovra-path", "L3Q="}, {"x-ovra-path", "second"}});
  EXPECT_TRUE(raw.is_raw());
  EXPECT_EQ(raw.body().size(), 2u);
  EXPECT_EQ(raw.header("X-Ovra-PATH").value(), "L3Q=");
  EXPECT_FALSE(raw.header("x-ovra-rate"));
  EXPECT_EQ(arg_string(raw, "path").error(),
            "invalid args `path` for command `write`: command write missing required key path");
}

// A Body built on a sealed file exposes the file's own memory through bytes(). Moving body() out
// as a string produces a separate copy and leaves the file's contents as they were.
TEST(CommandCall, SealedBodyIsViewedUntilAHandlerTakesItAsAString) {
  const auto file = sealed_text("shared bytes");
  CommandCall raw("write", true, Body(file), {});
  EXPECT_EQ(raw.bytes().data(), file->data()) << "the shared bytes were copied";
  EXPECT_EQ(raw.bytes().size(), file->size());
  // A handler that wants a string gets a copy of its own.
  std::string taken = std::move(raw.body());
  EXPECT_EQ(taken, "shared bytes");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), file->size()), "shared bytes");
  // A JSON call's arguments may come shared too.
  const CommandCall call("cmd", false, Body(sealed_text(R"({"key":"v"})")), {});
  EXPECT_EQ(arg_string(call, "key").value(), "v");
}

// Lookup is by exact name: a change of case or a trailing space misses.
TEST(CommandRegistry, ExactNamesOnly) {
  CommandRegistry r;
  r.add("take_open_sounds", RunOn::main_thread, [](CommandCall&) { return CommandReply::json(nullptr); });
  EXPECT_NE(r.find("take_open_sounds"), nullptr);
  EXPECT_EQ(r.find("Take_Open_Sounds"), nullptr);
  EXPECT_EQ(r.find("take_open_sounds "), nullptr);
  EXPECT_EQ(not_found_text("x"), "Command x not found");
  EXPECT_EQ(not_allowed_text("shell.dialog.open"), "Command shell.dialog.open not allowed by ACL");
}

// Only the listed event and window facilities are allowed, and each has a command behind it. Other
// facilities, bare prefixes such as "shell." and neighbouring names such as "shell.event.emit" are
// all refused.
TEST(AccessList, OnlyWhatThePageUses) {
  for (const char* open : {"shell.event.listen", "shell.event.unlisten", "shell.window.destroy"}) {
    EXPECT_TRUE(facility_allowed(open)) << open;
    EXPECT_NE(facility_commands().find(open), nullptr) << open;
  }
  for (const char* shut : {"shell.dialog.open",
                           "shell.dialog.save",
                           "shell.dialog.message",
                           "shell.window.set_title",
                           "shell.window.close",
                           "shell.webview.create",
                           "shell.fs.read",
                           "shell.process.exit",
                           "shell.menu",
                           "shell.",
                           "shell.event.",
                           "read_sound_file",
                           "shell.event.emit",
                           "shell.window.title",
                           "shell.window.inner_size",
                           "shell.app.version",
                           "shell.menu.new",
                           "shell.path.join",
                           "shell.tray.new",
                           "shell.image.from_bytes",
                           "shell.webview.size"}) {
    EXPECT_FALSE(facility_allowed(shut)) << shut;
  }
}

// The extension matches in any case (".JS"). A dot in a folder name is not an extension, so
// "/a.dir/noext" falls back to octet-stream.
TEST(PageFiles, ContentTypeFromExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Ab12.js", "text/javascript; charset=utf-8"},
      {"/assets/capture-worklet-x.JS", "text/javascript; charset=utf-8"},
      {"/assets/index-Ab12.css", "text/css; charset=utf-8"},
      {"/icons/ovra-sound.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/a.dir/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
  // Lookup compares only paths, so assets with empty data are enough here.
  const PageAsset items[] = {{"/index.html", "", 0}, {"/a.js", "", 0}};
  const PageAssets assets{items, 2};
  // "/" resolves to "/index.html". Other paths match exactly, with case kept and no ".." resolved.
  EXPECT_EQ(find_asset(assets, "/"), &items[0]);
  EXPECT_EQ(find_asset(assets, "/a.js"), &items[1]);
  EXPECT_EQ(find_asset(assets, "/A.js"), nullptr);
  EXPECT_EQ(find_asset(assets, "/../a.js"), nullptr);
  // Data that is not brotli makes decompression fail with a message naming the asset's path.
  const PageAsset damaged{"/x.js", "not brotli", 5};
  EXPECT_EQ(decompress_asset(damaged).error(), "The page file /x.js is damaged.");
}

// Each letter becomes a bracket of both cases, while digits and "*" are kept as they are.
TEST(FileDialogs, PatternsMatchAnyLetterCase) {
  EXPECT_EQ(extension_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(extension_pattern("m4a"), "*.[mM]4[aA]");
  EXPECT_EQ(extension_pattern("*"), "*");
  // ".ext" is appended only when the file name has no extension, in any case. A dot in a folder
  // name or the leading dot of a hidden file does not count, and an empty ext adds nothing.
  const std::vector<std::tuple<std::string, std::string, std::string>> names = {
      {"/m/Loud", "wav", "/m/Loud.wav"},       {"/m/Loud.mp3", "wav", "/m/Loud.mp3"},
      {"/m/LOUD.WAV", "wav", "/m/LOUD.WAV"},   {"/m.d/Loud", "ovrs", "/m.d/Loud.ovrs"},
      {"/m/.hidden", "wav", "/m/.hidden.wav"}, {"/m/x", "", "/m/x"},
  };
  for (const auto& [path, ext, want] : names) EXPECT_EQ(with_default_extension(path, ext), want) << path;
}

// A save dialog starts in the first folder that is there: the sound's own,
// then the last one used; a file or a folder since removed is passed over.
TEST(FileDialogs, SaveStartsInTheFirstFolderThatIsThere) {
  test::TempDir dir;
  const auto own = (dir.path() / "own").string();
  const auto last = (dir.path() / "last").string();
  const auto gone = (dir.path() / "gone").string();
  const auto file = (dir.path() / "take.wav").string();
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(last);
  test::write_file(file, "x");
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{own, last}, own}, {{gone, last}, last}, {{"", file, own}, own}, {{gone, ""}, ""}, {{}, ""}};
  for (const auto& [candidates, want] : table) EXPECT_EQ(first_folder(candidates), want) << want;
  EXPECT_EQ(save_start_folder(own, last), own);
  EXPECT_EQ(save_start_folder(gone, last), last);
  // With neither, somewhere that is there: the music folder or home.
  EXPECT_TRUE(std::filesystem::is_directory(save_start_folder(gone, gone)));
}

// The multiple-file open dialog has three filters, the first listing 10 extensions, and defaults
// to ovrs. The single-file one defaults to wav and offers "*" as its second filter. A save dialog
// exists only for the exact lowercase formats "wav" and "ovrs".
TEST(FileDialogs, TheEditorsThreeDialogs) {
  const auto many = open_sounds_dialog();
  EXPECT_EQ(many.title, "Open sounds");
  EXPECT_TRUE(many.multiple);
  ASSERT_EQ(many.filters.size(), 3u);
  EXPECT_EQ(many.filters[0].name, "Projects and audio");
  EXPECT_EQ(many.filters[0].extensions.size(), 10u);
  EXPECT_EQ(default_extension(many), "ovrs");
  const auto one = open_sound_dialog();
  EXPECT_EQ(one.title, "Open sound");
  EXPECT_FALSE(one.multiple);
  EXPECT_EQ(default_extension(one), "wav");
  EXPECT_EQ(one.filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(save_sound_dialog("wav", "Take 1.wav")->title, "Export WAV");
  EXPECT_EQ(save_sound_dialog("ovrs", "")->filters[0].name, "Ovra Sound project");
  // Case and spelling matter: "WAV", "Ovrs", "mp3" and the empty string give no dialog.
  for (const char* format : {"WAV", "Ovrs", "mp3", ""}) EXPECT_FALSE(save_sound_dialog(format, "x")) << format;
}

}  // namespace
}  // namespace ovra::shell
