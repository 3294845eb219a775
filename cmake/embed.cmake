# The embedded sources are rewritten only when their bytes change (a file
# touched but not changed is compiled again otherwise); the stamp beside each
# says when it was last made, which is what the build compares.

# ovra_embed_file(<target> <symbol> <file>): compiles <file> into <target> as
# `extern const std::string_view ovra::embedded::<symbol>`, regenerated when the file changes.
# Each target has its own copy, so two programs' libraries may embed one text.
function(ovra_embed_file target symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}/embedded_${symbol}.cpp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/${target})
  add_custom_command(
    OUTPUT ${out}.stamp
    BYPRODUCTS ${out}
    COMMAND ovra_embed ${symbol} ${file} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.stamp
    DEPENDS ovra_embed ${file}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out} ${out}.stamp)
endfunction()

# ovra_embed_page(<target> <symbol> <folder> [FILES f...] [DEPENDS d...]):
# compiles the page files under <folder>, Brotli-compressed, into <target> as
# `extern const ovra::shell::PageAssets ovra::embedded::<symbol>`, each keyed by
# its path below <folder>. Without FILES every file there is taken (the list is
# read again on every build); FILES names files that a build step makes.
function(ovra_embed_page target symbol folder)
  cmake_parse_arguments(arg "" "" "FILES;DEPENDS" ${ARGN})
  if(arg_FILES)
    set(files ${arg_FILES})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
    list(SORT files)
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}.stamp
    BYPRODUCTS ${out}
    COMMAND ovra_embed --page ${symbol} ${out} ${folder} ${files}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.stamp
    DEPENDS ovra_embed ${files} ${arg_DEPENDS}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out} ${out}.stamp)
endfunction()
