#pragma once
#include <string>
#include <string_view>

namespace ovra {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 unchanged; each invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ovra
