#include "sounds/checks.h"

#include <cstring>

#include "lib/utf8.h"

namespace ovra::sounds {

std::string file_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string extension(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return {};
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

Status check_wav_bytes(std::string_view path, Bytes bytes) {
  if (file_extension(path) != "wav") return fail("Ovra Sound saves .wav files.");
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("The sound to save is damaged.");
  }
  return {};
}

Failure project_damaged_error() {
  return Failure{"The Ovra Sound project is damaged or uses an unsupported version."};
}

}  // namespace ovra::sounds
