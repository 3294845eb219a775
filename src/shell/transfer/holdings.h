#pragma once
// What the page's web-process extension holds for its pages: replies the UI
// process handed over, and uploads the page is filling. Each entry owns its
// memory file, closed when the entry goes, used or expired.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "shell/transfer/expiry.h"

namespace ovra::shell {

// A reply or an upload nobody has used for this long is dropped.
inline constexpr std::chrono::seconds EXTENSION_HOLD{30};

struct HeldReply {
  UniqueFd fd;
  std::size_t size = 0;
  std::uint64_t page = 0;
};

// An upload made piece by piece, in order, into a memory file of its total.
struct GrowingUpload {
  UniqueFd fd;
  std::size_t total = 0;
  std::size_t written = 0;
  std::uint64_t page = 0;
  // Written into a file the UI process handed over rather than a memory file.
  bool into_file = false;
};

struct Holdings {
  Expiring<HeldReply> replies{EXTENSION_HOLD};
  Expiring<GrowingUpload> uploads{EXTENSION_HOLD};
  // Files handed over for uploads not begun yet, by upload id.
  Expiring<HeldReply> files{EXTENSION_HOLD};

  void expire(std::chrono::steady_clock::time_point now) {
    replies.expire(now);
    uploads.expire(now);
    files.expire(now);
  }
  bool empty() const { return replies.empty() && uploads.empty() && files.empty(); }
};

}  // namespace ovra::shell
