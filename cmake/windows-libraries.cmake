# The Windows build's libraries: the static sysroot of scripts/windows-deps (Debian's own sources
# of the versions Debian 12 ships, cross-built), under the target names the Linux build gets from
# find_package, so that every CMakeLists.txt names them the same way on both systems. Each .pc file
# of the sysroot lists its static dependencies, Windows' own libraries included.
if(NOT BRELIX_WINDOWS_SYSROOT OR NOT EXISTS "${BRELIX_WINDOWS_SYSROOT}/lib/pkgconfig")
  message(FATAL_ERROR "BRELIX_WINDOWS_SYSROOT must name the sysroot scripts/windows-deps prints "
                      "(for example: BRELIX_WINDOWS_SYSROOT=$(scripts/windows-deps) cmake --preset windows)")
endif()
find_package(PkgConfig REQUIRED)
# Only the sysroot's .pc files, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${BRELIX_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
pkg_check_modules(WINDOWS_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(WINDOWS_SSL REQUIRED IMPORTED_TARGET libssl)
pkg_check_modules(WINDOWS_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(WINDOWS_ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

foreach(pair "OpenSSL::Crypto;WINDOWS_CRYPTO" "OpenSSL::SSL;WINDOWS_SSL" "CURL::libcurl;WINDOWS_CURL"
             "ICU::uc;WINDOWS_ICU")
  list(GET pair 0 target)
  list(GET pair 1 module)
  add_library(${target} INTERFACE IMPORTED)
  target_link_libraries(${target} INTERFACE PkgConfig::${module})
endforeach()
