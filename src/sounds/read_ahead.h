#pragma once
// The file a launch opens first, copied into shared memory on a thread of its
// own while the window and the page start, so that the page's read of it finds
// the copy made. The read still makes every check of its own, and uses the
// copy only while the file is the one copied; a copy nobody asks for is
// dropped after a while.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sealed_file.h"
#include "sounds/read.h"

namespace ovra::sounds {

class ReadAhead {
 public:
  explicit ReadAhead(std::chrono::milliseconds held_for = std::chrono::minutes(1));
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Begins copying `path`; at most once.
  void start(const std::string& path, const ReadRules& rules);
  // The copy of `canonical`, once, when it was read by `rules` and the file is
  // still `identity`; a copy of that file still being made is waited for.
  // Fits `EarlierCopy`.
  std::optional<SealedFile> take(const std::string& canonical, const FileIdentity& identity, const ReadRules& rules);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    // The real path of the file being copied, known before the copy begins.
    std::string expected;
    bool copying = false;
    std::optional<EarlyCopy> copy;
  };
  // Copies `path`, then holds the copy until it is taken or `held_for` has passed.
  static void copy_and_hold(std::shared_ptr<Shared> shared, std::chrono::milliseconds held_for, std::string path,
                            ReadRules rules);

  std::chrono::milliseconds held_for_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool started_ = false;
};

}  // namespace ovra::sounds
