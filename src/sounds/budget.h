#pragma once
// The one budget for the samples the editor holds, from the memory the
// machine gives it, and the one text for a sound refused by it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/machine_memory.h"

namespace ovra::sounds {

// What the program, the web process and the undo history need beside the
// open sounds' samples.
inline constexpr std::uint64_t RESERVED_MEMORY = std::uint64_t{3} << 29;  // 1.5 GiB

// Half of what is left once the reserve is taken from the memory the editor
// may use (the machine's, as far as its memory group allows, and no more
// than is available now): a whole-sound edit builds its result beside the
// sound it replaces, and a file being opened is held beside its samples.
std::uint64_t sample_budget(const MachineMemory& memory);

// "9.6 GB", "310.2 MB", "12 KB", "512 bytes".
std::string size_text(std::uint64_t bytes);

// The refusal of a sound `name` that would hold `would_hold` bytes of samples
// where the editor has room for `can_hold`.
std::string too_large_text(std::string_view name, std::uint64_t would_hold, std::uint64_t can_hold);

}  // namespace ovra::sounds
