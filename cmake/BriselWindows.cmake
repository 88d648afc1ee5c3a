# What the Windows build adds: windres, ICU linked statically, the runtime DLLs beside the programs,
# and tests listed when they run (under Wine), not at build time.

# windres compiles the version resources and manifests (BriselWindowsResources.cmake).
enable_language(RC)

# ICU comes as static libraries with the stub data library: case mapping and the character
# properties we use are compiled into the common library itself.
find_library(BRISEL_ICU_DATA_LIBRARY NAMES icudt icudata REQUIRED)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${BRISEL_ICU_DATA_LIBRARY} advapi32)

# Windows finds a program's DLLs in its own folder first, so bin/ runs as it is: the GCC
# runtime, and Qt when the build uses it.
set(brisel_runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${found}")
    message(FATAL_ERROR "MinGW runtime ${dll} not found")
  endif()
  list(APPEND brisel_runtime_dlls ${found})
endforeach()
foreach(qt_target Qt5::Core Qt5::Network)
  if(TARGET ${qt_target})
    get_target_property(location ${qt_target} IMPORTED_LOCATION_RELEASE)
    list(APPEND brisel_runtime_dlls ${location})
  endif()
endforeach()
file(COPY ${brisel_runtime_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# Listing a test program's cases runs it, which under Wine is slow: it waits for ctest.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
