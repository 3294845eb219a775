#pragma once
// Cut recipes and where their clips go. A recipe (format "OvraSoundCuts" or
// "SoundCuts", version 1) lists cuts, each naming a source `file` relative to
// the recipe, a `.wav` `clip` relative to the output folder and the clip
// preparation options; optional `sources` pin files by SHA-256. Nothing here
// writes a clip: it reads, checks and finds the targets.
#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "sounds/checks.h"

namespace ovra::runner {

// One file the batch reads; two names of one file are one source.
struct Source {
  std::string path;  // absolute: the recipe's folder joined with `file`
  std::string file;  // as the recipe names it, for messages
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::string> sha256;  // lower-case hexadecimal
};

struct Cut {
  std::size_t source = 0;  // index into Recipe::sources
  std::string clip;        // as the recipe names it
  nlohmann::json options;  // every other member of the cut
};

struct Recipe {
  std::vector<Source> sources;
  std::vector<Cut> cuts;
};

// Limits of a recipe: its file, the JSON values it holds, its lists and the
// names in them; each a clear refusal before anything is read or written.
inline constexpr std::uint64_t RECIPE_SIZE_LIMIT = 4u << 20;
inline constexpr std::size_t RECIPE_MAX_VALUES = 1u << 18;
inline constexpr std::size_t RECIPE_MAX_CUTS = 10'000;
inline constexpr std::size_t RECIPE_MAX_SOURCES = 10'000;
inline constexpr std::size_t RECIPE_MAX_NAME = 4096;  // bytes, as a path

// Reads and checks a recipe; every source must exist.
Result<Recipe> read_recipe(const std::string& path);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The bytes of a source, checked against its SHA-256 when the recipe gives one.
Result<std::vector<std::uint8_t>> read_source(const Source& source);

// The output folder; made only when the first clip is written, so a batch
// that fails its checks leaves nothing behind.
struct OutputFolder {
  std::string given;  // as the command line names it
  std::string path;   // canonical; for a folder yet to be made, below its nearest existing folder
  UniqueFd fd;        // O_PATH, empty while the folder does not exist
};
// Finds the folder and makes nothing.
Result<OutputFolder> find_output_folder(const std::string& path);

// The folders a run made, in order, so that a run that fails takes away those
// it left empty; a folder that holds an earlier clip stays.
class MadeFolders {
 public:
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void remove_empty();

 private:
  std::vector<std::string> paths_;
};

// Makes the folder when missing and holds it open.
Status make_output_folder(OutputFolder& out, MadeFolders& made);

// The target of `clip` inside the output folder. Absolute paths, "..", names
// without .wav or longer than a name may be, and folders (links included)
// that lead out of the output folder are refused before anything is made
// beyond them. Missing folders on the way are made only with `made` (which
// needs the output folder made), and recorded there; without it the target's
// `folder` is empty where a folder is missing, and then nothing exists at its
// path either.
Result<sounds::SaveTarget> clip_target(const OutputFolder& out, const std::string& clip, MadeFolders* made);

}  // namespace ovra::runner
