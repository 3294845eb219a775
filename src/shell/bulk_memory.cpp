#include "shell/bulk_memory.h"

#include "base/huge_pages.h"

namespace ovra::shell {

ByteString zeroed_bytes(std::size_t size) {
  ByteString out;
  // A buffer this large is a fresh mapping that nothing has touched yet, so
  // the advice applies before the first write below.
  if (size >= (std::size_t{8} << 20)) {
    out.reserve(size);
    prefer_huge_pages(out.data(), size);
  }
  out.resize(size);
  return out;
}

}  // namespace ovra::shell
