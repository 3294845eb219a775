/*
 * Reads a cut recipe and plans where its clips go. read_recipe loads a size-limited JSON file,
 * checks format, version and limits, and builds a Recipe whose sources are deduplicated by device
 * and inode, each cut pointing at its source by index. read_source rereads a source and checks its
 * SHA-256 when the recipe gave one. find_output_folder, make_output_folder and clip_target resolve
 * the --out folder and each clip path folder by folder through descriptors, refusing any step that
 * resolves outside the folder. MadeFolders records the directories made so remove_empty can take
 * them back.
 */
#include "runner/cuts.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/ascii.h"
#include "base/json_read.h"
#include "base/os_error.h"
#include "sounds/files.h"
#include "sounds/read.h"

namespace ovra::runner {
namespace {

using nlohmann::json;

// O_NONBLOCK keeps the open from waiting on a FIFO with no writer, which the regular-file check
// then refuses. O_NOCTTY keeps a terminal from becoming the controlling one.
Result<std::string> read_text(const std::string& path) {
  const std::string too_large = path + ": a cut recipe is limited to " + std::to_string(RECIPE_SIZE_LIMIT) + " bytes";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(path + ": " + last_os_error());
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(path + ": " + last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(path + ": " + sounds::NOT_REGULAR_FILE_ERROR);
  // The size fstat reports rejects an oversized file before any read.
  if (static_cast<std::uint64_t>(st.st_size) > RECIPE_SIZE_LIMIT) return fail(too_large);
  // Read one byte past the limit at most: a file may grow meanwhile, and a
  // kernel file says 0 whatever it holds.
  std::string text;
  char piece[65536];
  for (;;) {
    // room drops to 1 once text holds exactly the limit, and one more byte proves the file too
    // large. With a limit L and L bytes read, the next read asks for a single byte.
    const std::size_t room = RECIPE_SIZE_LIMIT + 1 - text.size();
    const ssize_t got = read(fd.get(), piece, std::min(sizeof piece, room));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(path + ": " + last_os_error());
    }
    if (got == 0) return text;
    text.append(piece, static_cast<std::size_t>(got));
    if (text.size() > RECIPE_SIZE_LIMIT) return fail(too_large);
  }
}

// Accepts exactly 64 ASCII hex digits in either case; read_recipe lowercases the digest it keeps.
bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!g_ascii_isxdigit(c)) return false;
  }
  return true;
}

// The source named `file`, added once per file however it is named.
Result<std::size_t> add_source(Recipe& recipe, const std::filesystem::path& folder, const std::string& file) {
  const std::string path = (folder / file).string();
  // The system would cut a name at a NUL byte and find another file.
  if (file.find('\0') != std::string::npos) return fail(file + ": " + os_error_text(EINVAL));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(file + ": " + last_os_error());
  for (std::size_t i = 0; i < recipe.sources.size(); ++i) {
    if (recipe.sources[i].device == st.st_dev && recipe.sources[i].inode == st.st_ino) return i;
  }
  recipe.sources.push_back(Source{path, file, st.st_dev, st.st_ino, std::nullopt});
  return recipe.sources.size() - 1;
}

// The name of a source or a clip: text, no longer than a path may be.
// `what` says what the member must hold, for the message.
Result<std::string> name_member(const json& entry, const char* key, const std::string& where, const char* what) {
  // A non-object entry and a missing or non-string member give the same message, e.g. "r.json:
  // cuts[2].clip must name a .wav file".
  const json* value = entry.is_object() ? member(entry, key) : nullptr;
  const std::string named = where + "." + key;
  if (!value || !value->is_string()) return fail(named + " must name " + what);
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > RECIPE_MAX_NAME) {
    return fail(named + " is longer than " + std::to_string(RECIPE_MAX_NAME) + " bytes");
  }
  return text;
}

// Compares whole path components: /out/a is inside /out but /outer is not, and every path is
// inside "/".
bool inside(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

}  // namespace

Result<Recipe> read_recipe(const std::string& path) {
  auto text = read_text(path);
  if (!text) return text.failure();
  auto value = read_json(*text, JSON_MAX_DEPTH, RECIPE_MAX_VALUES);
  if (!value) return fail(path + ": not JSON: " + value.error());
  const json& root = *value;
  if (!root.is_object()) return fail(path + ": a cut recipe is a JSON object");
  const json* format = member(root, "format");
  // Both format names are accepted the same way; nothing else about the recipe depends on which
  // one it uses.
  if (!format || !format->is_string() || (*format != "OvraSoundCuts" && *format != "SoundCuts")) {
    return fail(path + ": format must be \"OvraSoundCuts\" or \"SoundCuts\"");
  }
  const json* version = member(root, "version");
  // is_number_unsigned rejects 1.0 stored as a float and -1, so only the integer 1 passes.
  if (!version || !version->is_number_unsigned() || *version != 1) return fail(path + ": version must be 1");
  const json* cuts = member(root, "cuts");
  if (!cuts || !cuts->is_array()) return fail(path + ": cuts must be an array");
  if (cuts->size() > RECIPE_MAX_CUTS) {
    return fail(path + ": a cut recipe is limited to " + std::to_string(RECIPE_MAX_CUTS) + " cuts");
  }

  // Relative source names are resolved against the recipe's own folder, not the working directory.
  const auto folder = std::filesystem::absolute(path).parent_path();
  Recipe recipe;
  // sources is optional; without it, every source comes from the cuts and has no digest.
  if (const json* sources = member(root, "sources")) {
    if (!sources->is_array()) return fail(path + ": sources must be an array");
    if (sources->size() > RECIPE_MAX_SOURCES) {
      return fail(path + ": a cut recipe is limited to " + std::to_string(RECIPE_MAX_SOURCES) + " sources");
    }
    for (std::size_t i = 0; i < sources->size(); ++i) {
      const json& entry = (*sources)[i];
      const std::string where = path + ": sources[" + std::to_string(i) + "]";
      auto file = name_member(entry, "file", where, "a file");
      if (!file) return file.failure();
      if (file->empty()) return fail(where + ".file must name a file");
      auto index = add_source(recipe, folder, *file);
      if (!index) return index.failure();
      // Two entries that name one file, even under different names, reach the same source. Their
      // digests must agree once lowercased.
      if (const json* sha = member(entry, "sha256")) {
        if (!sha->is_string() || !is_hex_digest(sha->get<std::string>())) {
          return fail(where + ".sha256 must be 64 hexadecimal digits");
        }
        const std::string digest = to_lower(sha->get_ref<const std::string&>());
        auto& source = recipe.sources[*index];
        if (source.sha256 && *source.sha256 != digest) return fail(where + " gives a second SHA-256 for one file");
        source.sha256 = digest;
      }
    }
  }
  // A cut may name a file that sources does not list; add_source adds it without a digest.
  for (std::size_t i = 0; i < cuts->size(); ++i) {
    const json& entry = (*cuts)[i];
    const std::string where = path + ": cuts[" + std::to_string(i) + "]";
    if (!entry.is_object()) return fail(where + " must be an object");
    auto file = name_member(entry, "file", where, "a file");
    if (!file) return file.failure();
    if (file->empty()) return fail(where + ".file must name a file");
    // An empty clip name passes here; clip_target refuses it later.
    auto clip = name_member(entry, "clip", where, "a .wav file");
    if (!clip) return clip.failure();
    auto index = add_source(recipe, folder, *file);
    if (!index) return index.failure();
    // The options are the cut object without file and clip; the rest goes to the engine unchecked
    // here.
    json options = entry;
    options.erase("file");
    options.erase("clip");
    recipe.cuts.push_back(Cut{*index, std::move(*clip), std::move(options)});
  }
  return recipe;
}

// g_checksum_get_string gives the digest as lowercase hex, matching the lowercased digests
// read_recipe keeps.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  // Fed in pieces: the length parameter is signed.
  constexpr std::size_t PIECE = std::size_t{1} << 30;
  for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
    g_checksum_update(checksum, bytes.data() + at, static_cast<gssize>(std::min(PIECE, bytes.size() - at)));
  }
  return g_checksum_get_string(checksum);
}

Result<std::vector<std::uint8_t>> read_source(const Source& source) {
  sounds::SoundFiles read;  // the reader's grants mean nothing here
  const std::string path = std::filesystem::absolute(source.path).string();
  auto bytes = sounds::read_sound_bytes(path, read);
  if (!bytes) return fail(source.file + ": " + bytes.error());
  if (source.sha256) {
    const std::string actual = sha256_hex(*bytes);
    if (actual != *source.sha256) {
      return fail(source.file + ": SHA-256 is " + actual + ", the recipe expects " + *source.sha256);
    }
  }
  return bytes;
}

// O_PATH opens the folder without needing read permission. A missing folder is planned, not made:
// weakly_canonical resolves the part that exists and keeps the rest as given. An existing folder
// gets its canonical path from sounds::folder_path and keeps the open descriptor.
Result<OutputFolder> find_output_folder(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // Made only when the first clip is written: named by the folders that
    // exist and the rest as given.
    std::error_code error;
    auto planned = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
    if (error) return fail(path + ": " + os_error_text(error.value()));
    std::string named = planned.lexically_normal().string();
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    return OutputFolder{path, std::move(named), UniqueFd()};
  }
  if (!fd) return fail(path + ": " + last_os_error());
  auto canonical = sounds::folder_path(fd.get(), path);
  if (!canonical) return fail(path + ": " + canonical.error());
  return OutputFolder{path, std::move(*canonical), std::move(fd)};
}

// Removes folders in the reverse of the order they were added, so a subfolder goes before its
// parent. rmdir fails on a folder that still holds a file, and its result is ignored.
void MadeFolders::remove_empty() {
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) rmdir(it->c_str());
  paths_.clear();
}

// Does nothing once out has a descriptor. Otherwise it walks up from the given path with lstat
// until something exists, then makes the missing folders from the root down. An EEXIST from
// another maker is accepted but not recorded, so only folders made here are recorded.
Status make_output_folder(OutputFolder& out, MadeFolders& made) {
  if (out.fd) return {};
  // The missing folders, nearest the root first, each made and recorded.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (auto at = std::filesystem::absolute(out.given).lexically_normal(); lstat(at.c_str(), &st) != 0;
       at = at.parent_path()) {
    // Any error but ENOENT fails, and so does reaching the root without finding anything.
    if (errno != ENOENT || at == at.parent_path()) return fail(out.given + ": " + last_os_error());
    // A path ending in a slash has no filename and names the same folder as its parent_path, so
    // that folder is not listed twice.
    if (at.has_filename()) missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0777) == 0) {
      made.add(it->string());
    } else if (errno != EEXIST) {
      return fail(out.given + ": " + last_os_error());
    }
  }
  // Opened again to get both its descriptor and its canonical path.
  auto found = find_output_folder(out.given);
  if (!found) return found.failure();
  if (!found->fd) return fail(out.given + ": " + os_error_text(ENOENT));  // removed meanwhile
  out = std::move(*found);
  return {};
}

// Splits clip on '/', dropping empty and "." parts and refusing "..", absolute names and NULs.
// "hits//./hit-1.wav" gives the folder hits and the name hit-1.wav, and the last part must have
// the extension wav.
Result<sounds::SaveTarget> clip_target(const OutputFolder& out, const std::string& clip, MadeFolders* made) {
  const bool make = made != nullptr;
  const std::string where = "clip " + clip;
  if (clip.empty() || clip.front() == '/' || clip.find('\0') != std::string::npos) {
    return fail(where + ": must be a relative path under --out");
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= clip.size();) {
    const std::size_t slash = std::min(clip.find('/', at), clip.size());
    const std::string part = clip.substr(at, slash - at);
    if (part == "..") return fail(where + ": must be a relative path under --out");
    // Refused here, before any clip is made, rather than when its folder or file is.
    if (part.size() > NAME_MAX) return fail(where + ": " + os_error_text(ENAMETOOLONG));
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  // A trailing slash, or a name made only of dots and slashes such as "./", leaves no file name.
  if (clip.back() == '/' || parts.empty() || sounds::file_extension(parts.back()) != "wav") {
    return fail(where + ": must end in .wav");
  }
  const std::string name = parts.back();
  parts.pop_back();
  // Making folders needs an output folder that exists, so make_output_folder has to run first.
  if (make && !out.fd) return fail(where + ": " + os_error_text(ENOENT));

  // Folder by folder, each resolved and checked before anything is made in it,
  // so a link that leads out is refused before it is followed any further.
  // Without `make`, the first missing folder ends the walk: nothing can be
  // beyond it.
  UniqueFd folder;
  if (out.fd) {
    // A duplicate, so out.fd stays open and owned by out while the walk moves folder from one
    // directory to the next.
    folder.reset(fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return fail(where + ": " + last_os_error());
  }
  std::string canonical = out.path;
  for (const auto& part : parts) {
    // Once a folder is missing, which can only happen without make, the remaining parts are
    // appended by name unchecked.
    if (!folder) {
      canonical += "/" + part;
      continue;
    }
    UniqueFd next(openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      if (!make) {
        // A dangling link here would fail the write after all the work.
        struct stat st {};
        if (fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return fail(where + ": " + os_error_text(ENOENT));
        }
        folder.reset();
        canonical += "/" + part;
        continue;
      }
      // Made relative to the open parent descriptor. An EEXIST from a race is accepted and the
      // existing folder is opened below, but only a folder made here is recorded for remove_empty.
      if (mkdirat(folder.get(), part.c_str(), 0777) == 0) {
        made->add(canonical + "/" + part);
      } else if (errno != EEXIST) {
        return fail(where + ": " + last_os_error());
      }
      next.reset(openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!next) return fail(where + ": " + last_os_error());
    // Each step's real path comes from the opened descriptor, so a symlinked part is resolved and
    // checked with inside. With --out /home/u/clips, a part hits that links to /tmp fails here.
    auto resolved = sounds::folder_path(next.get(), canonical + "/" + part);
    if (!resolved) return fail(where + ": " + resolved.error());
    if (!inside(out.path, *resolved)) return fail(where + ": leads outside the output folder");
    canonical = std::move(*resolved);
    folder = std::move(next);
  }
  std::string target = canonical;
  // Skips the separator when canonical already ends in one, as the root "/" does.
  if (target.back() != '/') target.push_back('/');
  target.append(name);
  // folder is empty when a check-only walk found a missing folder; otherwise it is the open
  // descriptor of the clip's folder.
  return sounds::SaveTarget{std::move(target), name, std::move(folder)};
}

}  // namespace ovra::runner
