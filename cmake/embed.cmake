# ovra_embed_file(<target> <symbol> <file>): compiles <file> into <target> as
# `extern const std::string_view ovra::embedded::<symbol>`, regenerated when the file changes.
function(ovra_embed_file target symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ovra_embed ${symbol} ${file} ${out}
    DEPENDS ovra_embed ${file}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
