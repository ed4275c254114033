# The label "concurrency" marks the tests that run threads against each other; scripts/test runs
# them again under ThreadSanitizer (ctest --preset tsan). The update tests get it in
# integration/test_properties.cmake. GoogleTest lists the names only when ctest reads the build
# tree, so the labels are set then.
set(brelix_concurrency_labels "${CMAKE_CURRENT_BINARY_DIR}/concurrency_labels.cmake")
file(WRITE "${brelix_concurrency_labels}" [=[
# Overlapping saves of launcher.json, the gate that orders them and the lock across processes.
foreach(test IN LISTS saved_test_TESTS)
  if(test MATCHES "^SavedFile\\.(OverlappingSaves|SaveWaitsForTheGate)")
    set_tests_properties("${test}" PROPERTIES LABELS "unit;concurrency")
  endif()
endforeach()
# The busy flag between long commands, in one process and across two.
foreach(test IN LISTS commands_test_TESTS)
  if(test MATCHES "^Commands\\.LongCommandsAreKeptApart")
    set_tests_properties("${test}" PROPERTIES LABELS "integration;concurrency")
  endif()
endforeach()
# One HTTP client shared by several threads.
foreach(test IN LISTS patch_server_test_TESTS)
  if(test MATCHES "AcrossThreads")
    set_tests_properties("${test}" PROPERTIES LABELS "integration;concurrency")
  endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${brelix_concurrency_labels}")
