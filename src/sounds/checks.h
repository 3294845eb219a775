#pragma once
// Checks the file service applies to every path and body from the page or an
// agent before it reads or writes. Each returns a value or the sentence the
// caller passes on unchanged.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/facts.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace ovra::sounds {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view PROJECT_EXTENSION = facts::PROJECT_EXTENSION;

// The project format: its magic, then the header's length (32 bits) and the
// header; the limits of the whole file and its layer list.
inline constexpr std::string_view PROJECT_MAGIC = facts::PROJECT_MAGIC;
inline constexpr std::size_t PROJECT_PREAMBLE = PROJECT_MAGIC.size() + 4;
inline constexpr std::uint64_t PROJECT_SIZE_LIMIT = facts::PROJECT_SIZE_LIMIT;
inline constexpr std::size_t PROJECT_MAX_LAYERS = facts::MAX_LAYERS;
// Every sample is a 32-bit float, so no layer has more frames than this.
inline constexpr std::uint64_t PROJECT_MAX_FRAMES = PROJECT_SIZE_LIMIT / 4;
inline constexpr std::uint64_t PROJECT_MAX_CHANNELS = facts::MAX_CHANNELS;
inline constexpr std::size_t WAV_MINIMUM_SIZE = 44;

// Lower-case (A-Z only) extension of the last name; empty when there is none.
std::string file_extension(std::string_view path);

// A save target whose folder is held open: writes go relative to `folder`, so
// a folder swapped for a symlink after the check is never written through.
struct SaveTarget {
  std::string path;  // canonical folder + "/" + name
  std::string name;  // last name as typed
  UniqueFd folder;   // O_PATH descriptor of the canonical folder
};

// The path of an open folder as the kernel names it now (links resolved);
// realpath of `opened`, the name it was opened by, when /proc is not there.
Result<std::string> folder_path(int fd, const std::string& opened);

// check_save_path keeping the folder open.
Result<SaveTarget> open_save_target(const std::string& path);

// Canonical parent joined with the last name as typed.
Result<std::string> check_save_path(const std::string& path);

// The name half of check_wav_bytes: a .wav extension.
Status check_wav_name(std::string_view path);

Status check_wav_bytes(std::string_view path, Bytes bytes);

Status validate_project(std::string_view path, Bytes bytes);

// Expected file size for the header's layer list and data start.
Result<std::uint64_t> project_layer_sizes(const nlohmann::json& layers, std::uint64_t data_start);

Failure project_damaged_error();

}  // namespace ovra::sounds
