/*
 * Keeps the grant set and the open queue behind their own locks, and turns native paths into the
 * JSON handles the page receives. Paths enter the grant set as path_key forms, and is_granted
 * builds the same form before testing, so spellings that differ only in separator runs or "."
 * components match. Queued paths are joined to their base when pushed and drained whole by
 * take_open_requests, which take_open_sounds turns into a handle list.
 */
#include "sounds/files.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace ovra::sounds {

// Example: "//a/./b//c/" gives "/a/b/c": the leading '/' is written once up front, empty and "."
// parts are skipped, and `first` keeps a separator from going before the first part kept.
std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  if (!path.empty() && path.front() == '/') key.push_back('/');
  std::size_t i = 0;
  bool first = true;
  while (i < path.size()) {
    // A missing '/' makes the part run to the end; `i` then passes the size and the loop stops.
    const auto end = std::min(path.find('/', i), path.size());
    const auto part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (!first) key.push_back('/');
    key.append(part);
    first = false;
  }
  return key;
}

Status remember_path(SoundFiles& set, std::string path) {
  std::lock_guard lock(set.mutex_);
  // Once poisoned, every later insert and test fails instead of trusting a set an earlier insert
  // may have left partial.
  if (set.poisoned_) return fail(POISONED_LOCK_ERROR);
  try {
    set.paths_.insert(path_key(path));
  } catch (...) {
    // An insert that ran out of memory half-way leaves the set untrusted.
    set.poisoned_ = true;
    return fail(POISONED_LOCK_ERROR);
  }
  return {};
}

Result<bool> is_granted(const SoundFiles& set, std::string_view path) {
  // The key is built before the lock is taken, so the lock is held for the lookup alone.
  const std::string key = path_key(path);
  std::lock_guard lock(set.mutex_);
  if (set.poisoned_) return fail(POISONED_LOCK_ERROR);
  return set.paths_.count(key) != 0;
}

std::size_t granted_count(const SoundFiles& set) {
  // Counts without looking at poisoned_, so it still answers after a failed insert.
  std::lock_guard lock(set.mutex_);
  return set.paths_.size();
}

// Example: base "/home/u" or "/home/u/" with "a.wav" both give "/home/u/a.wav"; file "/x.wav", or
// an empty base, returns the file unchanged.
std::string join_open_path(const std::string& base, const std::string& file) {
  if (base.empty() || (!file.empty() && file.front() == '/')) return file;
  if (base.back() == '/') return base + file;
  return base + "/" + file;
}

void push_open_requests(OpenRequests& queue, const std::vector<std::string>& files, const std::string& base) {
  std::lock_guard lock(queue.mutex_);
  for (const auto& file : files) queue.paths_.push_back(join_open_path(base, file));
}

std::vector<std::string> take_open_requests(OpenRequests& queue) {
  std::lock_guard lock(queue.mutex_);
  // Moves the strings out and clears under one hold of the lock, so a concurrent push lands in
  // this batch or the next.
  std::vector<std::string> taken(std::make_move_iterator(queue.paths_.begin()),
                                 std::make_move_iterator(queue.paths_.end()));
  queue.paths_.clear();
  return taken;
}

// Example: "/a/b.wav" gives "b.wav"; "/a/" and "/a/.." give nothing; a path without '/' is its own
// name.
std::optional<std::string_view> last_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

SoundHandle sound_handle_from_path(std::string_view path) {
  const auto name = last_name(path);
  return {lossy_utf8(path), name ? lossy_utf8(*name) : std::string()};
}

namespace {

std::string json_string(const std::string& text) {
  // Compact output; the replace handler puts U+FFFD for invalid UTF-8 instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string sound_handle_json(const SoundHandle& handle) {
  return "{\"nativePath\":" + json_string(handle.native_path) + ",\"name\":" + json_string(handle.name) + "}";
}

std::string optional_sound_handle_json(const std::optional<SoundHandle>& handle) {
  return handle ? sound_handle_json(*handle) : "null";
}

std::string sound_handle_list_json(const std::vector<SoundHandle>& handles) {
  std::string out = "[";
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (i) out += ",";
    out += sound_handle_json(handles[i]);
  }
  return out + "]";
}

std::string take_open_sounds(OpenRequests& queue) {
  // An empty queue gives "[]".
  std::vector<SoundHandle> handles;
  for (const auto& path : take_open_requests(queue)) handles.push_back(sound_handle_from_path(path));
  return sound_handle_list_json(handles);
}

}  // namespace ovra::sounds
