#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/unique_fd.h"
#include "sounds/read.h"
#include "sounds/signature.h"
#include "support.h"

namespace ovra::sounds {
namespace {

namespace fs = std::filesystem;

const std::string DAMAGED = "The Ovra Sound project is damaged or uses an unsupported version.";
const char* const EIO_TEXT = "Input/output error (os error 5)";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A RIFF/WAVE file of the given chunks.
std::string riff(const std::string& chunks, const std::string& magic = "RIFF") {
  return magic + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}
std::string chunk(const std::string& id, const std::string& body, std::uint32_t size) { return id + le32(size) + body; }
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}
// 16-bit mono 8,000 Hz.
const std::string FORMAT =
    chunk("fmt ", std::string("\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00", 16));
const std::string WAV = riff(FORMAT + chunk("data", "wav bytes!"));

std::string valid_project() {
  const std::string header =
      R"({"layers":[{"name":"A","enabled":true,"sampleRate":8000,"channelCount":1,"frames":1}],"activeIndex":0,"bitDepth":16})";
  std::string out = "OVRS0001";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(header.size() >> (8 * i)));
  out += header;
  out.resize((out.size() + 3) / 4 * 4 + 4, '\0');
  return out;
}

bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// Every case runs through both readers: into this process's memory, and into
// a sealed memory file.
class ReadTest : public ::testing::TestWithParam<bool> {
 protected:
  Result<std::vector<std::uint8_t>> read(const std::string& p, SoundFiles& files, const ReadRules& rules = {}) {
    if (!GetParam()) return read_sound_bytes(p, files, rules);
    auto sealed = read_sound_file_sealed(p, files, rules);
    if (!sealed) return sealed.failure();
    return std::vector<std::uint8_t>(sealed->data(), sealed->data() + sealed->size());
  }

  void SetUp() override {
    root = fs::canonical(dir.path()).string();
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "sub");
    test::write_file(dir / "sub/Take.wav", WAV);
  }
  std::string path(const std::string& name) const { return root + "/" + name; }

  test::TempDir dir;
  std::string root;
};

TEST_P(ReadTest, Refusals) {
  fs::create_directory(dir / "folder.wav");
  ASSERT_EQ(mkfifo(path("pipe.wav").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path("sock.flac").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/null", dir / "null.wav");
  fs::create_symlink("/dev/zero", dir / "zero.ovrs");
  fs::create_symlink("pipe.wav", dir / "pipe link.wav");
  fs::create_symlink("gone.wav", dir / "dangling.wav");
  fs::create_symlink("loop2.wav", dir / "loop1.wav");
  fs::create_symlink("loop1.wav", dir / "loop2.wav");
  test::write_file(dir / "damaged.ovrs", "OVRS0001");
  test::write_file(dir / "notes.txt", "text");

  const std::string regular = NOT_REGULAR_FILE_ERROR;
  const std::string unsupported = "Open an Ovra Sound project or a supported audio file.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"music/Take.wav", "The sound's path must be absolute."},
      {"music/Take.aiff", "The sound's path must be absolute."},  // before the extension
      {"", "The sound's path must be absolute."},
      {"/music/Take.aiff", unsupported},
      {"/music/Take", unsupported},
      {path("notes.txt"), unsupported},
      {path("sub"), unsupported},
      {path("Gone.wav"), "No such file or directory (os error 2)"},
      {path("missing/Take.wav"), "No such file or directory (os error 2)"},
      {path("sub/Take.wav/x.wav"), "Not a directory (os error 20)"},
      {path("dangling.wav"), "No such file or directory (os error 2)"},
      {path("loop1.wav"), "Too many levels of symbolic links (os error 40)"},
      {path(std::string("sub/Take.wav\0.mp3", 17)), "Invalid argument (os error 22)"},
      {path(std::string(256, 'n') + ".wav"), "File name too long (os error 36)"},
      {path("folder.wav"), regular},
      {path("pipe.wav"), regular},
      {path("sock.flac"), regular},
      {path("null.wav"), unsupported},  // by the name of the file it leads to
      {path("zero.ovrs"), unsupported},
      {path("pipe link.wav"), regular},
      {path("damaged.ovrs"), DAMAGED},
  };
  SoundFiles files;
  alarm(20);  // a read that blocks on the FIFO or a device fails the run instead of hanging it
  for (const auto& [p, error] : cases) {
    const auto result = read(p, files);
    ASSERT_FALSE(result.ok()) << p;
    EXPECT_EQ(result.error(), error) << p;
  }
  alarm(0);
  close(sock);
  EXPECT_EQ(granted_count(files), 0u);
}

TEST_P(ReadTest, ReadsWholeFilesAndGrantsTheCanonicalPathOnce) {
  fs::create_directory(dir / "\xff name");
  test::write_file(dir / "\xff name/Take 1.MP3", WAV);  // a WAV called mp3
  fs::create_symlink("sub/Take.wav", dir / "alias.wav");
  test::write_file(dir / "Song.ovrs", valid_project());

  SoundFiles files;
  for (const auto& p :
       {path("sub/Take.wav"), root + "//sub/./Take.wav", path("sub/../sub/Take.wav"), path("alias.wav")}) {
    const auto bytes = read(p, files);
    ASSERT_TRUE(bytes.ok()) << p << ": " << bytes.error();
    EXPECT_EQ(text(*bytes), WAV) << p;
  }
  EXPECT_EQ(granted_count(files), 1u);
  EXPECT_TRUE(*is_granted(files, path("sub/Take.wav")));
  EXPECT_FALSE(*is_granted(files, path("alias.wav")));  // the link's own name grants nothing

  const auto mp3 = read(path("\xff name/Take 1.MP3"), files);
  ASSERT_TRUE(mp3.ok()) << mp3.error();
  EXPECT_EQ(text(*mp3), WAV);
  EXPECT_TRUE(*is_granted(files, path("\xff name/Take 1.MP3")));

  const auto project = read(path("Song.ovrs"), files);
  ASSERT_TRUE(project.ok()) << project.error();
  EXPECT_EQ(text(*project), valid_project());
  EXPECT_EQ(granted_count(files), 3u);

  test::write_file(dir / "Empty.wav", "");
  const auto empty = read(path("Empty.wav"), files);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), UNREADABLE_SOUND_ERROR);
  EXPECT_EQ(granted_count(files), 3u);
}

// A link is judged by the file it leads to: an archive can hold a
// pagemap.wav that leads to a kernel file without end, or a shadow.wav that
// leads to a file the user would not open by its own name.
TEST_P(ReadTest, LinksAreJudgedByTheRealFile) {
  test::write_file(dir / "secret", "not a sound");
  test::write_file(dir / "notes.txt", "not a sound either");
  test::write_file(dir / "real.flac", "fLaC0123456789ab");
  test::write_file(dir / "Song.ovrs", valid_project());
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap.wav");
  fs::create_symlink("/proc/self/status", dir / "status.ovrs");
  fs::create_symlink("secret", dir / "shadow.wav");
  fs::create_symlink("notes.txt", dir / "y.mp3");
  fs::create_symlink("real.flac", dir / "alias.wav");
  fs::create_symlink("Song.ovrs", dir / "song.wav");
  fs::create_symlink("real.flac", dir / "alias.txt");
  const std::string unsupported = "Open an Ovra Sound project or a supported audio file.";
  const struct {
    const char* name;
    ReadRules rules;
    std::string result;  // the bytes read, or "error: " and the failure
  } cases[] = {
      {"pagemap.wav", {}, "error: " + unsupported}, {"status.ovrs", {}, "error: " + unsupported},
      {"shadow.wav", {}, "error: " + unsupported},  {"y.mp3", {}, "error: " + unsupported},
      {"alias.txt", {}, "error: " + unsupported},                                       // the name given still counts
      {"alias.wav", {}, "fLaC0123456789ab"},        {"song.wav", {}, valid_project()},  // read as the project it is
      {"alias.wav", {.read_limit = 6}, "fLaC01"},   {"song.wav", {.read_limit = 6}, "error: " + DAMAGED},
  };
  SoundFiles files;
  for (const auto& c : cases) {
    const auto bytes = read(path(c.name), files, c.rules);
    EXPECT_EQ(bytes.ok() ? text(*bytes) : "error: " + bytes.error(), c.result) << c.name;
  }
  EXPECT_EQ(granted_count(files), 2u);
  EXPECT_TRUE(*is_granted(files, path("real.flac")));
  EXPECT_FALSE(*is_granted(files, path("secret")));
}

// A read takes the size the file had when it began, never more: bytes past it
// (a file that grew, a kernel file that says 0) fail the read instead of
// growing its memory. A file that shrank gives what it holds.
TEST_P(ReadTest, ReadsStopAtTheSizeTheyBeganWith) {
  test::write_file(dir / "ten.wav", "0123456789");
  const struct {
    const char* file;
    std::uint64_t size;
    std::uint64_t limit;
    std::string result;
  } cases[] = {
      {"ten.wav", 10, UINT64_MAX, "0123456789"},
      {"ten.wav", 20, UINT64_MAX, "0123456789"},                      // shrank since it was measured
      {"ten.wav", 4, UINT64_MAX, "error: " + std::string(EIO_TEXT)},  // grew
      {"ten.wav", 10, 6, "012345"},                                   // cut at the limit: the caller refuses the size
      {"ten.wav", 10, 10, "0123456789"},
      {"ten.wav", 0, UINT64_MAX, "error: " + std::string(EIO_TEXT)},
      {"/proc/self/status", 0, UINT64_MAX, "error: " + std::string(EIO_TEXT)},
      {"/proc/self/pagemap", 0, UINT64_MAX, "error: " + std::string(EIO_TEXT)},
      {"/proc/self/status", 0, 5, "error: " + std::string(EIO_TEXT)},
  };
  for (const auto& c : cases) {
    const std::string file = c.file[0] == '/' ? c.file : path(c.file);
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << file;
    std::string got;
    if (GetParam()) {
      const auto sealed = read_sized_sealed(fd.get(), c.size, c.limit);
      got = sealed ? std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size())
                   : "error: " + sealed.error();
    } else {
      const auto bytes = read_sized(fd.get(), c.size, c.limit);
      got = bytes ? text(*bytes) : "error: " + bytes.error();
    }
    EXPECT_EQ(got, c.result) << c.file << " " << c.size << " " << c.limit;
  }
}

// A file another program appends to meanwhile: each read is a clean prefix
// no longer than the file was when it began, or the read failure.
TEST_P(ReadTest, FileGrowingWhileRead) {
  const std::string chunk(1 << 20, 'g');
  // A recording in progress: its data chunk runs to the end of the file.
  const std::string head = riff(FORMAT) + "data" + le32(0);
  {
    std::ofstream out(dir / "growing.wav", std::ios::binary);
    out << head;
    for (int i = 0; i < 16; ++i) out << chunk;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(dir / "growing.wav", std::ios::binary | std::ios::app);
    for (int i = 0; i < 48 && !stop; ++i) out << chunk << std::flush;
  });
  SoundFiles files;
  for (int i = 0; i < 8; ++i) {
    const auto bytes = read(path("growing.wav"), files);
    if (!bytes) {
      EXPECT_EQ(bytes.error(), EIO_TEXT);
      continue;
    }
    ASSERT_GE(bytes->size(), (16u << 20) + head.size());
    ASSERT_LE(bytes->size(), (64u << 20) + head.size());
    ASSERT_EQ(text(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + head.size())), head);
    ASSERT_TRUE(std::all_of(bytes->begin() + head.size(), bytes->end(), [](std::uint8_t b) { return b == 'g'; }));
  }
  stop = true;
  writer.join();
}

// A file is judged by its first bytes before the rest is read: the signature
// of a container the editor reads, under any audio extension, and for a WAV
// its format chunk wherever the chunks put it.
TEST_P(ReadTest, AudioIsJudgedByItsFirstBytes) {
  const std::string samples(64, '\x40');
  const std::string padding(16, '\0');
  const struct {
    const char* name;
    std::string bytes;
    bool sound;
  } cases[] = {
      {"plain.wav", WAV, true},
      {"data first.wav", riff(chunk("data", samples) + FORMAT), true},
      {"after odd chunk.wav", riff(chunk("LIST", "abc") + '\0' + FORMAT + chunk("data", samples)), true},
      {"long list.wav", riff(chunk("JUNK", std::string(200'000, ' ')) + FORMAT + chunk("data", samples)), true},
      {"cut size.wav", riff(FORMAT + chunk("data", samples, 0xFFFFFF00)), true},
      {"wav called.mp3", WAV, true},
      {"tagged.mp3", "ID3\x04" + padding, true},
      {"frame.mp3", "\xFF\xFB\x90\x64" + padding, true},
      {"adts.aac", "\xFF\xF1\x50\x80" + padding, true},
      {"vorbis.ogg", "OggS" + padding, true},
      {"voice.opus", "OggS" + padding, true},
      {"lossless.flac", "fLaC" + padding, true},
      {"apple.m4a", std::string("\0\0\0\x20", 4) + "ftypM4A " + padding, true},
      {"movie.webm", "\x1A\x45\xDF\xA3" + padding, true},
      {"empty.wav", "", false},
      {"zeros.wav", std::string(4096, '\0'), false},
      {"zeros.mp3", std::string(4096, '\0'), false},
      {"text.ogg", "just some text, no sound here", false},
      {"short.mp3", "ID3", false},
      {"riff only.wav", riff(""), false},
      {"no format.wav", riff(chunk("data", samples)), false},
      {"short format.wav", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", samples)), false},
      // the format's bytes lie inside a data chunk that runs to the end
      {"format in data.wav", riff(chunk("data", "", 0xFFFFFFFF) + FORMAT), false},
      {"cut format.wav", riff(FORMAT).substr(0, 30), false},
      {"rf64.wav", riff(FORMAT + chunk("data", samples), "RF64"), false},
      {"avi.wav", "RIFF" + le32(100) + "AVI " + FORMAT, false},
  };
  SoundFiles files;
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    const auto bytes = read(path(c.name), files);
    if (c.sound) {
      ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error();
      EXPECT_EQ(text(*bytes), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(bytes.ok()) << c.name;
      EXPECT_EQ(bytes.error(), UNREADABLE_SOUND_ERROR) << c.name;
      EXPECT_FALSE(*is_granted(files, path(c.name))) << c.name;
    }
  }
  // A project by its magic, an oversized one by its size.
  test::write_file(dir / "other.ovrs", "OVRS0002" + valid_project().substr(8));
  EXPECT_EQ(read(path("other.ovrs"), files).error(), DAMAGED);
}

// A large file that is no sound is refused without being read into memory.
TEST_P(ReadTest, ALargeNonSoundCostsNoMemory) {
  for (const char* name : {"zeros.wav", "zeros.flac"}) {
    { std::ofstream(dir / name, std::ios::binary); }
    fs::resize_file(dir / name, std::uint64_t{1} << 30);  // sparse
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  SoundFiles files;
  for (const char* name : {"zeros.wav", "zeros.flac"}) {
    const auto result = read(path(name), files);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), UNREADABLE_SOUND_ERROR) << name;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB
}

std::string wav_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string body = std::string("\x01\x00", 2);
  for (int i = 0; i < 2; ++i) body.push_back(static_cast<char>(channels >> (8 * i)));
  body += le32(rate) + le32(rate * align);
  for (int i = 0; i < 2; ++i) body.push_back(static_cast<char>(align >> (8 * i)));
  for (int i = 0; i < 2; ++i) body.push_back(static_cast<char>(bits >> (8 * i)));
  return chunk("fmt ", body);
}

// fLaC and a STREAMINFO block declaring `frames` of `channels` at 8,000 Hz.
std::string flac_head(std::uint64_t frames, unsigned channels) {
  std::string info(34, '\0');
  info[10] = 0x01;  // 8,000 Hz = 0x01F40 in 20 bits
  info[11] = static_cast<char>(0xF4);
  info[12] = static_cast<char>(0x00 | ((channels - 1) << 1));
  info[13] = static_cast<char>(0xF0 | ((frames >> 32) & 15));
  for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<char>(frames >> (8 * (3 - i)));
  return std::string("fLaC") + '\x80' + std::string("\0\0\x22", 3) + info;
}

// A sound that declares more samples than the editor has room for is refused
// by its headers, before a byte of it is read, whatever the file's real size.
TEST_P(ReadTest, DeclaredSamplesAreRefusedBeforeReading) {
  constexpr std::uint64_t limit = 1u << 20;
  const std::uint64_t GiB = std::uint64_t{1} << 30;
  const std::string stereo16 = wav_format(2, 44100, 16);
  const std::string mono8 = wav_format(1, 8000, 8);
  const struct {
    const char* name;
    std::string head;
    std::uint64_t size;  // the file is cut or extended (sparse) to this
    std::string error;   // empty: read
  } cases[] = {
      {"100 GB.wav", riff(stereo16 + chunk("data", "", 0xFFFFFFFF)), 100'000'000'000,
       "100 GB.wav is too large to open: it would hold 200.0 GB of samples, and this editor can hold 1.0 MB."},
      {"4 GiB 8-bit.wav", riff(mono8 + chunk("data", "", 0xFFFFFFFF)), 4 * GiB,
       "4 GiB 8-bit.wav is too large to open: it would hold 17.2 GB of samples, and this editor can hold 1.0 MB."},
      // 16-bit mono: two bytes of floats per byte of data, in whole frames only
      {"at the budget.wav", riff(wav_format(1, 8000, 16) + chunk("data", "", 524'289)), 44 + 524'289, ""},
      {"past the budget.wav", riff(wav_format(1, 8000, 16) + chunk("data", "", 524'290)), 44 + 524'290,
       "past the budget.wav is too large to open: it would hold 1.0 MB of samples, and this editor can hold 1.0 MB."},
      // a data size beyond the file is cut to what the file holds
      {"truncated.wav", riff(wav_format(1, 8000, 16) + chunk("data", "", 0x7FFFFFFF)), 4044, ""},
      {"10 hours.flac", flac_head(288'000'000, 1) + std::string(64, '\0'), 5'000'000,
       "10 hours.flac is too large to open: it would hold 1.2 GB of samples, and this editor can hold 1.0 MB."},
      {"short.flac", flac_head(1000, 2) + std::string(64, '\0'), 0, ""},
      // no total declared, and any compressed file: at least its own size
      {"unknown length.flac", flac_head(0, 2), limit + 1,
       "unknown length.flac is too large to open: it would hold 1.0 MB of samples, and this editor can hold 1.0 MB."},
      {"long.mp3", "ID3\x04" + std::string(16, '\0'), 2 * limit,
       "long.mp3 is too large to open: it would hold 2.1 MB of samples, and this editor can hold 1.0 MB."},
      {"large.ovrs", valid_project(), limit + 1,
       "large.ovrs is too large to open: it would hold 1.0 MB of samples, and this editor can hold 1.0 MB."},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  SoundFiles files;
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.head);
    if (c.size) fs::resize_file(dir / c.name, c.size);
    const auto result = read(path(c.name), files, {.sample_limit = limit});
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(*is_granted(files, path(c.name))) << c.name;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // KiB

  // An agent's read says the agents' own limit.
  const auto agent = read(path("10 hours.flac"), files, {.sample_limit = limit, .sample_limit_error = "too many"});
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error(), "too many");
}

TEST_P(ReadTest, OversizedProjectIsReadOnlyToTheLimit) {
  {
    std::ofstream out(dir / "Huge.ovrs", std::ios::binary);
    out << valid_project();
  }
  fs::resize_file(dir / "Huge.ovrs", 600u << 20);  // sparse
  SoundFiles files;
  const auto result = read(path("Huge.ovrs"), files);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), DAMAGED);
  EXPECT_EQ(granted_count(files), 0u);
}

TEST_P(ReadTest, UnreadableFile) {
  test::write_file(dir / "sub/Private.wav", "RIFF");
  fs::permissions(dir / "sub/Private.wav", fs::perms::owner_write);
  const auto message = test::in_child([&] {
    if (geteuid() == 0 && !become_nobody()) return std::string("cannot drop privileges");
    SoundFiles files;
    const auto result = read(path("sub/Private.wav"), files);
    if (result.ok()) return std::string("read");
    return result.error() + (granted_count(files) ? " and granted" : "");
  });
  EXPECT_EQ(message, "Permission denied (os error 13)");
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadTest, ::testing::Values(false, true),
                         [](const auto& reader) { return reader.param ? "Sealed" : "Bytes"; });

// What the page's extension is handed cannot change under it.
TEST(SealedRead, TheMemoryFileIsSealed) {
  test::TempDir dir;
  test::write_file(dir / "Take.wav", WAV);
  SoundFiles files;
  const auto sealed = read_sound_file_sealed(fs::canonical(dir.path()).string() + "/Take.wav", files);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const int seals = fcntl(sealed->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  EXPECT_EQ(pwrite(sealed->fd(), "X", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size()), WAV);
}

}  // namespace
}  // namespace ovra::sounds
