#pragma once
// Secrets for tokens and names that others must not guess.
#include <cstddef>
#include <string>

namespace ovra {

// `bytes` random bytes from the kernel's generator as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace ovra
