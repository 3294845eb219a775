/*
 * Turns the page's save into a checked write: the path arrives Base64-encoded in a header and must
 * decode to valid UTF-8, the target must be in the grant set, and the bytes must pass the project
 * or WAV checks before atomic_write replaces the file.
 */
#include "sounds/page_saves.h"

#include "base/base64.h"
#include "base/utf8.h"
#include "sounds/atomic_write.h"

namespace ovra::sounds {

Result<std::string> sound_path_header(std::optional<std::string_view> header) {
  if (!header) return fail("The sound's path is missing.");
  const auto bytes = base64_decode(*header);
  if (!bytes) return fail("The sound's path is damaged.");
  std::string path(bytes->begin(), bytes->end());
  if (!is_valid_utf8(path)) return fail("The sound's path is damaged.");
  return path;
}

Result<std::string> write_request_path(const WriteSoundRequest& request) {
  // The path is checked first, so a bad header is reported even when the body is also missing.
  auto path = sound_path_header(request.path_header);
  if (!path) return path;
  if (!request.body) return fail("The sound to save is missing.");
  return path;
}

Result<SaveTarget> granted_target(SoundFiles& files, const std::string& path) {
  auto target = open_save_target(path);
  if (!target) return target.failure();
  // The grant is tested on target->path, the canonical folder joined with the name, so different
  // spellings of the same folder meet one grant.
  const auto granted = is_granted(files, target->path);
  if (!granted) return granted.failure();
  if (!*granted) return fail("Choose the sound with Open or Save As before saving to it.");
  return target;
}

Status check_content(const std::string& path, Bytes bytes) {
  // Any extension other than the project's is held to the WAV checks, which refuse a name that is
  // not .wav.
  return file_extension(path) == PROJECT_EXTENSION ? validate_project(path, bytes) : check_wav_bytes(path, bytes);
}

Result<SoundHandle> write_sound_blocking(SoundFiles& files, const std::string& path, Bytes bytes) {
  auto target = granted_target(files, path);
  if (!target) return target.failure();
  // Nothing is written until both the grant and the content have passed.
  if (const Status content = check_content(target->path, bytes); !content) return content.failure();
  if (auto written = atomic_write(*target, bytes, WriteMode::replace); !written) return written.failure();
  return sound_handle_from_path(target->path);
}

}  // namespace ovra::sounds
