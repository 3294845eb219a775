#pragma once
// Checks the file service applies to every path and body from the page or an
// agent before it reads or writes. Each returns a value or the sentence the
// caller passes on unchanged.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace ovra::sounds {

using Bytes = std::span<const std::uint8_t>;

// Lower-case (A-Z only) extension of the last name; empty when there is none.
std::string file_extension(std::string_view path);

// Canonical parent joined with the last name as typed.
Result<std::string> check_save_path(const std::string& path);

Status check_wav_bytes(std::string_view path, Bytes bytes);

Status validate_project(std::string_view path, Bytes bytes);

// Expected file size for the header's layer list and data start.
Result<std::uint64_t> project_layer_sizes(const nlohmann::json& layers, std::uint64_t data_start);

Failure project_damaged_error();

}  // namespace ovra::sounds
