# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE of cmake/BriselWindowsPackage.cmake).
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
  # An installer has no top folder: the user picks the folder.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # One section holding the zip's components, not one the user picks per component.
  set(CPACK_MONOLITHIC_INSTALL ON)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
  set(CPACK_INSTALL_CMAKE_PROJECTS)
  foreach(component ${CPACK_COMPONENTS_ALL})
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${build_dir} ${project} ${component} /)
  endforeach()
endif()

# Signing, when `cpack -D CPACK_BRISEL_SIGN_CERT=cert.pem -D CPACK_BRISEL_SIGN_KEY=key.pem` asks
# for it (scripts/build-windows.sh --sign): our binaries once they are staged (and stripped,
# which would break a signature made before), and the installer and its uninstaller once
# makensis has written them.
set(CPACK_BRISEL_NSIS_SIGNING "")
if(CPACK_BRISEL_SIGN_CERT OR CPACK_BRISEL_SIGN_KEY)
  foreach(file CERT KEY)
    if(NOT EXISTS "${CPACK_BRISEL_SIGN_${file}}")
      message(FATAL_ERROR "signing: CPACK_BRISEL_SIGN_${file} '${CPACK_BRISEL_SIGN_${file}}' is no file")
    endif()
  endforeach()
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_BRISEL_SIGN_SCRIPT})
  set(sign_command "\"${CMAKE_COMMAND}\" -DCERT=\"${CPACK_BRISEL_SIGN_CERT}\" -DKEY=\"${CPACK_BRISEL_SIGN_KEY}\" -DFILE=\"%1\" -P \"${CPACK_BRISEL_SIGN_SCRIPT}\"")
  set(CPACK_BRISEL_NSIS_SIGNING "!finalize '${sign_command}' = 0\n!uninstfinalize '${sign_command}' = 0")
endif()
