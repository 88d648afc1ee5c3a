# The licence texts of what the packages ship, in licences/ with Windows line ends, each taken
# from the Debian package or source package its part was built from: the runtime DLLs' and the
# header-only libraries' from the installed packages' copyright files, Qt's and ICU's from the
# source packages scripts/build-windows-deps.sh built them from (their cache's sources/).
list(GET BRISEL_WINDOWS_PREFIXES 0 brisel_first_prefix)
get_filename_component(brisel_windows_cache ${brisel_first_prefix} DIRECTORY)
set(BRISEL_WINDOWS_SOURCES ${brisel_windows_cache}/sources CACHE PATH
  "The Debian source packages the Windows dependencies were built from")
set(brisel_licence_dir ${PROJECT_BINARY_DIR}/packaging/licences)
file(REMOVE_RECURSE ${brisel_licence_dir})

function(brisel_source_tarball package pattern out)
  file(GLOB tarball ${BRISEL_WINDOWS_SOURCES}/${package}/${pattern})
  # Not the upstream signature beside it.
  list(FILTER tarball EXCLUDE REGEX "\\.asc$")
  if(NOT tarball)
    message(FATAL_ERROR "${BRISEL_WINDOWS_SOURCES}/${package}/${pattern} not found: the Windows "
      "packages carry the licence texts of the source package ${package}, which "
      "scripts/build-windows-deps.sh fetches there")
  endif()
  list(GET tarball 0 tarball)
  set(${out} ${tarball} PARENT_SCOPE)
endfunction()

# licences/NAME.txt from FILE, or from MEMBER of the tarball FILE.
function(brisel_licence name file)
  set(member ${ARGN})
  if(member)
    execute_process(COMMAND tar -xOf ${file} ${member} OUTPUT_VARIABLE text RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${member} could not be read from ${file}")
    endif()
  elseif(EXISTS ${file})
    file(READ ${file} text)
  else()
    message(FATAL_ERROR "${file} not found: the Windows packages carry it as licences/${name}.txt")
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${brisel_licence_dir}/${name}.txt "${text}")
endfunction()

brisel_licence(Brisel ${PROJECT_SOURCE_DIR}/cmake/debian/copyright)
brisel_source_tarball(qtbase-opensource-src "*.debian.tar.*" qt_debian)
brisel_licence(Qt ${qt_debian} debian/copyright)
brisel_licence(LGPL-3 /usr/share/common-licenses/LGPL-3)
brisel_licence(GPL-3 /usr/share/common-licenses/GPL-3)
# The package that holds the DLLs; its copyright file has the exception's text.
brisel_licence(GCC-runtime /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright)
brisel_licence(mingw-w64 /usr/share/doc/mingw-w64-x86-64-dev/copyright)
# Debian's copyright file of ICU sums up; ICU's own LICENSE has every text it asks for.
brisel_source_tarball(icu "icu_*.orig.tar.*" icu_orig)
brisel_licence(ICU ${icu_orig} icu/LICENSE)
brisel_licence(nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright)
brisel_licence(CLI11 /usr/share/doc/libcli11-dev/copyright)
brisel_licence(stb /usr/share/doc/libstb-dev/copyright)
set(BRISEL_MORE_LICENCES "")
if(TARGET brisel_mcp_http)
  # Boost.Beast and Asio, compiled into brisel-mcp.exe with its HTTP transport.
  file(GLOB boost_copyright /usr/share/doc/libboost*-dev/copyright)
  list(FILTER boost_copyright EXCLUDE REGEX "libboost-dev")
  list(GET boost_copyright 0 boost_copyright)
  brisel_licence(Boost ${boost_copyright})
  string(APPEND BRISEL_MORE_LICENCES "  Boost.txt          Boost.Beast and Boost.Asio, in brisel-mcp.exe\n")
  # OpenSSL's own LICENSE.txt (Apache 2.0) from the source package it was built from.
  brisel_source_tarball(openssl "openssl_*.orig.tar.*" openssl_orig)
  get_filename_component(openssl_orig_name ${openssl_orig} NAME)
  string(REGEX REPLACE "^openssl_([0-9.]+)\\.orig.*" "\\1" openssl_version "${openssl_orig_name}")
  brisel_licence(OpenSSL ${openssl_orig} openssl-${openssl_version}/LICENSE.txt)
  string(APPEND BRISEL_MORE_LICENCES
    "  OpenSSL.txt        OpenSSL ${openssl_version} (libssl, libcrypto), linked into brisel-mcp.exe\n")
endif()

# configure_file's CRLF reaches the template's own lines only.
string(REPLACE "\n" "\r\n" BRISEL_MORE_LICENCES "${BRISEL_MORE_LICENCES}")

set(BRISEL_QT_VERSION ${Qt5Core_VERSION})
get_filename_component(qt_sources ${qt_debian} DIRECTORY)
file(GLOB qt_dsc ${qt_sources}/*.dsc)
file(STRINGS ${qt_dsc} qt_version_line REGEX "^Version: ")
string(REGEX REPLACE "^Version: " "" BRISEL_QT_DEBIAN_VERSION "${qt_version_line}")
brisel_source_tarball(qtbase-opensource-src "*.orig.tar.*" qt_orig)
get_filename_component(BRISEL_QT_TARBALL ${qt_orig} NAME)
file(SHA256 ${qt_orig} BRISEL_QT_TARBALL_SHA256)
get_filename_component(icu_orig_name ${icu_orig} NAME)
string(REGEX REPLACE "^icu_([0-9.]+)\\.orig.*" "\\1" BRISEL_ICU_VERSION "${icu_orig_name}")
configure_file(${brisel_package_dir}/licences.txt ${brisel_licence_dir}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(DIRECTORY ${brisel_licence_dir}/ DESTINATION licences COMPONENT windows)
