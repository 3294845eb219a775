#pragma once
// The shell's own facilities that the page may call, named "shell.<facility>.<operation>":
// only those the page uses are served, for the window "main"; anything else
// under that prefix is refused.
#include <string_view>

#include "shell/commands.h"

namespace ovra::shell {

inline constexpr std::string_view FACILITY_PREFIX = "shell.";

bool is_facility_name(std::string_view name);
// Served to the page.
bool facility_allowed(std::string_view name);
// The facilities this shell serves; every one runs on the main thread.
const CommandRegistry& facility_commands();

}  // namespace ovra::shell
