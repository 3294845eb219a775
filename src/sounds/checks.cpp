/*
 * Checks paths and bytes before a sound is saved or a project accepted. open_save_target opens the
 * parent folder as a descriptor and gets its canonical path through folder_path. It returns the
 * target holding that descriptor, so later steps resolve the name against the same folder;
 * check_save_path keeps only the path. validate_project reads a project's length-prefixed JSON
 * header. It requires the file size to equal the aligned end of the header plus every layer's
 * samples, as project_layer_sizes adds them.
 */
#include "sounds/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/json_read.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "sounds/files.h"

namespace ovra::sounds {

std::string file_extension(std::string_view path) {
  const auto name = last_name(path);
  if (!name) return {};
  const auto dot = name->find_last_of('.');
  // A dot at the start or the end gives no extension. The names ".wav" and "take." give none,
  // while "Take.WAV" gives "wav" after the ASCII lowering below.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return {};
  std::string extension(name->substr(dot + 1));
  if (!is_valid_utf8(extension)) return {};
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

Result<std::string> folder_path(int fd, const std::string& opened) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(last_os_error());
  if (st.st_nlink == 0) return fail(os_error_text(ENOENT));  // removed meanwhile
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
  // A result that fills the whole buffer may have been cut short, and one not starting with a
  // slash is no usable path. Either case falls back to realpath on the path that was opened.
  if (n >= 0 && static_cast<std::size_t>(n) < buffer.size()) {
    buffer.resize(static_cast<std::size_t>(n));
    if (!buffer.empty() && buffer.front() == '/') return buffer;
  }
  char* resolved = realpath(opened.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<SaveTarget> open_save_target(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail("The sound's path must be absolute.");
  const auto slash = path.find_last_of('/');
  // A path made only of slashes has no parent; "/x.wav" has "/", and "/a/b/x.wav" has "/a/b".
  const std::string parent = path.find_first_not_of('/') == std::string::npos ? std::string()
                             : slash == 0                                     ? std::string("/")
                                                                              : path.substr(0, slash);
  if (parent.empty()) return fail("The sound needs a parent folder.");
  // No file name holds a NUL byte; the system would cut the path there.
  if (path.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  // O_PATH needs no read permission on the folder. The descriptor is kept in the SaveTarget, so
  // the later checks and the write resolve the name against this same folder.
  UniqueFd folder(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(last_os_error());
  auto canonical = folder_path(folder.get(), parent);
  if (!canonical) return canonical.failure();
  const auto name = last_name(path);
  if (!name) return fail("The sound needs a filename.");
  std::string target = *canonical;
  if (target.back() != '/') target.push_back('/');
  target.append(*name);
  return SaveTarget{std::move(target), std::string(*name), std::move(folder)};
}

Result<std::string> check_save_path(const std::string& path) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  return std::move(target->path);
}

Status check_wav_name(std::string_view path) {
  if (file_extension(path) != "wav") return fail("Ovra Sound saves .wav files.");
  return {};
}

Status check_wav_bytes(std::string_view path, Bytes bytes) {
  if (auto name = check_wav_name(path); !name) return name;
  // The compares run only once the size check has passed; they read the tags at offsets 0 and 8.
  if (bytes.size() < WAV_MINIMUM_SIZE || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("The sound to save is damaged.");
  }
  return {};
}

Failure project_damaged_error() { return Failure{"The Ovra Sound project is damaged or uses an unsupported version."}; }

namespace {

// An integer written as plain digits (no sign, fraction or exponent) within max.
bool plain_count(const nlohmann::json& entry, const char* key, std::uint64_t low, std::uint64_t high,
                 std::uint64_t& out) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  // is_number_unsigned rejects negatives and numbers written with a fraction or exponent, so a
  // value like 2.0 fails.
  return out >= low && out <= high;
}

}  // namespace

Result<std::uint64_t> project_layer_sizes(const nlohmann::json& layers, std::uint64_t data_start) {
  if (!layers.is_array()) return project_damaged_error();
  std::uint64_t total = data_start;
  for (const auto& entry : layers) {
    if (!entry.is_object()) return project_damaged_error();
    std::uint64_t frames = 0, channels = 0;
    if (!plain_count(entry, "frames", 0, PROJECT_MAX_FRAMES, frames)) return project_damaged_error();
    if (!plain_count(entry, "channelCount", 1, PROJECT_MAX_CHANNELS, channels)) return project_damaged_error();
    total += frames * channels * 4;  // at most 2^32 per entry, 2^39 in all: no overflow
  }
  return total;
}

Status validate_project(std::string_view path, Bytes bytes) {
  const std::uint64_t size = bytes.size();
  if (file_extension(path) != PROJECT_EXTENSION) return project_damaged_error();
  if (size < PROJECT_PREAMBLE || size > PROJECT_SIZE_LIMIT ||
      std::memcmp(bytes.data(), PROJECT_MAGIC.data(), PROJECT_MAGIC.size()) != 0) {
    return project_damaged_error();
  }
  // The header length is a little-endian 32-bit count in bytes 8 to 11.
  const std::uint32_t n = static_cast<std::uint32_t>(bytes[8]) | static_cast<std::uint32_t>(bytes[9]) << 8 |
                          static_cast<std::uint32_t>(bytes[10]) << 16 | static_cast<std::uint32_t>(bytes[11]) << 24;
  if (n == 0 || n > facts::PROJECT_HEADER_LIMIT || PROJECT_PREAMBLE + std::uint64_t{n} > size)
    return project_damaged_error();
  const std::string_view header(reinterpret_cast<const char*>(bytes.data() + PROJECT_PREAMBLE), n);
  if (!is_valid_utf8(header)) return project_damaged_error();
  const auto value = read_json(header);
  if (!value) return project_damaged_error();
  if (!value->is_object()) return project_damaged_error();
  const auto layers = value->find("layers");
  if (layers == value->end() || !layers->is_array() || layers->empty() || layers->size() > PROJECT_MAX_LAYERS) {
    return project_damaged_error();
  }
  // Layer data starts at the header's end rounded up to a multiple of four: an end of 13 gives 16,
  // and an end of 16 stays 16.
  const std::uint64_t data_start = (PROJECT_PREAMBLE + std::uint64_t{n} + 3) / 4 * 4;
  const auto expected = project_layer_sizes(*layers, data_start);
  // The size must match exactly, so both trailing and missing bytes mark the file damaged.
  if (!expected || *expected != size) return project_damaged_error();
  return {};
}

}  // namespace ovra::sounds
