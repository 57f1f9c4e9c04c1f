# Debian packages made by CPack's DEB generator from the install components
# (cmake/KestrowInstall.cmake, tools/CMakeLists.txt): libkestrow1 (the library by its SONAME, with
# shlibs and a symbols file), libkestrow-dev (header, link name, CMake package, pkg-config file)
# and kestrow (the tool, the mock endpoint, the man page, bash and zsh completion). Their versions
# are the header's. scripts/release.sh configures a build for /usr with KESTROW_DEB_PACKAGES=ON
# and KESTROW_INSTALL_RPATH=OFF, builds it and runs cpack there.
set(KESTROW_DEB_REVISION 1 CACHE STRING "The Debian revision of the packages")
set(KESTROW_MAINTAINER "kestrow developers <developers@kestrow.invalid>" CACHE STRING
    "The packages' maintainer, as Debian writes it")
set(KESTROW_DEB_VERSION ${PROJECT_VERSION}-${KESTROW_DEB_REVISION})
# The date of the packages' changelog: SOURCE_DATE_EPOCH (the release's commit) when set.
string(TIMESTAMP KESTROW_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(KESTROW_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestrow_license)
# DEP-5: the licence's text indented one space, blank lines as " .".
string(REGEX REPLACE "\n$" "" kestrow_license "${kestrow_license}")
string(REPLACE "\n" "\n " KESTROW_LICENSE_TEXT " ${kestrow_license}")
string(REGEX REPLACE "\n \n" "\n .\n" KESTROW_LICENSE_TEXT "${KESTROW_LICENSE_TEXT}")
string(REGEX REPLACE "\n \n" "\n .\n" KESTROW_LICENSE_TEXT "${KESTROW_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${KESTROW_PACKAGING_DIR}/copyright @ONLY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)

find_program(KESTROW_GZIP gzip REQUIRED)
foreach(component library development tools)
  if(component STREQUAL library)
    set(KESTROW_DEB_PACKAGE libkestrow${PROJECT_VERSION_MAJOR})
  elseif(component STREQUAL development)
    set(KESTROW_DEB_PACKAGE libkestrow-dev)
  else()
    set(KESTROW_DEB_PACKAGE kestrow)
  endif()
  set(doc ${KESTROW_PACKAGING_DIR}/doc/${KESTROW_DEB_PACKAGE})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${doc}/changelog.Debian @ONLY)
  # Compressed as Debian ships them: no name or time stamp inside, so that rebuilds match.
  execute_process(COMMAND ${KESTROW_GZIP} -9nf ${doc}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${KESTROW_GZIP} -9nc ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                  OUTPUT_FILE ${doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${KESTROW_PACKAGING_DIR}/copyright ${doc}/changelog.Debian.gz ${doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTROW_DEB_PACKAGE} COMPONENT ${component})
endforeach()

# libkestrow1's symbols: each export with the first release that had it (abi/ baselines).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KESTROW_SYMBOLS ${KESTROW_PACKAGING_DIR}/symbols)
add_custom_command(OUTPUT ${KESTROW_SYMBOLS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/symbols.py $<TARGET_FILE:kestrow>
          ${PROJECT_SOURCE_DIR}/abi ${PROJECT_VERSION} ${KESTROW_SYMBOLS}
  DEPENDS kestrow ${CMAKE_CURRENT_LIST_DIR}/symbols.py
  COMMENT "libkestrow1's symbols file")
add_custom_target(kestrow_deb_symbols ALL DEPENDS ${KESTROW_SYMBOLS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrow)
set(CPACK_PACKAGE_VENDOR "the kestrow developers")
# CPack's own default: a summary of any other text would stand before every package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTROW_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tools)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTROW_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTROW_MAINTAINER})
# Dependencies on other packages' libraries from dpkg-shlibdeps; on the library itself, exact.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(kestrow_library_depends "libkestrow${PROJECT_VERSION_MAJOR} (= ${KESTROW_DEB_VERSION})")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libkestrow${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# shlibs for the packages that hold a shared object: libkestrow1 alone.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${KESTROW_SYMBOLS} ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "remote administration of game servers' admin endpoints (library)
The shared library libkestrow.so.${PROJECT_VERSION_MAJOR}: each operation posts one JSON request to
a game server's admin endpoint and writes the server's reply, re-serialised
as compact JSON with object members in key order, into a buffer the host
owns. Blocking calls, and a pool that runs the calls of many clients at once.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkestrow-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${kestrow_library_depends})
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "remote administration of game servers' admin endpoints (development)
The header kestrow.h, the link name libkestrow.so, a CMake package
(find_package(kestrow), target kestrow::kestrow) and a pkg-config file
(kestrow) for programs that use libkestrow.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrow)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${kestrow_library_depends})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "remote administration of game servers' admin endpoints (tool)
The command-line tool kestrow calls one or several game servers' admin
endpoints; with its man page and bash and zsh completion. Also
kestrow-mock-server, a mock endpoint on loopback to try it against.")

include(CPack)
