# The facts both halves share come from facts/facts.json: read here into
# OVRA_FACT_* variables and written out as generated/base/facts.h. The page's
# TypeScript module is made from the same file by page/gen-facts.mjs.
set(OVRA_FACTS_FILE ${CMAKE_CURRENT_LIST_DIR}/../facts/facts.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_FACTS_FILE})
file(READ ${OVRA_FACTS_FILE} ovra_facts)
foreach(key productName version revision defaultMcpPort maxLayers projectHeaderLimit maxAutomationAudio openSoundsEvent
            dropFilesEvent webHost windowBackground)
  string(JSON OVRA_FACT_${key} GET "${ovra_facts}" ${key})
endforeach()

# ovra_fact_list(<out> <key>): the JSON string array <key> as C++ string literals.
function(ovra_fact_list out key)
  string(JSON count LENGTH "${ovra_facts}" ${key})
  math(EXPR last "${count} - 1")
  set(items)
  foreach(i RANGE ${last})
    string(JSON item GET "${ovra_facts}" ${key} ${i})
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
  set(${out}_COUNT ${count} PARENT_SCOPE)
endfunction()

function(ovra_write_facts header)
  ovra_fact_list(extensions audioExtensions)
  ovra_fact_list(commands pageCommands)
  file(CONFIGURE OUTPUT ${header} CONTENT [[#pragma once
// Generated from facts/facts.json; edit that file instead.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovra::facts {
inline constexpr std::string_view PRODUCT_NAME = "@OVRA_FACT_productName@";
inline constexpr std::string_view VERSION = "@OVRA_FACT_version@";
inline constexpr int REVISION = @OVRA_FACT_revision@;
inline constexpr std::uint16_t DEFAULT_MCP_PORT = @OVRA_FACT_defaultMcpPort@;
inline constexpr std::array<std::string_view, @extensions_COUNT@> AUDIO_EXTENSIONS = {@extensions@};
inline constexpr std::size_t MAX_LAYERS = @OVRA_FACT_maxLayers@;
inline constexpr std::uint32_t PROJECT_HEADER_LIMIT = @OVRA_FACT_projectHeaderLimit@;
inline constexpr std::uint64_t MAX_AUTOMATION_AUDIO = @OVRA_FACT_maxAutomationAudio@;
inline constexpr const char* OPEN_SOUNDS_EVENT = "@OVRA_FACT_openSoundsEvent@";
inline constexpr const char* DROP_FILES_EVENT = "@OVRA_FACT_dropFilesEvent@";
// The editor theme's background, shown before the page paints.
inline constexpr const char* WINDOW_BACKGROUND = "@OVRA_FACT_windowBackground@";
inline constexpr std::array<std::string_view, @commands_COUNT@> PAGE_COMMANDS = {@commands@};
}  // namespace ovra::facts
]] @ONLY)
endfunction()
