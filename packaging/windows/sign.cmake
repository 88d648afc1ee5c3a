# Signs Windows binaries with osslsigncode (Authenticode, SHA-256).
#   cmake -DCERT=cert.pem -DKEY=key.pem -DFILE=some.exe -P sign.cmake   signs one file in place;
#   as a CPACK_PRE_BUILD_SCRIPTS script it signs CPACK_BRISEL_OWN_BINARIES wherever cpack
#   staged them, with CPACK_BRISEL_SIGN_CERT and CPACK_BRISEL_SIGN_KEY.
find_program(BRISEL_OSSLSIGNCODE osslsigncode)
if(NOT BRISEL_OSSLSIGNCODE)
  message(FATAL_ERROR "signing needs osslsigncode (Debian package osslsigncode)")
endif()

function(brisel_sign file cert key)
  execute_process(
    COMMAND ${BRISEL_OSSLSIGNCODE} sign -certs ${cert} -key ${key} -h sha256 -n Brisel
            -in ${file} -out ${file}.signed
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    file(REMOVE ${file}.signed)
    message(FATAL_ERROR "osslsigncode could not sign ${file}: ${output}")
  endif()
  file(RENAME ${file}.signed ${file})
endfunction()

if(DEFINED FILE)
  brisel_sign("${FILE}" "${CERT}" "${KEY}")
  return()
endif()

# Staged per component (the zip) or all in one folder (the installer).
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(binary ${CPACK_BRISEL_OWN_BINARIES})
  set(matches ${staged})
  list(FILTER matches INCLUDE REGEX "/${binary}$")
  if(NOT matches)
    message(FATAL_ERROR "signing: ${binary} is not among the staged files")
  endif()
  foreach(file ${matches})
    brisel_sign(${file} ${CPACK_BRISEL_SIGN_CERT} ${CPACK_BRISEL_SIGN_KEY})
  endforeach()
endforeach()
