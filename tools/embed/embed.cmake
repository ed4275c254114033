# brelix_embed(OUTPUT <file.cpp> ROOTS <dir> <files...> [<dir> <files...>]... [REPLACE KEY=VALUE...]
#              [VALUES <file>])
# Runs brelix-embed at build time; editing any listed file (or the tool) regenerates the source.
# VALUES names a file of KEY=VALUE lines (see brelix_write_embed_values), for values that a CMake
# list would split or join.
function(brelix_embed)
  cmake_parse_arguments(PARSE_ARGV 0 EMBED "" "OUTPUT;VALUES" "ROOTS;REPLACE")
  set(args)
  set(depends)
  foreach(replacement ${EMBED_REPLACE})
    list(APPEND args --replace "${replacement}")
  endforeach()
  if(EMBED_VALUES)
    list(APPEND args --values "${EMBED_VALUES}")
    list(APPEND depends "${EMBED_VALUES}")
  endif()
  foreach(item ${EMBED_ROOTS})
    if(IS_ABSOLUTE "${item}")
      list(APPEND args --root "${item}")
      set(root "${item}")
    else()
      list(APPEND args "${item}")
      list(APPEND depends "${root}/${item}")
    endif()
  endforeach()
  # The cross build names a page compiler made for the build machine (../../app/src/shell_core).
  if(NOT BRELIX_EMBED_COMMAND)
    set(BRELIX_EMBED_COMMAND brelix-embed)
    set(BRELIX_EMBED_DEPENDS brelix-embed)
  endif()
  add_custom_command(
    OUTPUT "${EMBED_OUTPUT}"
    COMMAND ${BRELIX_EMBED_COMMAND} "${EMBED_OUTPUT}" ${args}
    DEPENDS ${BRELIX_EMBED_DEPENDS} ${depends}
    COMMENT "Compiling the page into ${EMBED_OUTPUT}"
    VERBATIM)
endfunction()

# brelix_write_embed_values(<file> <key> <value> [<key> <value>]...)
# Writes the KEY=VALUE lines for brelix_embed's VALUES, touching the file only when they change.
function(brelix_write_embed_values file)
  set(content "")
  math(EXPR last "${ARGC} - 1")
  foreach(key_at RANGE 1 ${last} 2)
    math(EXPR value_at "${key_at} + 1")
    string(APPEND content "${ARGV${key_at}}=${ARGV${value_at}}\n")
  endforeach()
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()

# The relative paths of the launcher page's files under page/ (not the scripts that make them).
function(brelix_page_files out_var page_dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${page_dir}"
    "${page_dir}/*.html" "${page_dir}/*.css" "${page_dir}/*.js"
    "${page_dir}/img/*" "${page_dir}/fonts/*")
  list(SORT files)
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()
