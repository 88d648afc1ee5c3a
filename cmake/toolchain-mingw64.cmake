# Cross-compiling for 64-bit Windows with MinGW-w64 (posix threads), run under Wine.
# The dependencies come from scripts/build-windows-deps.sh, whose cache directories are
# passed as BRISEL_WINDOWS_PREFIXES (a list); scripts/build-windows.sh does this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISEL_MINGW_TRIPLE}-windres)

# Try-compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRISEL_WINDOWS_PREFIXES)

# Libraries and headers only from the MinGW sysroot and the dependency cache; programs (moc,
# clang-format) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISEL_MINGW_TRIPLE} ${BRISEL_WINDOWS_PREFIXES})
set(CMAKE_PREFIX_PATH ${BRISEL_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine, through a wrapper that keeps Wine's state inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
