/*
 * Keeps reply blobs and uploads in two Expiring maps keyed by id, each dropped by sweep once idle.
 * A reply is stored under a fresh random id and shared out by pointer. An upload is either built
 * in a zeroed buffer sized on its first slice, or arrives whole from the extension through
 * put_upload. take_upload removes it and hands back its bytes only when it is complete.
 */
#include "shell/transfer/store.h"

#include <new>

#include "base/facts.h"
#include "base/random.h"

namespace ovra::shell {

namespace {

// Ids outside 16 to 64 characters are refused: a 10-character id fails, a 32-character one passes.
bool valid_id(const std::string& id) { return id.size() >= 16 && id.size() <= 64; }

}  // namespace

Result<ByteString> upload_bytes(std::uint64_t total) {
  if (total > facts::MAX_UPLOAD) return fail("The upload is too large.");
  try {
    return zeroed_bytes(static_cast<std::size_t>(total));
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory for the upload.");
  }
}

std::string TransferStore::store_blob(Body bytes, Clock::time_point now) {
  std::string id = random_hex(16);
  blobs_.add(id, std::make_shared<const Body>(std::move(bytes)), now);
  return id;
}

std::shared_ptr<const Body> TransferStore::find_blob(const std::string& id, Clock::time_point now) {
  auto* blob = blobs_.use(id, now);
  return blob != nullptr ? *blob : nullptr;
}

void TransferStore::release_blob(const std::string& id) { blobs_.take(id); }

Result<TransferStore::Upload*> TransferStore::upload(const std::string& id, std::uint64_t total,
                                                     Clock::time_point now) {
  if (!valid_id(id)) return fail("The upload is malformed.");
  if (Upload* begun = uploads_.use(id, now)) {
    // A later slice must name the same total; an upload put whole takes no slices.
    if (begun->whole || begun->bytes.size() != total) return fail("The upload is malformed.");
    return begun;
  }
  auto bytes = upload_bytes(total);
  if (!bytes.ok()) return bytes.failure();
  Upload fresh;
  fresh.bytes = std::move(bytes.value());
  uploads_.add(id, std::move(fresh), now);
  // Read back through use so the pointer is to the stored entry, not to the moved-from local.
  return uploads_.use(id, now);
}

Status TransferStore::put_upload(const std::string& id, Body bytes, Clock::time_point now) {
  if (!valid_id(id) || uploads_.contains(id)) return fail("The upload is malformed.");
  Upload upload;
  upload.whole = std::move(bytes);
  uploads_.add(id, std::move(upload), now);
  return {};
}

Result<Body> TransferStore::take_upload(const std::string& id) {
  auto upload = uploads_.take(id);
  if (!upload) return fail("The upload is no longer there.");
  if (upload->whole) return std::move(*upload->whole);
  // A sliced upload is complete only when received equals the buffer size; it is removed from the
  // store either way.
  if (upload->received != upload->bytes.size()) return fail("The upload is incomplete.");
  return Body(std::move(upload->bytes));
}

void TransferStore::sweep(Clock::time_point now) {
  blobs_.expire(now);
  uploads_.expire(now);
}

}  // namespace ovra::shell
