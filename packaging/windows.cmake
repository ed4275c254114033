# The player's package for Windows: brelix-launcher-VERSION-windows-x86_64.zip, holding the
# launcher folder Brelix/ as a player unpacks it: the window brelix-launcher.exe (its manifest and
# icon inside it), brelixctl.exe and a short read-me.
set(_stage "${CMAKE_BINARY_DIR}/package-windows")
set(_zip "${CMAKE_BINARY_DIR}/brelix-launcher-${PROJECT_VERSION}-windows-x86_64.zip")
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows-readme.txt.in" "${_stage}/Brelix/README.txt" @ONLY NEWLINE_STYLE CRLF)
add_custom_command(OUTPUT "${_zip}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:brelix-launcher>" "${_stage}/Brelix/brelix-launcher.exe"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:brelixctl>" "${_stage}/Brelix/brelixctl.exe"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${_zip}"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${_stage}" "${CMAKE_COMMAND}" -E tar cf "${_zip}" --format=zip Brelix
  DEPENDS brelix-launcher brelixctl "${_stage}/Brelix/README.txt" VERBATIM)
add_custom_target(package_windows DEPENDS "${_zip}")
