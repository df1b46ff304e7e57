add_library(vh_warnings INTERFACE)
if(MSVC)
  target_compile_options(vh_warnings INTERFACE /W4 /permissive- /utf-8)
  if(VARNHOLLOW_WERROR)
    target_compile_options(vh_warnings INTERFACE /WX)
  endif()
  return()
endif()
target_compile_options(vh_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VARNHOLLOW_WERROR)
  target_compile_options(vh_warnings INTERFACE -Werror)
  if(WIN32)
    # MinGW's inline TEB readers (__readgsqword) trip GCC's array-bounds analysis.
    target_compile_options(vh_warnings INTERFACE -Wno-error=array-bounds)
  endif()
endif()
# Source paths in fatal reports and log lines (__FILE__, std::source_location) are
# relative to the project root. The debug information keeps full paths: a PDB's source
# paths are made absolute against the build folder, so that relative ones would lead to
# <build>/src/..., where no source is.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
