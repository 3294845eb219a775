#pragma once
// Entries by key that are dropped once nobody has used them for a while: the
// bodies the page stopped asking for after a reload or a crash. Both sides of
// the page's transfers keep theirs here. The caller gives the time, so that a
// test can say when without waiting for it.
#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovra::shell {

template <class Entry>
class Expiring {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Expiring(Clock::duration idle) : idle_(idle) {}

  // Adds `entry` under `key`, used at `now`; false (and nothing added) when
  // the key is taken.
  bool add(std::string key, Entry entry, Clock::time_point now) {
    return entries_.try_emplace(std::move(key), Slot{std::move(entry), now}).second;
  }
  // The entry under `key`, marked as used at `now`; null when there is none.
  Entry* use(std::string_view key, Clock::time_point now) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.used = now;
    return &it->second.entry;
  }
  // The entry under `key`, removed; nothing when there is none.
  std::optional<Entry> take(std::string_view key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Entry> out(std::move(it->second.entry));
    entries_.erase(it);
    return out;
  }
  bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Drops what nobody used for the idle time by `now`; how many went.
  std::size_t expire(Clock::time_point now) {
    return std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.used >= idle_; });
  }

 private:
  struct Slot {
    Entry entry;
    Clock::time_point used;
  };
  Clock::duration idle_;
  std::map<std::string, Slot, std::less<>> entries_;
};

}  // namespace ovra::shell
