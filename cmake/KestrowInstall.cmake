# Installs the library, its header, a CMake package (kestrow::kestrow) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS kestrow EXPORT kestrowTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/kestrow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KESTROW_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrow)
install(EXPORT kestrowTargets NAMESPACE kestrow:: DESTINATION ${KESTROW_CMAKE_DIR})
configure_package_config_file(cmake/kestrowConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrowConfig.cmake INSTALL_DESTINATION ${KESTROW_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrowConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrowConfig.cmake ${PROJECT_BINARY_DIR}/kestrowConfigVersion.cmake
  DESTINATION ${KESTROW_CMAKE_DIR})

configure_file(cmake/kestrow.pc.in ${PROJECT_BINARY_DIR}/kestrow.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrow.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
