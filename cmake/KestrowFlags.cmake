# Compiler and linker flags shared by every target of this project.
if(KESTROW_SANITIZE AND NOT KESTROW_SANITIZE MATCHES "^(address|undefined|thread|address,undefined|undefined,address)$")
  message(FATAL_ERROR "KESTROW_SANITIZE: expected address, undefined, address,undefined or thread; got '${KESTROW_SANITIZE}'")
endif()

function(kestrow_target_flags target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KESTROW_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${KESTROW_WERROR}>:-Werror>)
  endif()
  if(MINGW)
    # Programs and the DLL carry the C++ runtime in themselves: nothing to ship beside them.
    target_link_options(${target} PRIVATE -static)
  endif()
  if(KESTROW_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KESTROW_SANITIZE} -fno-omit-frame-pointer
                           -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${KESTROW_SANITIZE})
  endif()
endfunction()
