/*
 * Serves a Body's bytes as one span whatever holds them, and makes owned byte strings that are
 * either zeroed or copied. A visitor turns each held alternative into a span, so bytes(), data()
 * and size() all go through std::visit. Buffers of 8 MiB or more are reserved in full and advised
 * onto huge pages before they are first written.
 */
#include "shell/transfer/body.h"

#include "base/huge_pages.h"

namespace ovra::shell {

namespace {

// A buffer this large is a fresh mapping that nothing has touched yet, so
// the advice applies before the first write.
void reserve_fresh(ByteString& out, std::size_t size) {
  // 8 << 20 is 8 MiB; reserving first fixes the buffer's address, so the later resize or assign
  // fills the advised region and does not reallocate it.
  if (size >= (std::size_t{8} << 20)) {
    out.reserve(size);
    prefer_huge_pages(out.data(), size);
  }
}

struct Viewer {
  std::span<const std::uint8_t> operator()(const ByteString& s) const {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  std::span<const std::uint8_t> operator()(const std::vector<std::uint8_t>& v) const { return v; }
  std::span<const std::uint8_t> operator()(const std::shared_ptr<const SealedFile>& f) const {
    if (!f) return {};
    return {f->data(), f->size()};
  }
};

}  // namespace

std::span<const std::uint8_t> Body::bytes() const { return std::visit(Viewer{}, held_); }

const SealedFile* Body::sealed() const {
  const auto* file = std::get_if<std::shared_ptr<const SealedFile>>(&held_);
  return file != nullptr ? file->get() : nullptr;
}

ByteString Body::take_string() {
  ByteString out;
  if (auto* own = owned_string()) {
    out = std::move(*own);
  } else {
    out = copied_bytes(data(), size());
  }
  // Resetting to an empty string leaves no moved-from or copied source behind as the held
  // alternative.
  held_ = ByteString();
  return out;
}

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
