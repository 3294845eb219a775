#include "sounds/read_ahead.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace ovra::sounds {

ReadAhead::ReadAhead(std::chrono::milliseconds held_for) : held_for_(held_for) {}

void ReadAhead::start(const std::string& path, const ReadRules& rules) {
  if (started_) return;
  started_ = true;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return;  // the read refuses it as it comes
  std::lock_guard lock(shared_->mutex);
  shared_->expected = resolved;
  std::free(resolved);
  shared_->copying = true;
  try {
    std::thread(copy_and_hold, shared_, held_for_, path, rules).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the page's read reads the file itself.
    shared_->copying = false;
  }
}

void ReadAhead::copy_and_hold(std::shared_ptr<Shared> shared, std::chrono::milliseconds held_for, std::string path,
                              ReadRules rules) {
  auto copy = copy_sound_file_early(path, rules);
  std::unique_lock lock(shared->mutex);
  shared->copying = false;
  if (copy) shared->copy.emplace(std::move(*copy));
  shared->changed.notify_all();
  // Held until it is taken or its time is up; then its memory goes.
  shared->changed.wait_for(lock, held_for, [&] { return !shared->copy; });
  shared->copy.reset();
}

std::optional<SealedFile> ReadAhead::take(const std::string& canonical, const FileIdentity& identity,
                                          const ReadRules& rules) {
  std::unique_lock lock(shared_->mutex);
  if (canonical != shared_->expected) return std::nullopt;
  shared_->changed.wait(lock, [&] { return !shared_->copying; });
  // Taken whether it serves or not: a copy of a file that changed since serves no one.
  std::optional<EarlyCopy> copy = std::exchange(shared_->copy, std::nullopt);
  shared_->changed.notify_all();
  if (!copy || copy->canonical != canonical || copy->identity != identity || !(copy->rules == rules)) {
    return std::nullopt;
  }
  return std::move(copy->sealed);
}

}  // namespace ovra::sounds
