# Dependencies come from the system's packages (scripts/install-dependencies.sh installs them).
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# curlpp's pkg-config file carries broken relative paths, so find it directly. Link the shared
# object: the static archive is not position-independent.
find_path(CURLPP_INCLUDE_DIR curlpp/Easy.hpp REQUIRED)
# (For Windows, the static archive built for the DLL is the one there is.)
find_library(CURLPP_LIBRARY NAMES libcurlpp.so curlpp REQUIRED)
add_library(curlpp::curlpp UNKNOWN IMPORTED)
set_target_properties(curlpp::curlpp PROPERTIES
  IMPORTED_LOCATION "${CURLPP_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${CURLPP_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES CURL::libcurl)
