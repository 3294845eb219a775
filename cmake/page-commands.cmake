# The page's commands come from facts/page-commands.json, one entry each: where
# the program runs it, its typed arguments and its kind of answer. Written out
# here as the program's routes: each command's arguments as a struct, its
# handler's declaration (so that the program does not build while one is
# missing) and the decoding that hands the handler its arguments. The page's
# typed calls come from the same table (page/gen-facts.mjs).
set(OVRA_PAGE_COMMANDS_FILE ${CMAKE_CURRENT_LIST_DIR}/../facts/page-commands.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_PAGE_COMMANDS_FILE})
file(READ ${OVRA_PAGE_COMMANDS_FILE} ovra_page_commands)
string(JSON ovra_page_command_count LENGTH "${ovra_page_commands}" commands)
math(EXPR ovra_page_command_last "${ovra_page_command_count} - 1")

# What each word of the table stands for in C++: an argument's type and its
# reader, a kind of answer's handler result, where a command runs.
set(ovra_page_arg_string "std::string;arg_string")
set(ovra_page_arg_bool "bool;arg_bool")
set(ovra_page_arg_u64 "std::uint64_t;arg_u64")
set(ovra_page_arg_json "nlohmann::json;arg_value")
set(ovra_page_reply_none "Status")
set(ovra_page_reply_bytes "Result<shell::Body>")
set(ovra_page_reply_json "Result<shell::CommandReply>")
set(ovra_page_reply_file "Result<shell::CommandReply>")
set(ovra_page_runs_main "shell::RunOn::main_thread")
set(ovra_page_runs_pool "shell::RunOn::blocking_pool")

# ovra_write_page_command_routes(<header>)
function(ovra_write_page_command_routes header)
  set(structs "")
  set(declarations "")
  set(routes "")
  foreach(i RANGE ${ovra_page_command_last})
    string(JSON name GET "${ovra_page_commands}" commands ${i} name)
    string(JSON runs GET "${ovra_page_commands}" commands ${i} runs)
    string(JSON reply GET "${ovra_page_commands}" commands ${i} reply)
    string(JSON raw ERROR_VARIABLE no_raw GET "${ovra_page_commands}" commands ${i} raw)
    if(no_raw)
      set(raw OFF)
    endif()
    string(JSON arg_count ERROR_VARIABLE no_args LENGTH "${ovra_page_commands}" commands ${i} args)
    if(no_args)
      set(arg_count 0)
    endif()
    # The struct's name: the command's in CamelCase.
    string(REPLACE "_" ";" words "${name}")
    set(type "")
    foreach(word ${words})
      string(SUBSTRING "${word}" 0 1 first)
      string(SUBSTRING "${word}" 1 -1 rest)
      string(TOUPPER "${first}" first)
      string(APPEND type "${first}${rest}")
    endforeach()
    set(type "${type}Args")

    # The arguments: struct members and their decoding.
    set(members "")
    set(decode "")
    set(fields "")
    set(keys "")
    if(arg_count GREATER 0)
      math(EXPR arg_last "${arg_count} - 1")
      foreach(a RANGE ${arg_last})
        string(JSON key GET "${ovra_page_commands}" commands ${i} args ${a} 0)
        string(JSON kind GET "${ovra_page_commands}" commands ${i} args ${a} 1)
        if(NOT DEFINED ovra_page_arg_${kind})
          message(FATAL_ERROR "facts/page-commands.json: ${name}.${key} is of no known type (${kind})")
        endif()
        list(GET ovra_page_arg_${kind} 0 cpp)
        list(GET ovra_page_arg_${kind} 1 reader)
        string(APPEND members "  ${cpp} ${key};\n")
        string(APPEND decode "@indent@auto ${key} = shell::${reader}(call, \"${key}\");\n")
        string(APPEND decode "@indent@if (!${key}) return ${key}.failure();\n")
        list(APPEND fields "std::move(*${key})")
        list(APPEND keys "\"${key}\"")
      endforeach()
      string(APPEND structs "struct ${type} {\n${members}};\n")
    endif()
    list(JOIN fields ", " field_list)
    list(JOIN keys ", " key_list)

    # The handler's parameters: the state and the call, then the arguments; a
    # command that reads the call itself gets them only when the page sent some.
    set(params "AppState& state, shell::CommandCall& call")
    set(pass "*state, call")
    if(arg_count GREATER 0 AND raw)
      string(APPEND params ", std::optional<${type}> args")
    elseif(arg_count GREATER 0)
      string(APPEND params ", ${type} args")
    endif()
    if(NOT DEFINED ovra_page_reply_${reply})
      message(FATAL_ERROR "facts/page-commands.json: ${name} answers with no known kind (${reply})")
    endif()
    string(APPEND declarations "${ovra_page_reply_${reply}} ${name}(${params});\n")
    if(NOT DEFINED ovra_page_runs_${runs})
      message(FATAL_ERROR "facts/page-commands.json: ${name} runs neither on the main thread nor on the pool")
    endif()
    set(where "${ovra_page_runs_${runs}}")

    set(body "")
    if(arg_count GREATER 0 AND raw)
      string(APPEND body "    std::optional<${type}> args;\n")
      string(APPEND body "    if (sends_any(call, {${key_list}})) {\n")
      string(REPLACE "@indent@" "      " nested "${decode}")
      string(APPEND body "${nested}")
      string(APPEND body "      args = ${type}{${field_list}};\n    }\n")
      set(call_args "${pass}, std::move(args)")
    elseif(arg_count GREATER 0)
      string(REPLACE "@indent@" "    " flat "${decode}")
      string(APPEND body "${flat}")
      set(call_args "${pass}, ${type}{${field_list}}")
    else()
      set(call_args "${pass}")
    endif()
    if(reply STREQUAL "none")
      string(APPEND body "    if (auto done = ${name}(${call_args}); !done) return done.failure();\n")
      string(APPEND body "    return shell::CommandReply::json(nullptr);\n")
    elseif(reply STREQUAL "bytes")
      string(APPEND body "    auto bytes = ${name}(${call_args});\n")
      string(APPEND body "    if (!bytes) return bytes.failure();\n")
      string(APPEND body "    return shell::CommandReply::bytes(std::move(*bytes));\n")
    else()
      string(APPEND body "    return ${name}(${call_args});\n")
    endif()
    set(handler "[state](shell::CommandCall& call) -> Result<shell::CommandReply> {\n${body}  }")
    if(runs STREQUAL "pool")
      set(handler "guarded(${handler})")
    endif()
    string(APPEND routes "  r.add(\"${name}\", ${where}, ${handler});\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT [[#pragma once
// Generated from facts/page-commands.json by cmake/page-commands.cmake; edit that file instead.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/state.h"
#include "shell/commands.h"

namespace ovra::page_commands {

@structs@
// The handlers, each defined in src/app/command_surface.cpp.
@declarations@
// A handler run on the blocking pool that throws answers with its text.
shell::CommandHandler guarded(shell::CommandHandler handler);
// Whether a JSON call names any of `keys`.
bool sends_any(const shell::CommandCall& call, std::initializer_list<const char*> keys);

// Every page command, where it runs, its arguments decoded for its handler.
inline void add_routes(shell::CommandRegistry& r, const std::shared_ptr<AppState>& state) {
@routes@}

}  // namespace ovra::page_commands
]] @ONLY)
endfunction()
