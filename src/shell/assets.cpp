/*
 * Looks up, unpacks and labels the page files compiled into the program. find_asset scans the
 * table in order for an exact path. decompress_asset Brotli-decodes into a buffer of the recorded
 * size. content_type_for maps the last extension, case-folded, to a MIME type.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace ovra::shell {

const PageAsset* find_asset(const PageAssets& assets, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < assets.count; ++i) {
    // An empty path never matches, even if the table holds one.
    if (assets.items[i].path == path && !path.empty()) return &assets.items[i];
  }
  return nullptr;
}

Result<std::string> decompress_asset(const PageAsset& asset) {
  // The buffer has exactly the recorded size, so output that needs more room makes the decoder
  // fail.
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto rc =
      BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // Output shorter than recorded is refused here as well.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return fail("The page file " + std::string(asset.path) + " is damaged.");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".wav", "audio/wav"},
      {".webp", "image/webp"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must follow the last slash, so "/a.b/file" has no extension, while "/app.JS" yields
  // ".js".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [e, type] : types) {
      if (e == ext) return type;
    }
  }
  // Paths with no extension or an unknown one are served as plain bytes.
  return "application/octet-stream";
}

}  // namespace ovra::shell
