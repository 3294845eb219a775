/*
 * Tests the bookkeeping of granted sound files and queued open requests. Remembered paths compare
 * by components with case kept, and grants made from many threads all survive. Opened names are
 * joined to a base folder without resolving and taken from the queue in order. Handles serialize
 * to JSON, with a name taken from the last component.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sounds/files.h"

namespace ovra::sounds {
namespace {

TEST(SoundFiles, EntriesCompareByComponentsWithCaseKept) {
  SoundFiles files;
  ASSERT_TRUE(remember_path(files, "/music/a/Song.wav"));
  ASSERT_TRUE(remember_path(files, "/music//a/./Song.wav"));  // the same entry
  EXPECT_EQ(granted_count(files), 1u);

  // Repeated slashes, . parts and a trailing slash are ignored. A .. is not resolved, case counts,
  // and relative paths, parent folders and longer names are distinct.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/music/a/Song.wav", true},      {"/music//a///Song.wav", true},
      {"/music/./a/Song.wav/", true},   {"/music/a/song.wav", false},
      {"/Music/a/Song.wav", false},     {"/music/b/../a/Song.wav", false},
      {"music/a/Song.wav", false},      {"/music/a", false},
      {"/music/a/Song.wav.tmp", false},
  };
  for (const auto& [path, expected] : cases) {
    const auto granted = is_granted(files, path);
    ASSERT_TRUE(granted.ok()) << path;
    EXPECT_EQ(*granted, expected) << path;
  }
}

TEST(SoundFiles, ConcurrentGrantsAreAllKept) {
  SoundFiles files;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread grants 250 names twice (i % 250), offset by t * 1000 so no two threads share
    // one: 8 × 250 entries, none lost and none doubled.
    threads.emplace_back([&files, t] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(remember_path(files, "/s/" + std::to_string(i % 250 + t * 1000)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted_count(files), 8u * 250u);
}

TEST(OpenRequests, JoinsArgumentsToTheBaseFolder) {
  struct Case {
    std::string base, file, queued;
  };
  // An absolute file ignores the base, a base's trailing slash is not doubled, an empty base
  // leaves the name as given, and an empty name still gets the separator.
  const std::vector<Case> cases = {
      {"/work", "x.wav", "/work/x.wav"},
      {"/work", "/y.wav", "/y.wav"},
      {"/work/", "x.wav", "/work/x.wav"},
      {"/", "x.wav", "/x.wav"},
      {"", "x.wav", "x.wav"},
      {"/work", "sub/../z.wav", "/work/sub/../z.wav"},  // nothing is resolved
      {"/work", "Take 1.WAV", "/work/Take 1.WAV"},
      {"/work", "", "/work/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_open_path(c.base, c.file), c.queued) << c.base << " + " << c.file;
}

TEST(OpenRequests, KeepsOrderAndDuplicatesAndEmptiesOnTake) {
  OpenRequests queue;
  push_open_requests(queue, {"a.wav", "a.wav", "/b.ovrs"}, "/first");
  push_open_requests(queue, {"c.mp3"}, "/later");
  // Both pushes queue in call order with duplicates kept, each name is the joined path's last
  // component, and taking empties the queue.
  EXPECT_EQ(take_open_sounds(queue),
            R"([{"nativePath":"/first/a.wav","name":"a.wav"},{"nativePath":"/first/a.wav","name":"a.wav"},)"
            R"({"nativePath":"/b.ovrs","name":"b.ovrs"},{"nativePath":"/later/c.mp3","name":"c.mp3"}])");
  EXPECT_EQ(take_open_sounds(queue), "[]");
}

TEST(SoundHandle, JsonFormsOfHandles) {
  struct Case {
    std::string path, json;
  };
  // The name is the text after the last slash, empty for a trailing slash, .. or the root. Bytes
  // that are not valid UTF-8 each become a replacement character, and quotes, backslashes and
  // newlines are escaped.
  const std::vector<Case> cases = {
      {"/music/Take 1.wav", R"({"nativePath":"/music/Take 1.wav","name":"Take 1.wav"})"},
      {"/music/..", R"({"nativePath":"/music/..","name":""})"},
      {"/", R"({"nativePath":"/","name":""})"},
      {"/music/", R"({"nativePath":"/music/","name":""})"},
      {"relative.wav", R"({"nativePath":"relative.wav","name":"relative.wav"})"},
      {"/m/\xff\xfe.wav",
       "{\"nativePath\":\"/m/\xEF\xBF\xBD\xEF\xBF\xBD.wav\",\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD.wav\"}"},
      {"/m/q\"b\\s\n.wav", R"({"nativePath":"/m/q\"b\\s\n.wav","name":"q\"b\\s\n.wav"})"},
      {"/m/Ünïcode.ovrs", R"({"nativePath":"/m/Ünïcode.ovrs","name":"Ünïcode.ovrs"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(sound_handle_json(sound_handle_from_path(c.path)), c.json) << c.path;

  EXPECT_EQ(optional_sound_handle_json(std::nullopt), "null");
  EXPECT_EQ(optional_sound_handle_json(SoundHandle{"/a.wav", "a.wav"}), R"({"nativePath":"/a.wav","name":"a.wav"})");
  EXPECT_EQ(sound_handle_list_json({}), "[]");
  EXPECT_EQ(sound_handle_list_json({{"/a", "a"}, {"/b", "b"}}),
            R"([{"nativePath":"/a","name":"a"},{"nativePath":"/b","name":"b"}])");
}

}  // namespace
}  // namespace ovra::sounds
