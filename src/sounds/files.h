#pragma once
// Shared state of the file service: the paths the page may write (granted
// during the run), the queue of files the page has yet to open, and the
// record that names a native file to the page.
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ovra::sounds {

inline constexpr const char* POISONED_LOCK_ERROR = "poisoned lock: another task failed inside";

// Canonical paths the page may write. Grows only; one lock, held for one
// insert or one membership test and never across file input or output.
class SoundFiles {
 public:
  SoundFiles() = default;
  SoundFiles(const SoundFiles&) = delete;
  SoundFiles& operator=(const SoundFiles&) = delete;

  friend Status remember_path(SoundFiles& set, std::string path);
  friend Result<bool> is_granted(const SoundFiles& set, std::string_view path);
  friend std::size_t granted_count(const SoundFiles& set);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;  // by path_key
  bool poisoned_ = false;        // an insert failed half-way
};

// Adds a canonical path; an equal entry (component by component, separator
// runs and "." ignored, letter case kept) is kept once.
Status remember_path(SoundFiles& set, std::string path);
Result<bool> is_granted(const SoundFiles& set, std::string_view path);
std::size_t granted_count(const SoundFiles& set);

// The comparison form of a path: components joined by one '/', without
// empty and "." components, leading '/' kept. ".." is not resolved.
std::string path_key(std::string_view path);

// Files waiting to be opened by the page, first in first out. Neither
// canonical nor tested; a duplicate stays.
class OpenRequests {
 public:
  OpenRequests() = default;
  OpenRequests(const OpenRequests&) = delete;
  OpenRequests& operator=(const OpenRequests&) = delete;

  friend void push_open_requests(OpenRequests& queue, const std::vector<std::string>& files, const std::string& base);
  friend std::vector<std::string> take_open_requests(OpenRequests& queue);

 private:
  std::mutex mutex_;
  std::deque<std::string> paths_;
};

// Appends each argument joined to `base`, in order, under one hold of the lock.
// An absolute argument replaces the base; an empty base leaves it unchanged.
void push_open_requests(OpenRequests& queue, const std::vector<std::string>& files, const std::string& base);
std::vector<std::string> take_open_requests(OpenRequests& queue);

// The base folder joined with one file argument.
std::string join_open_path(const std::string& base, const std::string& file);

struct SoundHandle {
  std::string native_path;  // UTF-8; bytes without a UTF-8 form become U+FFFD
  std::string name;         // last name, empty when there is none
};

SoundHandle sound_handle_from_path(std::string_view path);
std::string sound_handle_json(const SoundHandle& handle);
std::string optional_sound_handle_json(const std::optional<SoundHandle>& handle);
std::string sound_handle_list_json(const std::vector<SoundHandle>& handles);

// The take_open_sounds command: every queued path as a handle list; never fails.
std::string take_open_sounds(OpenRequests& queue);

// The text after the last '/', or nothing when that is empty, "." or "..".
std::optional<std::string_view> last_name(std::string_view path);

}  // namespace ovra::sounds
