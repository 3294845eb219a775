/*
 * Holds, by id, the reply blobs that the page fetches in slices and the uploads built from slices
 * or handed over whole. Each entry is stamped with the monotonic time it was last used. Lookups
 * refresh that stamp, take_upload removes an upload for good, and sweep drops whatever has sat
 * untouched for a minute.
 */
#include "shell/transfer_store.h"

#include <glib.h>

#include <new>

#include "base/random.h"
#include "shell/bulk_memory.h"

namespace ovra::shell {

Result<ByteString> upload_bytes(std::uint64_t total) {
  // Uploads above 4 GiB are refused before any allocation, and a failed allocation becomes a
  // failure instead of an exception.
  if (total > (std::uint64_t{4} << 30)) return fail("The upload is too large.");
  try {
    return zeroed_bytes(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory for the upload.");
  }
}

std::string TransferStore::store_blob(RawBytes bytes) {
  const std::string id = random_hex(16);
  auto blob = std::make_shared<Blob>();
  blob->bytes = std::move(bytes);
  blob->touched = g_get_monotonic_time();
  // Blobs are shared pointers, so a slice still in flight keeps its bytes after a release or
  // sweep.
  blobs_[id] = std::move(blob);
  return id;
}

std::shared_ptr<TransferStore::Blob> TransferStore::find_blob(const std::string& id) {
  const auto it = blobs_.find(id);
  if (it == blobs_.end()) return nullptr;
  // Each fetch refreshes the stamp, so a slow reader keeps its blob past the sweep.
  it->second->touched = g_get_monotonic_time();
  return it->second;
}

void TransferStore::release_blob(const std::string& id) { blobs_.erase(id); }

Result<TransferStore::Upload*> TransferStore::upload(const std::string& id, std::uint64_t total) {
  if (id.size() < 16 || id.size() > 64) return fail("The upload is malformed.");
  // operator[] inserts an empty slot for a new id. The slot is erased again if the buffer cannot
  // be allocated, so no null entry stays behind.
  auto& slot = uploads_[id];
  if (!slot) {
    auto bytes = upload_bytes(total);
    if (!bytes.ok()) {
      uploads_.erase(id);
      return bytes.failure();
    }
    slot = std::make_unique<Upload>();
    slot->bytes = std::move(bytes.value());
  } else if (slot->bytes.size() != total) {
    return fail("The upload is malformed.");
  }
  slot->touched = g_get_monotonic_time();
  return slot.get();
}

Status TransferStore::put_upload(const std::string& id, CallBody bytes) {
  if (id.size() < 16 || id.size() > 64 || uploads_.contains(id)) return fail("The upload is malformed.");
  auto upload = std::make_unique<Upload>();
  // Index 0 holds owned bytes, counted as fully received; index 1 is kept as the shared body.
  if (bytes.index() == 0) {
    upload->bytes = std::move(std::get<0>(bytes));
    upload->received = upload->bytes.size();
  } else {
    upload->shared = std::move(std::get<1>(bytes));
  }
  upload->touched = g_get_monotonic_time();
  uploads_[id] = std::move(upload);
  return {};
}

Result<CallBody> TransferStore::take_upload(const std::string& id) {
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return fail("The upload is no longer there.");
  auto upload = std::move(it->second);
  // The upload leaves the store before the completeness check, so an incomplete one is dropped
  // rather than left to finish.
  uploads_.erase(it);
  if (upload->shared) return CallBody(std::move(*upload->shared));
  if (upload->received != upload->bytes.size()) return fail("The upload is incomplete.");
  return CallBody(std::move(upload->bytes));
}

void TransferStore::sweep() {
  // Times are in microseconds; anything last touched more than 60 seconds ago is dropped.
  const std::int64_t limit = g_get_monotonic_time() - 60 * G_USEC_PER_SEC;
  std::erase_if(blobs_, [limit](const auto& kv) { return kv.second->touched < limit; });
  std::erase_if(uploads_, [limit](const auto& kv) { return kv.second->touched < limit; });
}

}  // namespace ovra::shell
