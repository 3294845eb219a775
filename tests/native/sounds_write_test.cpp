/*
 * Tests the sound-saving code: decoding a write request's path header, page saves to granted
 * paths, saves streamed into a temporary file through PendingWrites, automation WAV exports, and
 * the open_save_target and atomic_write calls beneath them. Each test builds files in a temporary
 * folder, calls the write code, and then checks three things: the exact error text, the target's
 * bytes or mode, and that no name starting with TEMP_PREFIX is left beside the target. Some
 * failures a plain folder cannot produce: a folder flush that fails, a file-size limit, a full or
 * read-only disk, a user without write access. These come from the fsync override below or from a
 * child process started by test::in_child with its own limits, identity or mount namespace.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "sounds/atomic_write.h"
#include "sounds/automation_wav.h"
#include "sounds/page_saves.h"
#include "sounds/pending_writes.h"
#include "sounds/read.h"
#include "support.h"

// Some filesystems cannot flush a folder (network shares, FUSE): while this is
// set, fsync of a folder fails as it does there. The write code is linked into
// this program, so its calls reach this definition first.
static std::atomic<bool> folder_flush_fails{false};

// Replaces the C library's fsync for the whole program. It fails with EIO only while
// folder_flush_fails is set and the descriptor is a directory, so flushes of regular files keep
// working during a test.
extern "C" int fsync(int fd) {
  struct stat entry {};
  // If fstat fails, the descriptor goes on to the real call, which reports its own error.
  if (folder_flush_fails && fstat(fd, &entry) == 0 && S_ISDIR(entry.st_mode)) {
    errno = EIO;
    return -1;
  }
  // The raw system call is used because calling fsync by name here would reach this same
  // definition again.
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace ovra::sounds {
namespace {

namespace fs = std::filesystem;
using Buffer = std::vector<std::uint8_t>;

// The tests compare error texts character for character, so these must match the write code's
// messages exactly.
const std::string DAMAGED = "The Ovra Sound project is damaged or uses an unsupported version.";
const std::string NOT_CHOSEN = "Choose the sound with Open or Save As before saving to it.";

// Returns exactly size bytes that begin like a RIFF/WAVE file, with every other byte set to fill;
// bytes 4 to 7 also keep the fill byte. The buffer is first made at least 12 bytes long so the two
// copies always land inside it, then cut back; for example, wav(4) is just "RIFF" and wav(0) is
// empty.
Buffer wav(std::size_t size, char fill = 'w') {
  Buffer b(std::max<std::size_t>(size, 12), static_cast<std::uint8_t>(fill));
  std::memcpy(b.data(), "RIFF", 4);
  std::memcpy(b.data() + 8, "WAVE", 4);
  // A format chunk where a reader looks for one, so that the file reads back as a sound.
  if (b.size() >= 36) std::memcpy(b.data() + 12, "fmt \x10\0\0\0", 8);
  b.resize(size);
  return b;
}

Buffer bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a minimal project file: the "OVRS0001" tag, a four-byte length of the JSON header, the
// header itself, then zero bytes.
Buffer project() {
  const std::string header =
      R"({"layers":[{"name":"A","enabled":true,"sampleRate":8000,"channelCount":1,"frames":1}],"activeIndex":0,"bitDepth":16})";
  std::string out = "OVRS0001";
  // Takes the low byte first, so the length is stored little-endian; a length of 120 would give
  // the bytes 120, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(header.size() >> (8 * i)));
  out += header;
  // Rounds the size up to a multiple of four, then adds four more zero bytes; a size of 131 would
  // become 132 and then 136.
  out.resize((out.size() + 3) / 4 * 4 + 4, '\0');
  return bytes_of(out);
}

std::string content(const fs::path& p) { return test::read_file(p); }
std::string text(const Buffer& b) { return {b.begin(), b.end()}; }

// Names in the folder that look like our temporary files.
std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    if (name.rfind(std::string(TEMP_PREFIX), 0) == 0) found.push_back(name);
  }
  return found;
}

// Gives the permission, setuid, setgid and sticky bits of the path itself, not of what a symlink
// points to. 0xFFFF comes back when lstat fails; no masked mode can equal it, so a missing file
// never matches an expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Folds a Status or Result into one string, so that a single EXPECT_EQ covers both success, shown
// as the given word, and the exact failure text.
std::string error_or(const Status& s, const std::string& ok) { return s.ok() ? ok : s.error(); }
template <class T>
std::string error_or(const Result<T>& r, const std::string& ok) {
  return r.ok() ? ok : r.error();
}

// The header is decoded strictly: padding is required, leftover bits and surrounding whitespace
// are refused, and so are the URL-safe letters and two encoded values joined together. A missing
// header is reported even when the body is also missing, so the header is checked first. A valid
// header with no body fails on the body, and an empty header decodes to an empty path.
TEST(WriteRequestPath, Table) {
  const Buffer body = wav(44);
  struct Case {
    std::optional<std::string> header;
    bool with_body;
    std::string result;  // decoded path, or the failure
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, "The sound's path is missing."},
      {std::nullopt, false, "The sound's path is missing."},
      {"!!!!", true, "The sound's path is damaged."},
      {"L3gud2F2", false, "The sound to save is missing."},
      {"gA==", true, "The sound's path is damaged."},  // 0x80: not UTF-8
      {"L3gud2F2", true, "/x.wav"},
      {"L20vVGFrZSAxLndhdg==", true, "/m/Take 1.wav"},
      {"L20vw6kud2F2", true, "/m/\xC3\xA9.wav"},
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YR==", true, "The sound's path is damaged."},  // stray bits
      {"YQ", true, "The sound's path is damaged."},    // padding required
      {"Y=Q=", true, "The sound's path is damaged."},
      {"YQ==YQ==", true, "The sound's path is damaged."},
      {" L3gud2F2", true, "The sound's path is damaged."},
      {"L3gud2F2\n", true, "The sound's path is damaged."},
      {"L3g-d2F2", true, "The sound's path is damaged."},  // URL alphabet
  };
  for (const auto& c : cases) {
    WriteSoundRequest request;
    if (c.header) request.path_header = *c.header;
    if (c.with_body) request.body = Bytes(body);
    const auto path = write_request_path(request);
    // Prints the header with a failing row so that row can be found; "(none)" marks the rows with
    // no header.
    EXPECT_EQ(path.ok() ? *path : path.error(), c.result) << c.header.value_or("(none)");
  }
}

// Fixture that grants three paths in "sub dir". Later tests compare granted_count against these
// three grants.
class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the temporary folder to every user, so a child that later drops to another user can
    // still reach the paths under it.
    fs::permissions(dir.path(), fs::perms::all);
    // The root is made canonical so that paths built with path() equal the canonical native_path
    // the write code returns.
    root = fs::canonical(dir.path()).string();
    fs::create_directory(dir / "sub dir");
    fs::permissions(dir / "sub dir", fs::perms::all);
    for (const auto* name : {"/sub dir/Take.wav", "/sub dir/Song.ovrs", "/sub dir/Take.mp3"}) {
      // ASSERT here stops the test before its body runs if a grant fails.
      ASSERT_TRUE(remember_path(files, root + name));
    }
  }
  std::string path(const std::string& name) const { return root + "/" + name; }

  test::TempDir dir;
  std::string root;
  SoundFiles files;
};

// Each bad save is refused with its own text. None of them creates the target, changes another
// file or leaves a temporary file.
TEST_F(WriteTest, PageSaveRefusals) {
  fs::create_directory(dir / "gone");
  // The folder is granted and then removed, so the last case reaches the operating system and gets
  // its error text.
  ASSERT_TRUE(remember_path(files, path("gone/Take.wav")));
  fs::remove(dir / "gone");
  // The .mp3 already exists so the test can show that a refused extension leaves it untouched.
  test::write_file(dir / "sub dir/Take.mp3", "old mp3");
  const Buffer good = wav(100), empty;
  struct Case {
    std::string path;
    const Buffer* bytes;
    std::string error;
  };
  // The rows show the checks in order. A relative path is refused before the grant is looked up.
  // An ungranted name, a name that differs only in letter case, and a folder all get NOT_CHOSEN. A
  // .wav file is checked as a sound and a .ovrs file as a project, so WAV bytes sent to Song.ovrs
  // are DAMAGED.
  const std::vector<Case> cases = {
      {"sub dir/Take.wav", &good, "The sound's path must be absolute."},
      {path("sub dir/Never.wav"), &good, NOT_CHOSEN},
      {path("sub dir/take.wav"), &good, NOT_CHOSEN},  // letter case counts
      {path("sub dir"), &good, NOT_CHOSEN},
      {path("sub dir/Take.wav"), &empty, "The sound to save is damaged."},
      {path("sub dir/Song.ovrs"), &empty, DAMAGED},
      {path("sub dir/Song.ovrs"), &good, DAMAGED},
      {path("sub dir/Take.mp3"), &good, "Ovra Sound saves .wav files."},
      {path("gone/Take.wav"), &good, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto result = write_sound_blocking(files, c.path, *c.bytes);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "sub dir/Take.wav"));
  EXPECT_EQ(content(dir / "sub dir/Take.mp3"), "old mp3");
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
  // Four grants: the three from SetUp plus the "gone" path granted above.
  EXPECT_EQ(granted_count(files), 4u);  // a failed write grants nothing
}

TEST_F(WriteTest, PageSaveWritesAndRepliesTheCanonicalHandle) {
  // The relative symlink points at "sub dir", so the second spelling passes through a link, ".."
  // and "." and still names the same file.
  fs::create_directory_symlink("sub dir", dir / "link");
  const Buffer first = wav(5000, 'a'), second = wav(44, 'b');
  for (const auto& [spelling, bytes] : std::vector<std::pair<std::string, const Buffer*>>{
           {path("sub dir/Take.wav"), &first}, {path("link/../sub dir/./Take.wav"), &second}}) {
    const auto handle = write_sound_blocking(files, spelling, *bytes);
    ASSERT_TRUE(handle.ok()) << spelling << ": " << handle.error();
    // Both spellings get the canonical path back, not the form they were sent in.
    EXPECT_EQ(handle->native_path, path("sub dir/Take.wav"));
    EXPECT_EQ(handle->name, "Take.wav");
    EXPECT_EQ(content(dir / "sub dir/Take.wav"), text(*bytes));
  }
  // A project with a valid structure is accepted for the granted .ovrs path and written byte for
  // byte.
  const auto saved = write_sound_blocking(files, path("sub dir/Song.ovrs"), project());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(content(dir / "sub dir/Song.ovrs"), text(project()));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
  EXPECT_EQ(granted_count(files), 3u);  // a successful write adds nothing
}

// A save written into place as the page sends it: only a whole, checked file
// is renamed over the old one; every other ending leaves the old file and no
// temporary file.
TEST_F(WriteTest, SaveWrittenWhileItArrives) {
  const fs::path target = dir / "sub dir/Take.wav";
  // 3 << 20 bytes is 3 MiB, so fill writes it in three 1 MiB pieces.
  const Buffer whole = wav(3 << 20, 'n');
  // Pieces as the page's extension writes them, through its own descriptor.
  auto fill = [](int fd, const Buffer& bytes, std::size_t upto) {
    for (std::size_t at = 0; at < upto; at += 1 << 20) {
      const std::size_t n = std::min<std::size_t>(1 << 20, upto - at);
      ASSERT_EQ(pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    }
  };
  enum class End { finish, cancel, drop };
  struct Case {
    const char* what;
    Buffer bytes;
    std::size_t written;
    End end;
    std::string error;
  };
  // Only upto "written" bytes are sent, while finish is told the full length; 1.5 MiB of 3 MiB
  // therefore reads as incomplete. The "not a WAV" case sends all its bytes and fails the content
  // check instead.
  const std::vector<Case> cases = {
      {"stops mid-upload", whole, 3 << 19, End::finish, "The sound to save arrived incomplete."},
      {"cancelled mid-upload", whole, 1 << 20, End::cancel, ""},
      {"program ends mid-upload", whole, 1 << 20, End::drop, ""},
      {"not a WAV", Buffer(4096, 'x'), 4096, End::finish, "The sound to save is damaged."},
  };
  for (const auto& c : cases) {
    test::write_file(target, "old");
    {
      PendingWrites writes;
      auto begun = writes.begin(files, path("sub dir/Take.wav"));
      ASSERT_TRUE(begun.ok()) << c.what << ": " << begun.error();
      fill(begun->fd.get(), c.bytes, c.written);
      // Closes the descriptor begin handed out before the save is finished, cancelled or dropped.
      begun->fd.reset();
      // While a save is in flight there is exactly one temporary file, and the target still holds
      // "old".
      EXPECT_EQ(temp_files(dir / "sub dir").size(), 1u) << c.what;
      if (c.end == End::finish) {
        const auto done = writes.finish(begun->id, c.bytes.size());
        ASSERT_FALSE(done.ok()) << c.what;
        EXPECT_EQ(done.error(), c.error) << c.what;
      } else if (c.end == End::cancel) {
        writes.cancel(begun->id);
      }
      // In the drop case the save is still pending inside the scope, so the count is only checked
      // after an explicit finish or cancel.
      if (c.end != End::drop) {
        EXPECT_EQ(writes.size(), 0u) << c.what;
      }
    }
    EXPECT_EQ(content(target), "old") << c.what;
    EXPECT_TRUE(temp_files(dir / "sub dir").empty()) << c.what;
  }

  PendingWrites writes;
  // begin applies the same grant and extension checks as a page save, before it creates any
  // temporary file.
  EXPECT_EQ(writes.begin(files, path("sub dir/Never.wav")).error(), NOT_CHOSEN);
  EXPECT_EQ(writes.begin(files, path("sub dir/Take.mp3")).error(), "Ovra Sound saves .wav files.");
  EXPECT_EQ(writes.finish("unknown", 12).error(), "The save is no longer there.");
  // A write the page left alone goes at the next one's start.
  const auto t0 = PendingWrites::Clock::now();
  auto left = writes.begin(files, path("sub dir/Take.wav"), t0);
  ASSERT_TRUE(left.ok()) << left.error();
  auto begun = writes.begin(files, path("sub dir/Take.wav"), t0 + PendingWrites::IDLE + std::chrono::seconds(1));
  ASSERT_TRUE(begun.ok()) << begun.error();
  EXPECT_EQ(temp_files(dir / "sub dir").size(), 1u);
  EXPECT_EQ(writes.finish(left->id, 0).error(), "The save is no longer there.");
  // The new save is filled completely, so finish's length check and WAV check both pass, and the
  // temporary file is renamed over Take.wav.
  fill(begun->fd.get(), whole, whole.size());
  const auto handle = writes.finish(begun->id, whole.size());
  ASSERT_TRUE(handle.ok()) << handle.error();
  EXPECT_EQ(handle->native_path, path("sub dir/Take.wav"));
  EXPECT_EQ(content(target), text(whole));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
  // A finished id is used up; finishing it again is refused.
  EXPECT_EQ(writes.finish(begun->id, whole.size()).error(), "The save is no longer there.");
}

// Once the rename is done the file is replaced: a folder that then cannot be
// flushed must not make the save report a failure the user would act on.
TEST_F(WriteTest, FolderThatCannotBeFlushedAfterTheRenameStillSaves) {
  test::write_file(dir / "sub dir/Take.wav", "old");
  // The flag covers both a page save and an automation export, and both replace an existing or new
  // file in "sub dir".
  folder_flush_fails = true;
  const auto handle = write_sound_blocking(files, path("sub dir/Take.wav"), wav(64, 'n'));
  const auto copy = write_automation_wav(path("sub dir/Copy.wav"), wav(64, 'c'), false);
  // Cleared before the assertions, because a failing ASSERT returns early and would otherwise
  // leave folder flushes failing for the tests that follow.
  folder_flush_fails = false;
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(content(dir / "sub dir/Take.wav"), text(wav(64, 'n')));
  EXPECT_EQ(content(dir / "sub dir/Copy.wav"), text(wav(64, 'c')));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
}

// A grant is of a canonical path: a folder swapped for a symlink after the
// grant, or after the check, is never written through.
TEST_F(WriteTest, SwappedFolderIsNotWrittenThrough) {
  fs::create_directory(dir / "music");
  fs::create_directory(dir / "elsewhere");
  ASSERT_TRUE(remember_path(files, path("music/Take.wav")));
  // After the grant, the granted folder is moved away and a symlink to "elsewhere" takes its name.
  // The canonical path now differs from the one granted, so the save is refused.
  fs::rename(dir / "music", dir / "music-old");
  fs::create_directory_symlink("elsewhere", dir / "music");
  const auto swapped = write_sound_blocking(files, path("music/Take.wav"), wav(44));
  EXPECT_EQ(error_or(swapped, "written"), NOT_CHOSEN);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/Take.wav"));

  // Swapped between the check and the write: the write still lands in the
  // folder that was checked.
  fs::remove(dir / "music");
  // The real folder is put back, so open_save_target resolves and holds this folder before the
  // name is swapped again.
  fs::rename(dir / "music-old", dir / "music");
  auto target = open_save_target(path("music/Take.wav"));
  ASSERT_TRUE(target.ok()) << target.error();
  fs::rename(dir / "music", dir / "music-old");
  fs::create_directory_symlink("elsewhere", dir / "music");
  // The write follows the folder the target opened, now named music-old, and not the symlink that
  // holds its old name.
  ASSERT_TRUE(atomic_write(*target, wav(44, 'n'), WriteMode::replace));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/Take.wav"));
  EXPECT_EQ(content(dir / "music-old/Take.wav"), text(wav(44, 'n')));
}

TEST_F(WriteTest, ReplacedFileKeepsItsModeAndTheTemporaryFileStaysPrivate) {
  struct Case {
    std::string name;
    int old_mode;  // -1: no file yet
    unsigned expected;
  };
  // A fixed umask makes a new file's mode predictable: 0666 with 022 masked out is 0644.
  const mode_t mask = umask(022);
  const std::vector<Case> cases = {{"a.wav", 0640, 0640},
                                   {"b.wav", 0600, 0600},
                                   {"c.wav", 0604, 0604},
                                   {"d.wav", 0755, 0755},
                                   {"new.wav", -1, 0644}};
  for (const auto& c : cases) {
    const fs::path file = dir / "sub dir" / c.name;
    if (c.old_mode >= 0) {
      test::write_file(file, "old");
      ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    auto target = open_save_target(file.string());
    ASSERT_TRUE(target.ok());
    unsigned temp_mode = 0;
    // The callback runs inside atomic_write while the temporary file exists. Before the rename
    // there is exactly one such file, and its mode is recorded.
    ASSERT_TRUE(atomic_write(*target, wav(64), WriteMode::replace, [&] {
      const auto temps = temp_files(dir / "sub dir");
      ASSERT_EQ(temps.size(), 1u);
      temp_mode = mode_of(dir / "sub dir" / temps[0]);
    }));
    EXPECT_EQ(mode_of(file), c.expected) << c.name;
    if (c.old_mode >= 0) {
      EXPECT_EQ(temp_mode, c.expected) << c.name;  // set before the rename
    }
  }
  umask(mask);
}

// Renaming replaces a symlink itself, never the file it points to.
TEST_F(WriteTest, TargetThatIsASymlink) {
  test::write_file(dir / "sub dir/real.wav", "real");
  fs::create_symlink("real.wav", dir / "sub dir/link.wav");
  ASSERT_TRUE(remember_path(files, path("sub dir/link.wav")));
  ASSERT_TRUE(write_sound_blocking(files, path("sub dir/link.wav"), wav(44)).ok());
  EXPECT_FALSE(fs::is_symlink(dir / "sub dir/link.wav"));
  EXPECT_EQ(content(dir / "sub dir/link.wav"), text(wav(44)));
  EXPECT_EQ(content(dir / "sub dir/real.wav"), "real");
}

TEST_F(WriteTest, AutomationCopies) {
  test::write_file(dir / "sub dir/Old.wav", "old bytes");
  // limit is exactly AUTOMATION_WAV_LIMIT bytes and is accepted; over is one byte more and is
  // refused. not_wav is over-sized too, but its first byte is broken, and it reports damaged, so
  // the content check comes before the size check.
  const Buffer limit = wav(AUTOMATION_WAV_LIMIT), over = wav(AUTOMATION_WAV_LIMIT + 1);
  Buffer not_wav = over;
  not_wav[0] = 'X';
  const Buffer small = wav(100);
  // 251 letters plus ".wav" is 255 bytes. The "n" prefix used below makes 256, which the rename
  // refuses.
  const std::string long_name = std::string(251, 'n') + ".wav";  // 255 bytes, the longest name
  struct Case {
    std::string path;
    const Buffer* bytes;
    bool overwrite;
    std::string result;
  };
  // Without overwrite, an existing Old.wav fails when the temporary file is renamed and keeps its
  // bytes. A success returns the number of bytes written, and Copy.wav is written without any
  // grant.
  const std::vector<Case> cases = {
      {"copy.wav", &small, false, "The sound's path must be absolute."},
      {path("missing/copy.wav"), &small, false, "No such file or directory (os error 2)"},
      {path("sub dir/copy.mp3"), &small, false, "Ovra Sound saves .wav files."},
      {path("sub dir/huge.wav"), &not_wav, false, "The sound to save is damaged."},
      {path("sub dir/huge.wav"), &over, false, "Automation WAV exports are limited to 64 MiB."},
      {path("sub dir/Old.wav"), &small, false, "failed to persist temporary file: File exists (os error 17)"},
      {path("sub dir/n" + long_name), &small, false,
       "failed to persist temporary file: File name too long (os error 36)"},
      {path("sub dir/" + long_name), &small, false, "100"},
      {path("sub dir/limit.wav"), &limit, false, "67108864"},
      {path("sub dir/Copy.wav"), &small, true, "100"},  // nothing granted, none needed
  };
  for (const auto& c : cases) {
    const auto result = write_automation_wav(c.path, *c.bytes, c.overwrite);
    // Paths are cut to 80 characters so the long names do not swamp the output.
    EXPECT_EQ(result.ok() ? std::to_string(*result) : result.error(), c.result) << c.path.substr(0, 80);
  }
  EXPECT_EQ(content(dir / "sub dir/Old.wav"), "old bytes");
  EXPECT_FALSE(fs::exists(dir / "sub dir/huge.wav"));
  EXPECT_EQ(fs::file_size(dir / "sub dir/limit.wav"), AUTOMATION_WAV_LIMIT);
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());

  ASSERT_TRUE(write_automation_wav(path("sub dir/Old.wav"), small, true).ok());
  EXPECT_EQ(content(dir / "sub dir/Old.wav"), text(small));
  // Automation exports add no grants to the three from SetUp.
  EXPECT_EQ(granted_count(files), 3u);
}

TEST_F(WriteTest, TargetAppearingBeforeANoClobberRename) {
  auto target = open_save_target(path("sub dir/race.wav"));
  ASSERT_TRUE(target.ok());
  // The callback creates the target after the temporary file is written but before the no-clobber
  // rename. The rename then fails with EEXIST, the other writer's file survives, and the temporary
  // file is removed.
  const auto result = atomic_write(*target, wav(4096), WriteMode::no_clobber,
                                   [&] { test::write_file(dir / "sub dir/race.wav", "the other writer"); });
  EXPECT_EQ(error_or(result, "written"), "failed to persist temporary file: File exists (os error 17)");
  EXPECT_EQ(content(dir / "sub dir/race.wav"), "the other writer");
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
}

// A write that stops midway at the file-size limit: without the signal
// ignored, the process would die and leave its temporary file.
TEST_F(WriteTest, WritePastTheFileSizeLimit) {
  test::write_file(dir / "sub dir/Take.wav", std::string(100000, 'o'));
  // The limit is set in a child process so it applies only there; both writes go past 1 MiB, while
  // the old 100000-byte file stays under it.
  const auto message = test::in_child([&] {
    // Soft and hard limits are both set to 1 MiB.
    rlimit limit{1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    const auto page = write_sound_blocking(files, path("sub dir/Take.wav"), wav(4 << 20));
    const auto agent = write_automation_wav(path("sub dir/Take.wav"), wav(2 << 20), true);
    return error_or(page, "written") + " | " + error_or(agent, "written");
  });
  EXPECT_EQ(message, "File too large (os error 27) | File too large (os error 27)");
  EXPECT_EQ(content(dir / "sub dir/Take.wav"), std::string(100000, 'o'));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
}

// A full disk: a 1 MiB tmpfs in a mount namespace of the child's own.
TEST_F(WriteTest, FullDisk) {
  fs::create_directory(dir / "small");
  const std::string small = path("small");
  const auto message = test::in_child([&] {
    // A mount namespace of the child's own, with every mount made private so the tmpfs does not
    // show up in the parent. Any failed step returns a "skip:" message instead of a result.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("skip: ") + std::strerror(errno);
    }
    SoundFiles granted;
    const std::string target = small + "/Take.wav";
    // 300000 bytes fit in the 1 MiB tmpfs, so this no-clobber export creates Take.wav.
    std::string out = error_or(write_automation_wav(target, wav(300000, 'o'), false), "written");
    if (!remember_path(granted, target)) return std::string("grant failed");
    // A 2 MiB page save cannot fit, so it fails with ENOSPC and must leave the 300000-byte file in
    // place.
    out += " | " + error_or(write_sound_blocking(granted, target, wav(2 << 20, 'n')), "written");
    SoundFiles scratch;
    // Read back with a fresh SoundFiles, because the sound is read by path.
    const auto after = read_sound_bytes(target, scratch);
    out += " | " + std::string(after.ok() && *after == wav(300000, 'o') ? "old bytes" : "changed");
    std::size_t leftovers = 0;
    // Counts every entry other than Take.wav; each one adds 1, so any temporary file left behind
    // shows up here.
    for (const auto& e : fs::directory_iterator(small)) leftovers += e.path().filename() != "Take.wav";
    return out + " | " + std::to_string(leftovers) + " other files";
  });
  if (message.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot mount a small tmpfs here (" << message << ")";
  EXPECT_EQ(message, "written | No space left on device (os error 28) | old bytes | 0 other files");
}

TEST_F(WriteTest, ReadOnlyFolder) {
  // Changing to uid and gid 65534 needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody on a folder owned by another user";
  fs::create_directory(dir / "locked");
  test::write_file(dir / "locked/Take.wav", "old");
  // The folder becomes 0755 and stays owned by the test's user, so the child can enter it but
  // cannot create a file in it. The file itself is 0777, which shows the refusal comes from the
  // folder and not from the file.
  fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "locked/Take.wav", fs::perms::all);
  const auto message = test::in_child([&] {
    // Supplementary groups and the group are dropped while the child is still root; once setuid
    // has run, neither could be changed.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
    SoundFiles granted;
    if (!remember_path(granted, path("locked/Take.wav"))) return std::string("grant failed");
    // The path check, the page save and the export each report the same error as the operating
    // system.
    return error_or(check_automation_wav_path(path("locked/New.wav"), false), "usable") + " | " +
           error_or(write_sound_blocking(granted, path("locked/Take.wav"), wav(44)), "written") + " | " +
           error_or(write_automation_wav(path("locked/New.wav"), wav(44), false), "written");
  });
  EXPECT_EQ(message,
            "Permission denied (os error 13) | Permission denied (os error 13) | Permission denied (os error 13)");
  EXPECT_EQ(content(dir / "locked/Take.wav"), "old");
  EXPECT_TRUE(temp_files(dir / "locked").empty());
}

// A folder on a file system mounted read-only, in a mount namespace of the
// child's own: refused before the export with the text the write gives.
TEST_F(WriteTest, ReadOnlyFileSystem) {
  fs::create_directory(dir / "frozen");
  const std::string frozen = path("frozen");
  const auto message = test::in_child([&] {
    // A read-only bind needs two steps: the folder is bind-mounted onto itself, then that mount is
    // remounted read-only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(frozen.c_str(), frozen.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, frozen.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: ") + std::strerror(errno);
    }
    // Overwrite is set, so the refusal comes from the file system and not from a file that already
    // exists.
    return error_or(check_automation_wav_path(frozen + "/New.wav", true), "usable") + " | " +
           error_or(write_automation_wav(frozen + "/New.wav", wav(44), true), "written");
  });
  if (message.rfind("skip: ", 0) == 0) GTEST_SKIP() << "cannot mount read-only here (" << message << ")";
  EXPECT_EQ(message, "Read-only file system (os error 30) | Read-only file system (os error 30)");
}

// What save_sound asks before the page exports gives the very texts the write
// would give after it, so an agent hears one refusal either way.
TEST_F(WriteTest, AutomationPathChecksAgreeWithTheWrite) {
  test::write_file(dir / "sub dir/Old.wav", "old bytes");
  // A folder named like a sound and a symlink to an existing file show how the check and the write
  // treat names that are taken by something other than a regular file.
  fs::create_directory(dir / "sub dir/Folder.wav");
  fs::create_symlink("Old.wav", dir / "sub dir/Link.wav");
  const std::string exists = "failed to persist temporary file: File exists (os error 17)";
  const struct {
    std::string path;
    bool overwrite;
    std::string result;
  } cases[] = {
      {"copy.wav", false, "The sound's path must be absolute."},
      {path("missing/copy.wav"), false, "No such file or directory (os error 2)"},
      {path("sub dir/Old.wav/x.wav"), false, "Not a directory (os error 20)"},
      {path("sub dir/copy.mp3"), true, "Ovra Sound saves .wav files."},
      {path("sub dir/Old.wav"), false, exists},
      {path("sub dir/Link.wav"), false, exists},
      {path("sub dir/Folder.wav"), false, exists},
      {path("sub dir/Folder.wav"), true, "failed to persist temporary file: Is a directory (os error 21)"},
      {path("sub dir/" + std::string(256, 'n') + ".wav"), false,
       "failed to persist temporary file: File name too long (os error 36)"},
      {path("sub dir/Old.wav"), true, "ok"},
      {path("sub dir/Link.wav"), true, "ok"},  // the link is replaced, not followed
      {path("sub dir/New.wav"), false, "ok"},
  };
  // Only checks are made here, so no row changes the folder.
  for (const auto& c : cases) {
    EXPECT_EQ(error_or(check_automation_wav_path(c.path, c.overwrite), "ok"), c.result) << c.path.substr(0, 80);
  }
  // The write keeps its own checks; in this order each case finds the folder as the checks did.
  for (const auto& c : cases) {
    EXPECT_EQ(error_or(write_automation_wav(c.path, wav(100), c.overwrite), "ok"), c.result) << c.path.substr(0, 80);
  }
  // The overwrite of Old.wav wrote 100 bytes of WAV, and the overwrite of Link.wav replaced the
  // link with a regular file.
  EXPECT_EQ(content(dir / "sub dir/Old.wav"), text(wav(100)));
  EXPECT_FALSE(fs::is_symlink(dir / "sub dir/Link.wav"));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
}

// Two writers on one target and a reader: every read sees one whole version.
TEST_F(WriteTest, RacingWritersNeverMix) {
  // Each version is 1 MiB. Take.wav starts as a, so the reader never sees a missing file.
  const Buffer a = wav(1 << 20, 'a'), b = wav(1 << 20, 'b');
  ASSERT_TRUE(write_sound_blocking(files, path("sub dir/Take.wav"), a).ok());
  // Set only after both writers have joined; it stops the reader loop.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, mixed{0}, reads{0};
  auto writer = [&](const Buffer& bytes) {
    for (int i = 0; i < 15; ++i) {
      if (!write_sound_blocking(files, path("sub dir/Take.wav"), bytes).ok()) ++failures;
    }
  };
  std::thread reader([&] {
    while (!done) {
      SoundFiles scratch;
      const auto got = read_sound_bytes(path("sub dir/Take.wav"), scratch);
      // A failed read counts as mixed as well, since every read should find one whole version.
      if (!got.ok() || (*got != a && *got != b)) ++mixed;
      ++reads;
    }
  });
  // std::cref passes each buffer by reference; a plain argument would be copied into the thread.
  std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
  w1.join();
  w2.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  const std::string final_bytes = content(dir / "sub dir/Take.wav");
  EXPECT_TRUE(final_bytes == text(a) || final_bytes == text(b));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());

  // No-clobber racers: exactly one wins, the other fails, nothing is left over.
  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  // Two no-clobber exports race on a new name. Exactly one of the renames can succeed, and the
  // loser must clean up its temporary file.
  for (const Buffer* bytes : {&a, &b}) {
    // bytes is captured by value because the loop variable changes before the thread may read it.
    racers.emplace_back([&, bytes] {
      if (write_automation_wav(path("sub dir/Once.wav"), *bytes, false).ok()) ++wins;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(wins, 1);
  const std::string once = content(dir / "sub dir/Once.wav");
  EXPECT_TRUE(once == text(a) || once == text(b));
  EXPECT_TRUE(temp_files(dir / "sub dir").empty());
}

}  // namespace
}  // namespace ovra::sounds
