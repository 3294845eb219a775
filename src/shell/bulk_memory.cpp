#include "shell/bulk_memory.h"

#include "base/huge_pages.h"

namespace ovra::shell {

namespace {

// A buffer this large is a fresh mapping that nothing has touched yet, so
// the advice applies before the first write.
void reserve_fresh(ByteString& out, std::size_t size) {
  if (size >= (std::size_t{8} << 20)) {
    out.reserve(size);
    prefer_huge_pages(out.data(), size);
  }
}

}  // namespace

ByteString zeroed_bytes(std::size_t size) {
  ByteString out;
  reserve_fresh(out, size);
  out.resize(size);
  return out;
}

ByteString copied_bytes(const char* data, std::size_t size) {
  ByteString out;
  reserve_fresh(out, size);
  out.assign(data, size);
  return out;
}

}  // namespace ovra::shell
