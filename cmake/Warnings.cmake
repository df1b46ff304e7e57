add_library(vh_warnings INTERFACE)
target_compile_options(vh_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VARNHOLLOW_WERROR)
  target_compile_options(vh_warnings INTERFACE -Werror)
  if(WIN32)
    # MinGW's inline TEB readers (__readgsqword) trip GCC's array-bounds analysis.
    target_compile_options(vh_warnings INTERFACE -Wno-error=array-bounds)
  endif()
endif()
# Source paths in fatal reports and log lines are relative to the project root.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
