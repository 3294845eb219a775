# The agent tools come from agent/tool-table.json, one entry each: the
# catalogue's members (name, description, inputSchema, annotations) and where
# the tool runs with its handler. page/gen-tools.mjs writes the stored
# catalogue, agent/tools.json, from it; here the catalogue is checked against
# the table, and the table's native routes are written out as a header.
set(OVRA_TOOL_TABLE_FILE ${CMAKE_CURRENT_LIST_DIR}/../agent/tool-table.json)
set(OVRA_TOOL_CATALOGUE_FILE ${CMAKE_CURRENT_LIST_DIR}/../agent/tools.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_TOOL_TABLE_FILE} ${OVRA_TOOL_CATALOGUE_FILE})
file(READ ${OVRA_TOOL_TABLE_FILE} ovra_tool_table)
file(READ ${OVRA_TOOL_CATALOGUE_FILE} ovra_tool_catalogue)

string(JSON ovra_tool_count LENGTH "${ovra_tool_table}")
math(EXPR ovra_tool_last "${ovra_tool_count} - 1")
set(ovra_stale "agent/tools.json is stale: run node page/gen-tools.mjs (agent/tool-table.json)")
string(JSON ovra_stored_count LENGTH "${ovra_tool_catalogue}")
if(NOT ovra_stored_count EQUAL ovra_tool_count)
  message(FATAL_ERROR "${ovra_stale}")
endif()
foreach(i RANGE ${ovra_tool_last})
  string(JSON entry GET "${ovra_tool_table}" ${i})
  foreach(key runs handler pageCommand)
    string(JSON entry ERROR_VARIABLE absent REMOVE "${entry}" ${key})
  endforeach()
  string(JSON stored GET "${ovra_tool_catalogue}" ${i})
  string(JSON same EQUAL "${entry}" "${stored}")
  if(NOT same)
    message(FATAL_ERROR "${ovra_stale}")
  endif()
endforeach()

# ovra_write_tool_routes(<header>): each tool's route as C++: the native
# handler the table names (declared here, so that the program does not build
# while one is missing), or none when the page runs the tool, and the page
# command it reaches.
function(ovra_write_tool_routes header)
  set(handlers)
  set(routes)
  foreach(i RANGE ${ovra_tool_last})
    string(JSON name GET "${ovra_tool_table}" ${i} name)
    string(JSON runs GET "${ovra_tool_table}" ${i} runs)
    string(JSON handler GET "${ovra_tool_table}" ${i} handler)
    string(JSON command ERROR_VARIABLE absent GET "${ovra_tool_table}" ${i} pageCommand)
    if(absent)
      set(command "")
    endif()
    if(runs STREQUAL "native")
      list(APPEND handlers ${handler})
      list(APPEND routes "    {\"${name}\", &native::${handler}, \"${command}\"},")
    elseif(runs STREQUAL "page")
      list(APPEND routes "    {\"${name}\", nullptr, \"${handler}\"},")
    else()
      message(FATAL_ERROR "agent/tool-table.json: ${name} runs neither in the page nor natively")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES handlers)
  set(declarations "")
  foreach(handler ${handlers})
    string(APPEND declarations "Result<json> ${handler}(const NativeCall& call);\n")
  endforeach()
  list(JOIN routes "\n" table)
  file(CONFIGURE OUTPUT ${header} CONTENT [[#pragma once
// Generated from agent/tool-table.json by cmake/tool-table.cmake; edit that file instead.
#include "mcp/tools.h"

namespace ovra::mcp {
namespace native {
@declarations@}  // namespace native

inline constexpr ToolRoute TOOL_ROUTES[] = {
@table@
};
}  // namespace ovra::mcp
]] @ONLY)
endfunction()
