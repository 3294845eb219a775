#include "sounds/signature.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/os_error.h"
#include "sounds/checks.h"
#include "sounds/file_window.h"

namespace ovra::sounds {
namespace {

// RIFF/WAVE with a format chunk the page's reader would take, found by
// walking the chunk headers as the reader does: sizes cut to the file, a data
// chunk of size 0 or all ones running to the end, odd sizes padded.
Result<bool> wav_with_format(FileWindow& window, std::uint64_t size) {
  for (std::uint64_t offset = 12; offset + 8 <= size;) {
    auto header = window.at(offset, 8);
    if (!header) return header.failure();
    if (*header == nullptr) return false;
    const std::uint64_t body = offset + 8;
    std::uint64_t length = le32(*header + 4);
    const bool data = starts(*header, "data");
    if (body + length > size || (data && (length == 0 || length == 0xFFFFFFFF))) length = size - body;
    if (starts(*header, "fmt ") && length >= 16) return true;
    offset = body + length + (length & 1);
  }
  return false;
}

// The signature of a container whose audio the editor reads.
Result<bool> audio_signature(FileWindow& window, std::uint64_t size) {
  auto head = window.at(0, 12);
  if (!head) return head.failure();
  const std::uint8_t* b = *head;
  if (b == nullptr) {
    // Too short for most signatures; an MPEG audio frame or tag needs more anyway.
    return false;
  }
  if (starts(b, "RIFF") && starts(b + 8, "WAVE")) return wav_with_format(window, size);
  if (starts(b, "ID3")) return true;                       // a tag before MPEG audio, AAC or FLAC
  if (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) return true;  // an MPEG audio or ADTS frame
  if (starts(b, "ADIF") || starts(b, "OggS") || starts(b, "fLaC")) return true;
  if (starts(b, "\x1A\x45\xDF\xA3")) return true;  // EBML: WebM, Matroska
  // An MP4 file is a list of boxes, the file type first.
  for (const std::string_view box : {"ftyp", "moov", "mdat", "free", "skip", "wide"}) {
    if (starts(b + 4, box)) return true;
  }
  return false;
}

}  // namespace

Status check_first_bytes(int fd, std::uint64_t size, bool project) {
  FileWindow window(fd, size);
  if (project) {
    if (size > PROJECT_SIZE_LIMIT) return project_damaged_error();
    auto magic = window.at(0, PROJECT_MAGIC.size());
    if (!magic) return magic.failure();
    if (*magic == nullptr || !starts(*magic, PROJECT_MAGIC)) return project_damaged_error();
    return {};
  }
  auto audio = audio_signature(window, size);
  if (!audio) return audio.failure();
  if (!*audio) return fail(UNREADABLE_SOUND_ERROR);
  return {};
}

}  // namespace ovra::sounds
