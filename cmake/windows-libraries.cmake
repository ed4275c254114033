# The Windows build's libraries: the static sysroot of scripts/windows-deps (Debian's own sources
# of the versions Debian 12 ships, cross-built), under the target names the Linux build gets from
# find_package, so that every CMakeLists.txt names them the same way on both systems. The link
# lines are pkg-config's static ones as they stand: resolved to files, `-lpthread` would become
# mingw's import library and `-static` could not pick the archive.
if(NOT BRELIX_WINDOWS_SYSROOT OR NOT EXISTS "${BRELIX_WINDOWS_SYSROOT}/lib/pkgconfig")
  message(FATAL_ERROR "BRELIX_WINDOWS_SYSROOT must name the sysroot scripts/windows-deps prints "
                      "(for example: BRELIX_WINDOWS_SYSROOT=$(scripts/windows-deps) cmake --preset windows)")
endif()
find_package(PkgConfig REQUIRED)
# Only the sysroot's .pc files, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${BRELIX_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# brelix_sysroot_library(<target> <pkg-config module>...)
function(brelix_sysroot_library target)
  string(MAKE_C_IDENTIFIER "${target}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${prefix}_STATIC_LDFLAGS}")
endfunction()

brelix_sysroot_library(OpenSSL::Crypto libcrypto)
brelix_sysroot_library(OpenSSL::SSL libssl)
# libcurl.pc names -lbrotlidec but not what that needs: brotli's own .pc files tell it.
brelix_sysroot_library(CURL::libcurl libcurl libbrotlidec)
brelix_sysroot_library(ICU::uc icu-uc)
brelix_sysroot_library(PkgConfig::BROTLI libbrotlidec libbrotlienc)
