# The facts both halves share come from facts/facts.json: read here into
# OVRA_FACT_* variables and written out as generated/base/facts.h, with the
# page's command names from facts/page-commands.json. The page's TypeScript
# module is made from the same files by page/gen-facts.mjs.
include(${CMAKE_CURRENT_LIST_DIR}/page-commands.cmake)
set(OVRA_FACTS_FILE ${CMAKE_CURRENT_LIST_DIR}/../facts/facts.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_FACTS_FILE})
file(READ ${OVRA_FACTS_FILE} ovra_facts)
# Every plain member, so a new fact needs no list here; lists and objects have
# their own writers below.
string(JSON ovra_fact_count LENGTH "${ovra_facts}")
math(EXPR ovra_fact_last "${ovra_fact_count} - 1")
foreach(i RANGE ${ovra_fact_last})
  string(JSON key MEMBER "${ovra_facts}" ${i})
  string(JSON type TYPE "${ovra_facts}" ${key})
  if(NOT key MATCHES "^\\$" AND NOT type MATCHES "^(ARRAY|OBJECT)$")
    string(JSON OVRA_FACT_${key} GET "${ovra_facts}" ${key})
  endif()
endforeach()
string(FIND "${OVRA_FACT_pageOrigin}" "${OVRA_FACT_pageScheme}://" ovra_scheme_at)
if(NOT ovra_scheme_at EQUAL 0)
  message(FATAL_ERROR "facts/facts.json: pageOrigin must be of the scheme pageScheme")
endif()
# The limit as the messages name it.
math(EXPR ovra_max_audio_mib "${OVRA_FACT_maxAutomationAudio} / 1048576")
set(OVRA_FACT_maxAutomationAudioText "${ovra_max_audio_mib} MiB")

# ovra_fact_headers(<out>): the wireHeaders object as C++ constants, each
# member's camelCase name in upper snake case.
function(ovra_fact_headers out)
  string(JSON count LENGTH "${ovra_facts}" wireHeaders)
  math(EXPR last "${count} - 1")
  set(text "")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${ovra_facts}" wireHeaders ${i})
    string(JSON value GET "${ovra_facts}" wireHeaders ${name})
    string(REGEX REPLACE "([A-Z])" "_\\1" constant "${name}")
    string(TOUPPER "${constant}" constant)
    if(NOT text STREQUAL "")
      string(APPEND text "\n")
    endif()
    string(APPEND text "inline constexpr const char* ${constant} = \"${value}\";")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ovra_json_strings(<out> <json> <member> <path>...): the strings of the array
# at <path> in <json> (each entry's <member>, when <member> is not "") as C++
# string literals, and their count as <out>_COUNT.
function(ovra_json_strings out json member)
  string(JSON count LENGTH "${json}" ${ARGN})
  math(EXPR last "${count} - 1")
  set(items)
  foreach(i RANGE ${last})
    string(JSON item GET "${json}" ${ARGN} ${i} ${member})
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
  set(${out}_COUNT ${count} PARENT_SCOPE)
endfunction()

function(ovra_write_facts header)
  ovra_json_strings(extensions "${ovra_facts}" "" audioExtensions)
  ovra_json_strings(commands "${ovra_page_commands}" name commands)
  ovra_fact_headers(headers)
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
inline constexpr std::string_view PROJECT_EXTENSION = "@OVRA_FACT_projectExtension@";
inline constexpr std::string_view PROJECT_MAGIC = "@OVRA_FACT_projectMagic@";
inline constexpr std::uint64_t PROJECT_SIZE_LIMIT = @OVRA_FACT_projectSizeLimit@;
inline constexpr std::size_t MAX_LAYERS = @OVRA_FACT_maxLayers@;
inline constexpr std::uint32_t MAX_CHANNELS = @OVRA_FACT_maxChannels@;
// The sample rates a new sound or a rate change may have, both ends included.
inline constexpr std::uint32_t MIN_SAMPLE_RATE = @OVRA_FACT_minSampleRate@;
inline constexpr std::uint32_t MAX_SAMPLE_RATE = @OVRA_FACT_maxSampleRate@;
// The editor's own text for a file it cannot read as a sound.
inline constexpr const char* UNREADABLE_SOUND = "@OVRA_FACT_unreadableSound@";
inline constexpr std::uint32_t PROJECT_HEADER_LIMIT = @OVRA_FACT_projectHeaderLimit@;
inline constexpr std::uint64_t MAX_AUTOMATION_AUDIO = @OVRA_FACT_maxAutomationAudio@;
// The most samples (frames × channels) of a prepared clip or an agent's sound.
inline constexpr std::uint64_t MAX_SOUND_SAMPLES = @OVRA_FACT_maxSoundSamples@;
inline constexpr const char* OPEN_SOUNDS_EVENT = "@OVRA_FACT_openSoundsEvent@";
inline constexpr const char* DROP_FILES_EVENT = "@OVRA_FACT_dropFilesEvent@";
// The editor theme's background, shown before the page paints.
inline constexpr const char* WINDOW_BACKGROUND = "@OVRA_FACT_windowBackground@";
inline constexpr std::array<std::string_view, @commands_COUNT@> PAGE_COMMANDS = {@commands@};
inline constexpr const char* MAX_AUTOMATION_AUDIO_TEXT = "@OVRA_FACT_maxAutomationAudioText@";

// What the page and the program say to each other: the page's origin, the
// paths of its command transport, the objects both sides name in the page and
// the headers of a call.
inline constexpr const char* PAGE_SCHEME = "@OVRA_FACT_pageScheme@";
inline constexpr const char* PAGE_ORIGIN = "@OVRA_FACT_pageOrigin@";
inline constexpr std::string_view COMMAND_PATH = "@OVRA_FACT_commandPath@";
inline constexpr std::string_view UPLOAD_PATH = "@OVRA_FACT_uploadPath@";
inline constexpr std::string_view BLOB_PATH = "@OVRA_FACT_blobPath@";
inline constexpr std::string_view RELEASE_PATH = "@OVRA_FACT_releasePath@";
inline constexpr const char* SHELL_OBJECT = "@OVRA_FACT_shellObject@";
inline constexpr const char* EXTENSION_OBJECT = "@OVRA_FACT_extensionObject@";
inline constexpr const char* AUTOMATION_OBJECT = "@OVRA_FACT_automationObject@";
// The agents' HTTP endpoint's path.
inline constexpr std::string_view MCP_PATH = "@OVRA_FACT_mcpPath@";
// The largest body the page uploads; raw replies above the slice size are
// fetched in slices, and from the extension minimum on they go through the
// page's web-process extension.
inline constexpr std::uint64_t MAX_UPLOAD = @OVRA_FACT_maxUpload@;
inline constexpr std::size_t REPLY_SLICE = @OVRA_FACT_replySlice@;
inline constexpr std::size_t EXTENSION_REPLY_MIN = @OVRA_FACT_extensionReplyMin@;
inline constexpr const char* CLOSE_REQUESTED_EVENT = "@OVRA_FACT_closeRequestedEvent@";
namespace header {
@headers@
}  // namespace header
}  // namespace ovra::facts
]] @ONLY)
endfunction()

# The command-line help is a stored text, installed and compared as it stands;
# its version line and default port must be the facts'.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/app/help.txt)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/app/help.txt ovra_help)
set(ovra_help_line "${OVRA_FACT_productName} ${OVRA_FACT_version} (${OVRA_FACT_revision}) - ")
string(FIND "${ovra_help}" "${ovra_help_line}" ovra_help_at)
if(NOT ovra_help_at EQUAL 0)
  message(FATAL_ERROR "src/app/help.txt is stale: its first line must begin \"${ovra_help_line}\" (facts/facts.json)")
endif()
string(REGEX MATCHALL "127\\.0\\.0\\.1:[0-9]+|-Port [0-9]+" ovra_help_ports "${ovra_help}")
foreach(port IN LISTS ovra_help_ports)
  if(NOT port MATCHES "[:| ]${OVRA_FACT_defaultMcpPort}$")
    message(FATAL_ERROR "src/app/help.txt is stale: \"${port}\" is not the default port ${OVRA_FACT_defaultMcpPort}")
  endif()
endforeach()
