# Properties some integration tests need beside their label. GoogleTest lists the test names only
# when ctest reads the build tree, so these are set then, after the lists have been read.
set(brelix_integration_properties "${CMAKE_CURRENT_BINARY_DIR}/integration_test_properties.cmake")
file(WRITE "${brelix_integration_properties}" [=[
# Tests that run the real executables against the fixed test port take turns on it.
if(DEFINED update_crash_test_TESTS)
  set_tests_properties(${update_crash_test_TESTS} PROPERTIES RESOURCE_LOCK brelix_port_48443)
endif()
if(DEFINED windows_ctl_test_TESTS)
  set_tests_properties(${windows_ctl_test_TESTS} PROPERTIES RESOURCE_LOCK brelix_port_48443)
endif()
if(DEFINED preload_test_TESTS)
  set_tests_properties(${preload_test_TESTS} PROPERTIES RESOURCE_LOCK brelix_port_48443)
endif()
if(DEFINED mixed_game_test_TESTS)
  set_tests_properties(${mixed_game_test_TESTS} PROPERTIES RESOURCE_LOCK brelix_port_48443)
endif()
# Ten brelixctl through a caching edge on the fixed port.
if(DEFINED herd_test_TESTS)
  set_tests_properties(${herd_test_TESTS} PROPERTIES RESOURCE_LOCK brelix_port_48443)
endif()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${brelix_integration_properties}")

# The crash test runs these programs from the build tree.
add_dependencies(update_crash_test brelixctl brelix-publish)
add_dependencies(ctl_test brelixctl)  # runs the real executable
add_dependencies(mixed_game_test brelixctl)
add_dependencies(preload_test brelixctl)
add_dependencies(herd_test brelixctl)
