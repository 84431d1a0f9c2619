# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC, posix-threads
# variant (g++-mingw-w64-x86-64-posix): std::thread, std::mutex and
# std::barrier need it; the win32-threads variant has none of them.
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The executables are linked statically (libstdc++, libgcc, winpthread), so
# they run under Wine or on Windows without any of the toolchain's DLLs.
# When Wine is installed it runs the test executables at build time (test
# discovery) and under ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DROVAK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DROVAK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DROVAK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DROVAK_MINGW_PREFIX}-windres)

# Headers, libraries and packages from the MinGW-w64 sysroot only; programs
# (cmake's helpers, Wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${DROVAK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static takes libstdc++, libgcc and winpthread as archives.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Debian's wine64 package puts its loader in /usr/lib/wine; the wine
# package adds /usr/bin/wine. Wine runs with its messages off and in a
# prefix of its own inside the build directory, never the user's ~/.wine.
find_program(DROVAK_WINE NAMES wine64 wine
  PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DROVAK_WINE)
  set(DROVAK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH
      "Wine prefix for running the test executables")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all
      WINEPREFIX=${DROVAK_WINEPREFIX} ${DROVAK_WINE})
endif()
