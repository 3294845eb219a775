#pragma once
// The page's saves: to targets the user granted with Open or Save As, their
// content checked before anything is written.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sounds/checks.h"
#include "sounds/files.h"

namespace ovra::sounds {

// The write_sound_file command's request as the command surface hands it on.
struct WriteSoundRequest {
  std::optional<std::string_view> path_header;  // x-ovra-path: Base64 of the UTF-8 path
  std::optional<Bytes> body;                    // nullopt when JSON arguments came instead
};

// The decoded path of an x-ovra-path header.
Result<std::string> sound_path_header(std::optional<std::string_view> header);
// The request checks that run before any file work: the decoded path.
Result<std::string> write_request_path(const WriteSoundRequest& request);

// The page's save: granted targets only, checked content, replace mode.
Result<SoundHandle> write_sound_blocking(SoundFiles& files, const std::string& path, Bytes bytes);

// A granted target opened for saving; refused with the text that says how to grant it.
Result<SaveTarget> granted_target(SoundFiles& files, const std::string& path);
// The checks a saved project or WAV passes, by the path's extension.
Status check_content(const std::string& path, Bytes bytes);

}  // namespace ovra::sounds
