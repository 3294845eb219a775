#pragma once
// Large bodies between the page and native code, held while they move in
// slices: replies waiting to be fetched, uploads waiting for their command.
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/commands.h"

namespace ovra::shell {

// Zeroed room for an upload of `total` bytes, or why there is none.
Result<ByteString> upload_bytes(std::uint64_t total);

class TransferStore {
 public:
  struct Blob {
    RawBytes bytes;
    std::int64_t touched = 0;
  };
  struct Upload {
    std::string bytes;
    std::uint64_t received = 0;
    std::int64_t touched = 0;
    // An upload that arrived whole as a memory file is kept as it came.
    std::optional<SharedBytes> shared;
  };

  std::string store_blob(RawBytes bytes);
  std::shared_ptr<Blob> find_blob(const std::string& id);
  void release_blob(const std::string& id);
  // The upload of that id, created for `total` bytes on its first slice.
  Result<Upload*> upload(const std::string& id, std::uint64_t total);
  // A whole upload that arrived in one piece.
  Status put_upload(const std::string& id, CallBody bytes);
  // The finished upload's bytes, removed from the store.
  Result<CallBody> take_upload(const std::string& id);
  // Drops what nobody touched for a minute (the page reloaded or crashed).
  void sweep();
  std::size_t held() const { return blobs_.size() + uploads_.size(); }

 private:
  std::map<std::string, std::shared_ptr<Blob>> blobs_;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
};

}  // namespace ovra::shell
