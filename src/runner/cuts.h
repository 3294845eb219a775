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

// Reads and checks a recipe; every source must exist.
Result<Recipe> read_recipe(const std::string& path);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The bytes of a source, checked against its SHA-256 when the recipe gives one.
Result<std::vector<std::uint8_t>> read_source(const Source& source);

// The output folder, created when missing, held open; `path` is canonical.
struct OutputFolder {
  std::string path;
  UniqueFd fd;
};
Result<OutputFolder> open_output_folder(const std::string& path);

// The target of `clip` inside the output folder, missing folders created on
// the way. Absolute paths, "..", names without .wav and folders (links
// included) that lead out of the output folder are refused before anything
// is made beyond them.
Result<sounds::SaveTarget> clip_target(const OutputFolder& out, const std::string& clip);

}  // namespace ovra::runner
