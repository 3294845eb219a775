#pragma once
// Large bodies held in the UI process while they move in slices on the custom
// scheme: replies waiting to be fetched, uploads waiting for their command.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/transfer/body.h"
#include "shell/transfer/expiry.h"

namespace ovra::shell {

// Zeroed room for an upload of `total` bytes, or why there is none.
Result<ByteString> upload_bytes(std::uint64_t total);

class TransferStore {
 public:
  using Clock = std::chrono::steady_clock;
  // What nobody touched for this long is dropped (the page reloaded or crashed).
  static constexpr std::chrono::seconds IDLE{60};

  struct Upload {
    ByteString bytes;  // filled slice by slice
    std::uint64_t received = 0;
    // An upload the page's extension sent whole, kept as it came.
    std::optional<Body> whole;
  };

  std::string store_blob(Body bytes, Clock::time_point now = Clock::now());
  // The reply's bytes, kept alive by the pointer while a slice of them is sent.
  std::shared_ptr<const Body> find_blob(const std::string& id, Clock::time_point now = Clock::now());
  void release_blob(const std::string& id);
  // The upload of that id, created for `total` bytes on its first slice.
  Result<Upload*> upload(const std::string& id, std::uint64_t total, Clock::time_point now = Clock::now());
  // A whole upload that arrived in one piece.
  Status put_upload(const std::string& id, Body bytes, Clock::time_point now = Clock::now());
  // The finished upload's bytes, removed from the store.
  Result<Body> take_upload(const std::string& id);
  void sweep(Clock::time_point now = Clock::now());
  std::size_t held() const { return blobs_.size() + uploads_.size(); }

 private:
  Expiring<std::shared_ptr<const Body>> blobs_{IDLE};
  Expiring<Upload> uploads_{IDLE};
};

}  // namespace ovra::shell
