# cpp-httplib, for the loopback test endpoints, the mock endpoint and the benchmarks, as the
# target kestrow_httplib. Debian ships it as a compiled library found through pkg-config; a
# Windows build uses the header-only form of the same version.
if(TARGET kestrow_httplib)
  return()
endif()
find_package(Threads REQUIRED)
if(WIN32)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(kestrow_httplib INTERFACE)
  target_include_directories(kestrow_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
  target_link_libraries(kestrow_httplib INTERFACE ws2_32 Threads::Threads)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(kestrow_httplib INTERFACE)
  target_link_libraries(kestrow_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
endif()
