#pragma once
// Texts compiled from the source tree at build time (see cmake/embed.cmake),
// each into the library that uses it: the help into app and cli, the notice
// into app, the guide and the catalogue into mcp and cli.
#include <string_view>

namespace ovra::embedded {
extern const std::string_view help_text;     // src/app/help.txt
extern const std::string_view license_text;  // PROPRIETARY-NOTICE.txt
extern const std::string_view agent_guide;   // agent/AGENTS.md
extern const std::string_view tool_catalog;  // agent/tools.json
}  // namespace ovra::embedded
