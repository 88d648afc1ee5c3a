# The Windows packages: `cpack -G ZIP` gives brisel-<version>-win64.zip, one folder that runs as
# it is, and `cpack -G NSIS` brisel-<version>-win64-setup.exe, which installs the same files for
# the user (packaging/windows/NSIS.template.in). bin/ holds the programs, Brisel64.dll and every
# DLL they import that Windows lacks; include/ the header; lib/ import libraries for MinGW
# (GNU dlltool) and MSVC (LLVM's dlltool), both made from the .def of the library's eight
# exports; samples/ the stand-in's captures; licences/ the licence texts of what they ship;
# README.txt.
set(brisel_package_dir ${PROJECT_SOURCE_DIR}/packaging/windows)
set(CPACK_PACKAGE_VENDOR "Brisel developers")
set(brisel_import_dir ${PROJECT_BINARY_DIR}/import)
find_program(BRISEL_DLLTOOL NAMES ${BRISEL_MINGW_TRIPLE}-dlltool REQUIRED)
# MSVC's tools expect an import library of short import objects, as lib.exe makes them, which
# name the DLL and the function and nothing of the build; GNU dlltool writes whole objects.
find_program(BRISEL_LLVM_DLLTOOL NAMES llvm-dlltool-19 llvm-dlltool REQUIRED)

add_custom_command(
  OUTPUT ${brisel_import_dir}/libBrisel64.dll.a ${brisel_import_dir}/Brisel64.lib
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brisel_import_dir}
  COMMAND ${BRISEL_DLLTOOL} --input-def ${brisel_package_dir}/Brisel64.def --dllname Brisel64.dll
          --output-lib ${brisel_import_dir}/libBrisel64.dll.a
  COMMAND ${BRISEL_LLVM_DLLTOOL} -m i386:x86-64 -d ${brisel_package_dir}/Brisel64.def -D Brisel64.dll
          -l ${brisel_import_dir}/Brisel64.lib
  DEPENDS ${brisel_package_dir}/Brisel64.def
  COMMENT "Import libraries of Brisel64.dll")
add_custom_target(brisel_import_libraries ALL
  DEPENDS ${brisel_import_dir}/libBrisel64.dll.a ${brisel_import_dir}/Brisel64.lib)

include(${CMAKE_CURRENT_LIST_DIR}/BriselWindowsResources.cmake)
brisel_windows_resources(Brisel64 "Brisel client library")
brisel_windows_resources(brisel "Brisel command-line client")
brisel_windows_resources(brisel-mcp "Brisel MCP server")
brisel_windows_resources(analyser-sim "Brisel stand-in for the signal-analysis application")

configure_file(${brisel_package_dir}/README.txt ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)

# The programs come with their own rules (components programs, sim) and the header with the
# library's (dev); a DLL is the library's run-time part, which that rule leaves without a
# component. What only the zip carries goes into `windows`.
install(TARGETS Brisel64 RUNTIME DESTINATION bin COMPONENT windows PUBLIC_HEADER DESTINATION include/brisel COMPONENT dev)
# The runtime DLLs as the zip ships them: without their debug information (libstdc++ alone
# carries some 20 MB of it).
set(brisel_stripped_dir ${PROJECT_BINARY_DIR}/packaging/bin)
set(brisel_stripped_dlls)
foreach(dll ${brisel_runtime_dlls})
  get_filename_component(name ${dll} NAME)
  add_custom_command(OUTPUT ${brisel_stripped_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${brisel_stripped_dir}
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${brisel_stripped_dir}/${name} ${dll}
    DEPENDS ${dll})
  list(APPEND brisel_stripped_dlls ${brisel_stripped_dir}/${name})
endforeach()
add_custom_target(brisel_stripped_runtime ALL DEPENDS ${brisel_stripped_dlls})
install(FILES ${brisel_stripped_dlls} DESTINATION bin COMPONENT windows)
install(FILES ${brisel_import_dir}/libBrisel64.dll.a ${brisel_import_dir}/Brisel64.lib
              ${brisel_package_dir}/Brisel64.def
        DESTINATION lib COMPONENT windows)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/samples/ DESTINATION samples COMPONENT windows
        FILES_MATCHING PATTERN "*.capture.json")
install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT windows)

include(${CMAKE_CURRENT_LIST_DIR}/BriselWindowsLicences.cmake)

set(CPACK_PACKAGE_NAME brisel)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME brisel-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
# One archive of the chosen components: CMake's own import library of the build (the
# `Unspecified` component) stays out, the dlltool ones take its place.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_ARCHIVE_FILE_NAME brisel-${PROJECT_VERSION}-win64)
set(CPACK_COMPONENTS_ALL dev programs sim windows)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

# The installer: our own script (CPack looks for NSIS.template.in in its module path), a 64-bit
# installer (Wine's 64-bit loader runs no 32-bit program), installing into
# %LOCALAPPDATA%\Programs\Brisel. packaging/windows/CPackOptions.cmake names it and
# adds signing.
set(CPACK_MODULE_PATH ${brisel_package_dir})
set(CPACK_PROJECT_CONFIG_FILE ${brisel_package_dir}/CPackOptions.cmake)
set(CPACK_NSIS_PACKAGE_NAME Brisel)
set(CPACK_NSIS_DISPLAY_NAME Brisel)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Brisel)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Brisel)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# What an optional signing step signs: our own binaries, not those of Qt and GCC.
set(CPACK_BRISEL_OWN_BINARIES bin/Brisel64.dll bin/brisel.exe bin/brisel-mcp.exe bin/analyser-sim.exe)
set(CPACK_BRISEL_SIGN_SCRIPT ${brisel_package_dir}/sign.cmake)
include(CPack)