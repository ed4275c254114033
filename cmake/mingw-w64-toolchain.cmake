# Cross build for 64-bit Windows with Debian's mingw-w64, statically linked: one brelixctl.exe
# with no DLL beside it. The libraries come from the static sysroot that scripts/windows-deps
# builds from Debian's own source packages; its path is BRELIX_WINDOWS_SYSROOT (a cache variable,
# or the environment variable of that name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The -posix compilers: the win32-thread ones have no std::thread or std::future.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT BRELIX_WINDOWS_SYSROOT AND DEFINED ENV{BRELIX_WINDOWS_SYSROOT})
  set(BRELIX_WINDOWS_SYSROOT "$ENV{BRELIX_WINDOWS_SYSROOT}")
endif()
set(BRELIX_WINDOWS_SYSROOT "${BRELIX_WINDOWS_SYSROOT}" CACHE PATH "Static mingw-w64 sysroot made by scripts/windows-deps")
# try_compile projects see the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRELIX_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${BRELIX_WINDOWS_SYSROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, the compiler's own runtime and winpthreads included.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# UTF-8 throughout: the sources, and the launcher's texts on a console set to code page 65001.
set(CMAKE_CXX_FLAGS_INIT "-finput-charset=UTF-8 -fexec-charset=UTF-8")

# Test and helper programs run through Wine, each build folder with a Wine prefix of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
