# brelix_embed(OUTPUT <file.cpp> ROOTS <dir> <files...> [<dir> <files...>]... [REPLACE KEY=VALUE...])
# Runs brelix-embed at build time; editing any listed file (or the tool) regenerates the source.
function(brelix_embed)
  cmake_parse_arguments(PARSE_ARGV 0 EMBED "" "OUTPUT" "ROOTS;REPLACE")
  set(args)
  set(depends)
  foreach(replacement ${EMBED_REPLACE})
    list(APPEND args --replace "${replacement}")
  endforeach()
  foreach(item ${EMBED_ROOTS})
    if(IS_ABSOLUTE "${item}")
      list(APPEND args --root "${item}")
      set(root "${item}")
    else()
      list(APPEND args "${item}")
      list(APPEND depends "${root}/${item}")
    endif()
  endforeach()
  add_custom_command(
    OUTPUT "${EMBED_OUTPUT}"
    COMMAND brelix-embed "${EMBED_OUTPUT}" ${args}
    DEPENDS brelix-embed ${depends}
    COMMENT "Compiling the page into ${EMBED_OUTPUT}"
    VERBATIM)
endfunction()

# The relative paths of the launcher page's files under page/ (not the scripts that make them).
function(brelix_page_files out_var page_dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${page_dir}"
    "${page_dir}/*.html" "${page_dir}/*.css" "${page_dir}/*.js"
    "${page_dir}/img/*" "${page_dir}/fonts/*")
  list(SORT files)
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
