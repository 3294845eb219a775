#pragma once
// The one type of a large body between the page and native code: bytes the
// body owns, or a view of a sealed memory file's mapping (a file read straight
// into shared memory, or an upload the page's extension sent).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/sealed_file.h"

namespace ovra::shell {

// Owned bytes travel as std::string: moved, never copied, on their way through.
using ByteString = std::string;

class Body {
 public:
  Body() = default;
  Body(ByteString owned) : held_(std::move(owned)) {}
  // The FFmpeg runner's and the file reader's bytes, kept as they came.
  Body(std::vector<std::uint8_t> owned) : held_(std::move(owned)) {}
  Body(SealedFile sealed) : held_(std::make_shared<const SealedFile>(std::move(sealed))) {}
  Body(std::shared_ptr<const SealedFile> sealed) : held_(std::move(sealed)) {}

  std::span<const std::uint8_t> bytes() const;
  const char* data() const { return reinterpret_cast<const char*>(bytes().data()); }
  std::size_t size() const { return bytes().size(); }
  // The sealed memory file these bytes are a view of; null for owned bytes.
  const SealedFile* sealed() const;
  // The owned string, when that is what holds the bytes.
  ByteString* owned_string() { return std::get_if<ByteString>(&held_); }
  // The bytes as a string of their own, leaving the body empty: an owned
  // string is moved out, anything else copied.
  ByteString take_string();

 private:
  std::variant<ByteString, std::vector<std::uint8_t>, std::shared_ptr<const SealedFile>> held_;
};

// `size` zero bytes; from a few MiB on, on huge pages where the system offers them.
ByteString zeroed_bytes(std::size_t size);
// A copy of `size` bytes at `data`, on huge pages as zeroed_bytes.
ByteString copied_bytes(const char* data, std::size_t size);

}  // namespace ovra::shell
