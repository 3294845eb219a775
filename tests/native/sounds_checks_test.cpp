/*
 * Tests the checks made before a sound is opened or saved. They cover the lowercase extension of a
 * path, resolving a save path's folder while keeping its last name, the RIFF/WAVE check on bytes
 * to save, and project validation. Projects are built by project(): magic, a four-byte
 * little-endian header length, the JSON header, zero padding to a multiple of four, then sample
 * bytes. Every refused project must give the one DAMAGED text, which a randomized mutation test
 * also enforces.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "sounds/checks.h"
#include "support.h"

namespace ovra::sounds {
namespace {

namespace fs = std::filesystem;
using Buffer = std::vector<std::uint8_t>;

const std::string DAMAGED = "The Ovra Sound project is damaged or uses an unsupported version.";
const std::string NEW_DOCUMENT =
    R"({"layers":[{"name":"Audio","enabled":true,"sampleRate":44100,"channelCount":2,"frames":0}],)"
    R"("activeIndex":0,"bitDepth":16})";

// Magic, header length, header, zero pad to 4 bytes, then `samples` bytes.
Buffer project(const std::string& header, std::size_t samples = 0) {
  Buffer out(PROJECT_MAGIC.begin(), PROJECT_MAGIC.end());
  const auto n = static_cast<std::uint32_t>(header.size());
  // Little-endian: byte i holds bits 8i to 8i+7, so a length of 121 is written as 0x79, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  // Rounds up to a multiple of four before adding samples: 8 bytes of magic, 4 of length and a
  // 121-byte header end at 133, padded to 136.
  out.resize((out.size() + 3) / 4 * 4 + samples, 0);
  return out;
}

// frames and channels are spliced in as raw JSON text, so callers can pass fractions, strings or
// out-of-range numbers.
std::string layer(const std::string& frames, const std::string& channels = "1") {
  return R"({"name":"L","enabled":true,"sampleRate":8000,"channelCount":)" + channels + R"(,"frames":)" + frames + "}";
}

std::string header_with(const std::string& layers) {
  return R"({"layers":[)" + layers + R"(],"activeIndex":0,"bitDepth":16})";
}

// Expected: the text after the last dot of the last name, lowercased in ASCII only, with non-ASCII
// bytes kept. A leading-only dot, a trailing dot, . or .., a trailing slash, a dot only in a
// folder, or a byte that is not valid UTF-8 all give empty.
TEST(FileExtension, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/Song.WAV", "wav"},
      {"/a/archive.tar.Ovrs", "ovrs"},
      {"/a/.wav", ""},
      {"/a/noext", ""},
      {"/a/..", ""},
      {"/a/.", ""},
      {"/a/x.", ""},
      {"/", ""},
      {"", ""},
      {"Take.Mp3", "mp3"},
      {"/a.b/noext", ""},
      {"/a/x.\xff", ""},
      {"/a/x.\xC3\x89WAV", "\xC3\x89wav"},
      {"/a/Song.wav/", ""},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(file_extension(path), extension) << path;
}

class SavePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is canonical because the link case expects its folder resolved, so expected paths must
    // be written in resolved form too.
    root = fs::canonical(dir.path()).string();
    fs::create_directory(dir / "sub dir");
    fs::create_directory(dir / "\xff\xfe");
    test::write_file(dir / "file.wav", "x");
    fs::create_directory_symlink("sub dir", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
  }
  test::TempDir dir;
  std::string root;
};

TEST_F(SavePathTest, Table) {
  const std::string long_name(255, 'n');
  struct Case {
    std::string path, result;
    bool ok;
  };
  // Refusals come in order: not absolute, no parent folder, then the folder's resolution failing
  // with the OS error text (a NUL byte gives os error 22), then no filename. Links, repeated
  // slashes, . and .. in the folder are resolved, while the last name is kept, so an existing file
  // or a dangling link is accepted as a target.
  const std::vector<Case> cases = {
      {"relative/a.wav", "The sound's path must be absolute.", false},
      {"", "The sound's path must be absolute.", false},
      {"./a.wav", "The sound's path must be absolute.", false},
      {"/", "The sound needs a parent folder.", false},
      {"//", "The sound needs a parent folder.", false},
      {root + "/missing/a.wav", "No such file or directory (os error 2)", false},
      {root + "/file.wav/a.wav", "Not a directory (os error 20)", false},
      {root + "/dangling/a.wav", "No such file or directory (os error 2)", false},
      {root + "/loop1/a.wav", "Too many levels of symbolic links (os error 40)", false},
      {root + std::string("/sub dir\0x/a.wav", 16), "Invalid argument (os error 22)", false},
      {root + "/sub dir/..", "The sound needs a filename.", false},
      {root + "/sub dir/.", "The sound needs a filename.", false},
      {root + "/sub dir/", "The sound needs a filename.", false},
      {root + "/missing/..", "No such file or directory (os error 2)", false},  // the folder is looked at first
      {"/x.wav", "/x.wav", true},
      {root + "/sub dir/New.WAV", root + "/sub dir/New.WAV", true},
      {root + "/link/New.wav", root + "/sub dir/New.wav", true},
      {root + "//sub dir/./../sub dir/x.wav", root + "/sub dir/x.wav", true},
      {root + "/\xff\xfe/x.wav", root + "/\xff\xfe/x.wav", true},
      {root + "/sub dir/" + long_name, root + "/sub dir/" + long_name, true},
      {root + "/file.wav", root + "/file.wav", true},
      {root + "/dangling", root + "/dangling", true},  // the last name is kept as typed
  };
  for (const auto& c : cases) {
    const auto result = check_save_path(c.path);
    // ASSERT, so a wrong success flag stops the test before the other side of the result is read.
    ASSERT_EQ(result.ok(), c.ok) << c.path << ": " << (result.ok() ? *result : result.error());
    EXPECT_EQ(c.ok ? *result : result.error(), c.result) << c.path;
  }
}

TEST(CheckWavBytes, Table) {
  Buffer wav(44, 0);
  std::memcpy(wav.data(), "RIFF", 4);
  std::memcpy(wav.data() + 8, "WAVE", 4);
  Buffer short_wav(wav.begin(), wav.end() - 1);
  Buffer rifx = wav;
  rifx[3] = 'X';
  struct Case {
    std::string path;
    const Buffer* bytes;
    std::string error;
  };
  const Buffer empty;
  // The extension, matched without case, is judged before the bytes, so a name without .wav gets
  // the save-type message even for empty bytes; the path need not be absolute. The cases expect
  // RIFF at offset 0 and WAVE at 8 in at least 44 bytes.
  const std::vector<Case> cases = {
      {"/a/Take.WAV", &wav, ""},
      {"processing.wav", &wav, ""},
      {"/a/Take.mp3", &wav, "Ovra Sound saves .wav files."},
      {"/a/Take", &empty, "Ovra Sound saves .wav files."},
      {"/a/Take.wav", &short_wav, "The sound to save is damaged."},
      {"/a/Take.wav", &rifx, "The sound to save is damaged."},
      {"/a/Take.wav", &empty, "The sound to save is damaged."},
  };
  for (const auto& c : cases) {
    const auto result = check_wav_bytes(c.path, *c.bytes);
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error) << c.path << " " << c.bytes->size();
  }
}

TEST(ValidateProject, NewDocumentSizes) {
  // One mono frame adds 4 bytes (136 + 4 = 140). A byte more or less is damaged, so the file must
  // end exactly where its samples do. The extension matches without case.
  ASSERT_EQ(NEW_DOCUMENT.size(), 121u);
  const Buffer empty_doc = project(NEW_DOCUMENT);
  EXPECT_EQ(empty_doc.size(), 136u);
  EXPECT_TRUE(validate_project("/a/Song.ovrs", empty_doc));

  const std::string mono =
      header_with(R"({"name":"Audio","enabled":true,"sampleRate":44100,"channelCount":1,"frames":1})");
  Buffer one_frame = project(mono, 4);
  EXPECT_EQ(one_frame.size(), 140u);
  EXPECT_TRUE(validate_project("/a/Song.OVRS", one_frame));
  one_frame.push_back(0);
  EXPECT_EQ(validate_project("/a/Song.ovrs", one_frame).error(), DAMAGED);
  one_frame.resize(139);
  EXPECT_EQ(validate_project("/a/Song.ovrs", one_frame).error(), DAMAGED);
}

TEST(ValidateProject, Table) {
  struct Case {
    std::string label;
    Buffer bytes;
    bool ok;
  };
  // Rewrites the length field at offsets 8 to 11 in the same byte order project() uses.
  auto with_length = [](Buffer b, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return b;
  };
  auto truncated = [](Buffer b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto replace_magic = [](Buffer b) {
    b[7] = '2';
    return b;
  };
  Buffer padded = project(NEW_DOCUMENT);
  // Offset 133 is the first pad byte after the 12-byte prefix and the 121-byte header.
  padded[12 + 121] = 0xAA;  // pad bytes are not examined
  std::string many;
  for (int i = 0; i < 128; ++i) {
    if (i) many += ",";
    many += layer("1");
  }
  const std::string too_many = many + "," + layer("1");
  // The outer object is one level and "x" adds 127 nested arrays, for 128 levels in all; deep_129
  // goes one deeper.
  std::string deep_128 =
      R"({"layers":[)" + layer("0") + R"(],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  std::string deep_129 =
      R"({"layers":[)" + layer("0") + R"(],"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  // One full header of exactly 1 MiB: the new document padded with white space.
  const std::string mib_header = NEW_DOCUMENT + std::string(facts::PROJECT_HEADER_LIMIT - NEW_DOCUMENT.size(), ' ');

  // Members not checked may have any type, as with "name":5 or activeIndex -9. frames must be a
  // plain non-negative integer no larger than 134217728, and channelCount an integer from 1 to 8.
  // "header past the end" asks for 125 bytes from offset 12, reaching byte 137 of a 136-byte file.
  const std::vector<Case> cases = {
      {"new document", project(NEW_DOCUMENT), true},
      {"non-zero pad", padded, true},
      {"128 layers", project(header_with(many), 128 * 4), true},
      {"unexamined members",
       project(R"({"layers":[{"frames":2,"channelCount":8,"name":5}],"activeIndex":-9,"x":null})", 64), true},
      {"white space around", project(" \t\r\n" + NEW_DOCUMENT + "\n "), true},
      {"header of 1 MiB", project(mib_header), true},
      {"nesting of 128", project(deep_128), true},
      {"frames as zero", project(header_with(layer("0", "8"))), true},
      {"wrong extension", project(NEW_DOCUMENT), false},  // checked with .wav below
      {"wrong magic", replace_magic(project(NEW_DOCUMENT)), false},
      {"11 bytes", truncated(project(NEW_DOCUMENT), 11), false},
      {"header length 0", with_length(project(NEW_DOCUMENT), 0), false},
      {"header past the end", with_length(project(NEW_DOCUMENT), 125), false},
      {"header over 1 MiB", project(mib_header + " "), false},
      {"frames 1000.0", project(header_with(layer("1000.0")), 4000), false},
      {"frames 1e3", project(header_with(layer("1e3")), 4000), false},
      {"frames -0", project(header_with(layer("-0"))), false},
      {"frames -1", project(header_with(layer("-1"))), false},
      {"frames 1.5", project(header_with(layer("1.5")), 4), false},
      {"frames as text", project(header_with(layer("\"1\"")), 4), false},
      {"frames over the limit", project(header_with(layer("134217729"))), false},
      {"frames too big for 64 bits", project(header_with(layer("99999999999999999999"))), false},
      {"frames missing", project(R"({"layers":[{"channelCount":1}]})"), false},
      {"channelCount 0", project(header_with(layer("0", "0"))), false},
      {"channelCount 9", project(header_with(layer("0", "9"))), false},
      {"channelCount true", project(header_with(layer("0", "true"))), false},
      {"channelCount 2.0", project(header_with(layer("1", "2.0")), 8), false},
      {"layer not an object", project(R"({"layers":[5]})"), false},
      {"no layers", project(R"({"activeIndex":0,"bitDepth":16})"), false},
      {"empty layers", project(R"({"layers":[],"activeIndex":0})"), false},
      {"layers an object", project(R"({"layers":{"0":{"frames":0,"channelCount":1}}})"), false},
      {"129 layers", project(header_with(too_many), 129 * 4), false},
      {"header null", project("null"), false},
      {"header a list", project("[" + NEW_DOCUMENT + "]"), false},
      {"header a number", project("5"), false},
      {"byte-order mark", project("\xEF\xBB\xBF" + NEW_DOCUMENT), false},
      {"malformed UTF-8 in a name", project(header_with(R"({"name":"\xC3","channelCount":1,"frames":0})")), false},
      {"trailing text", project(NEW_DOCUMENT + "x"), false},
      {"two values", project(NEW_DOCUMENT + NEW_DOCUMENT), false},
      {"NUL after the value", project(NEW_DOCUMENT + std::string(1, '\0')), false},
      {"nesting of 129", project(deep_129), false},
      {"100000 brackets", project(std::string(100000, '[')), false},
      {"number beyond double range", project(R"({"x":1e400,"layers":[)" + layer("0") + "]}"), false},
      {"samples missing", project(header_with(layer("2", "2")), 12), false},
  };
  for (const auto& c : cases) {
    // Only the wrong-extension case is read under a .wav name; its bytes are a valid new document.
    const std::string path = c.label == "wrong extension" ? "/a/Song.wav" : "/a/Song.ovrs";
    const auto result = validate_project(path, c.bytes);
    EXPECT_EQ(result.ok(), c.ok) << c.label;
    if (!result.ok()) {
      EXPECT_EQ(result.error(), DAMAGED) << c.label;
    }
  }
}

// Files of 512 MiB, mapped but never touched beyond the header.
TEST(ValidateProject, WholeFileLimit) {
  // Four bytes over PROJECT_SIZE_LIMIT leave room for one frame more than fits. MAP_NORESERVE
  // avoids committing the whole region, and only the header pages are written.
  const std::size_t size = PROJECT_SIZE_LIMIT + 4;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
  // Data start 136 for this header; frames chosen to land on the size exactly.
  auto place = [&](std::uint64_t frames) {
    const Buffer head = project(header_with(layer(std::to_string(frames))));
    std::memcpy(base, head.data(), head.size());
    return head.size();
  };
  // A nine-digit count fixes the padded header length, so data_start holds for both placements
  // below.
  const std::size_t data_start = place(100000000);  // as many digits as the counts below
  // One channel of 4-byte samples, so exact frames end at PROJECT_SIZE_LIMIT. exact + 1 needs 4
  // bytes more, and it is refused even though those bytes are present.
  const std::uint64_t exact = (PROJECT_SIZE_LIMIT - data_start) / 4;
  place(exact);
  EXPECT_TRUE(validate_project("/a/Big.ovrs", Bytes(base, PROJECT_SIZE_LIMIT)));
  place(exact + 1);
  EXPECT_EQ(validate_project("/a/Big.ovrs", Bytes(base, PROJECT_SIZE_LIMIT + 4)).error(), DAMAGED);
  munmap(map, size);
}

// Each layer adds frames × channelCount × 4 bytes: 136 + 10·2·4 + 0 + 3·1·4 = 228. A non-object
// entry or a non-array value is DAMAGED, and the largest layer sums to 16 + 4 GiB without
// overflow.
TEST(ProjectLayerSizes, AddsEachLayerToTheDataStart) {
  const auto layers = nlohmann::json::parse(
      R"([{"frames":10,"channelCount":2},{"frames":0,"channelCount":8},{"frames":3,"channelCount":1}])");
  const auto total = project_layer_sizes(layers, 136);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 136u + 80u + 12u);
  EXPECT_EQ(project_layer_sizes(nlohmann::json::parse(R"([{"frames":1,"channelCount":1},7])"), 16).error(), DAMAGED);
  EXPECT_EQ(project_layer_sizes(nlohmann::json::object(), 16).error(), DAMAGED);
  const auto largest = project_layer_sizes(nlohmann::json::parse(R"([{"frames":134217728,"channelCount":8}])"), 16);
  EXPECT_EQ(*largest, 16u + (std::uint64_t{134217728} * 8 * 4));
}

// Mutated valid projects: accepted or refused with the one message, never a
// crash, an exception or a hang.
TEST(ValidateProject, MutatedProjectsNeverCrash) {
  // The seeds are the new document, two layers with 28 sample bytes (3·2·4 + 1·1·4), and a header
  // with escapes and extra nested members.
  const std::vector<Buffer> seeds = {
      project(NEW_DOCUMENT),
      project(header_with(layer("3", "2") + "," + layer("1")), 28),
      project(
          R"({"layers":[{"name":"a\u00e9\"b","enabled":false,"sampleRate":1,"channelCount":1,"frames":1}],"activeIndex":0,"bitDepth":32,"extra":[1,2,{"x":[]}]})",
          4),
  };
  // JSON syntax characters plus two non-ASCII bytes, so that edits tend to produce text the parser
  // must reject.
  const std::string tokens = "[]{}\",:0123456789-+.eE \t\ntrulfsn\\\xff\xc3";
  // A fixed seed repeats the same edits on every run, so a failure reproduces.
  std::mt19937 rng(20240607);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    Buffer b = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    // Stops once truncation has emptied the buffer, since pick(b.size()) needs at least one byte.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = pick(b.size());
      switch (pick(6)) {
        case 0:
          b[at] = static_cast<std::uint8_t>(pick(256));
          break;
        case 1:
          b[at] = static_cast<std::uint8_t>(tokens[pick(tokens.size())]);
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(tokens[pick(tokens.size())]));
          break;
        case 3:
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4:
          b.resize(at);
          break;
        case 5:
          // Flips one bit of the header length field, moving it into the pad or the samples, or
          // past the end.
          b[8 + pick(4)] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
      }
    }
    const auto result = validate_project("/f/x.ovrs", b);
    if (result.ok()) {
      ++accepted;
    } else {
      ASSERT_EQ(result.error(), DAMAGED);
    }
  }
  EXPECT_GT(accepted, 0);  // some mutations (pad bytes, names) keep the project valid
}

}  // namespace
}  // namespace ovra::sounds
