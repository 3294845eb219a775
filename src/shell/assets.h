#pragma once
// The page's files, compiled into the executable Brotli-compressed (see
// tools/embed.cpp) and served to the web view from there.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ovra::shell {

struct PageAsset {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli
  std::size_t size = 0;         // decompressed
};

struct PageAssets {
  const PageAsset* items = nullptr;
  std::size_t count = 0;
};

// The asset for a request path; "/" names "/index.html".
const PageAsset* find_asset(const PageAssets& assets, std::string_view path);

Result<std::string> decompress_asset(const PageAsset& asset);

// The content type that belongs to the file's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace ovra::shell

namespace ovra::embedded {
// The page compiled into the program (see ovra_embed_page in cmake/embed.cmake).
extern const ovra::shell::PageAssets page_assets;
}  // namespace ovra::embedded
