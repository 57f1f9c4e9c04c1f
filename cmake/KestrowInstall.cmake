# Installs the library, its header, a CMake package (kestrow::kestrow) and a pkg-config file.
include(CMakePackageConfigHelpers)

# Components, one for each Debian package (packaging/KestrowPackages.cmake): library (the shared
# object by its SONAME), development (header, link name, CMake package, pkg-config file) and tools
# (tools/CMakeLists.txt).
install(TARGETS kestrow EXPORT kestrowTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/kestrow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(KESTROW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrow)
install(EXPORT kestrowTargets NAMESPACE kestrow:: DESTINATION ${KESTROW_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/kestrowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrowConfig.cmake INSTALL_DESTINATION ${KESTROW_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrowConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrowConfig.cmake ${PROJECT_BINARY_DIR}/kestrowConfigVersion.cmake
  DESTINATION ${KESTROW_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds the prefix from its own folder, however deep the library folder is
# (lib, or lib/x86_64-linux-gnu under /usr).
file(RELATIVE_PATH KESTROW_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KESTROW_PKGCONFIG_TO_PREFIX "${KESTROW_PKGCONFIG_TO_PREFIX}")
configure_file(cmake/kestrow.pc.in ${PROJECT_BINARY_DIR}/kestrow.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrow.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
