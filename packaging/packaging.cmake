# Two packages from one build:
#  - the operator's .deb (brelix-publish and its manual page into the system): the target
#    `package_operator` (or `package`, which builds everything first);
#  - the player's .tar.gz, a self-contained launcher folder: the target `package_player`. The
#    launcher keeps its state and the game beside itself and replaces its own file when it
#    updates, so it never goes into system folders.
set(BRELIX_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(BRELIX_DEB_MAINTAINER "Brelix maintainers <maintainers@brelix.example>" CACHE STRING
  "Maintainer field of the operator's .deb")

install(TARGETS brelix-publish RUNTIME DESTINATION bin COMPONENT operator)
configure_file("${BRELIX_PACKAGING_DIR}/brelix-publish.1.in" "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1.gz"
  COMMAND gzip -9 -n -f -k "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1"
  DEPENDS "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1" VERBATIM)
add_custom_target(brelix_man_page ALL DEPENDS "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1.gz")
install(FILES "${CMAKE_BINARY_DIR}/packaging/brelix-publish.1.gz" DESTINATION share/man/man1 COMPONENT operator)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelix-publish)
set(CPACK_PACKAGE_VENDOR Brelix)
set(CPACK_PACKAGE_CONTACT "${BRELIX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish signed game builds for the Brelix launcher")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "brelix-publish makes Ed25519 signing keys, puts game builds into a store of plain\nstatic files that any web server or CDN serves, signs and verifies their manifests\nand removes objects no recent build needs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # declares libc6, libssl3, libicu72, ... from the binary
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Each package runs its component's install rules directly (rather than a project install, which
# would build the whole tree first): the `package` targets build what they need.
# The .deb is staged through DESTDIR, so the prefix must be the one inside the package; its tool
# is stripped as Debian's are.
file(WRITE "${CMAKE_BINARY_DIR}/packaging/install-operator.cmake"
  "set(CMAKE_INSTALL_COMPONENT operator)\nset(CMAKE_INSTALL_PREFIX \"\${CPACK_PACKAGING_INSTALL_PREFIX}\")\n"
  "set(CMAKE_INSTALL_DO_STRIP 1)\n"
  "include(\"${CMAKE_BINARY_DIR}/cmake_install.cmake\")\n")
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALL_SCRIPT "${CMAKE_BINARY_DIR}/packaging/install-operator.cmake")
set(CPACK_OUTPUT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackConfig.cmake")
include(CPack)
add_custom_target(package_operator
  COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}" DEPENDS brelix-publish brelix_man_page USES_TERMINAL VERBATIM)

if(TARGET brelix-launcher AND TARGET brelixctl)
  # EXCLUDE_FROM_ALL: only the player's package installs these, never `cmake --install`.
  install(TARGETS brelix-launcher brelixctl RUNTIME DESTINATION Brelix COMPONENT player EXCLUDE_FROM_ALL)
  install(PROGRAMS "${BRELIX_PACKAGING_DIR}/install-desktop-entry" DESTINATION Brelix
    COMPONENT player EXCLUDE_FROM_ALL)
  install(FILES "${BRELIX_PACKAGING_DIR}/brelix-launcher.png" DESTINATION Brelix COMPONENT player EXCLUDE_FROM_ALL)
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/install-player.cmake"
    "set(CMAKE_INSTALL_COMPONENT player)\ninclude(\"${CMAKE_BINARY_DIR}/cmake_install.cmake\")\n")
  configure_file("${BRELIX_PACKAGING_DIR}/CPackPlayerConfig.cmake.in" "${CMAKE_BINARY_DIR}/CPackPlayerConfig.cmake" @ONLY)
  add_custom_target(package_player
    COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CMAKE_BINARY_DIR}/CPackPlayerConfig.cmake"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}" DEPENDS brelix-launcher brelixctl USES_TERMINAL VERBATIM)
endif()
