# The native (Linux) configurations: the platform-free code alone, optionally with
# AddressSanitizer and UndefinedBehaviorSanitizer, or as libFuzzer targets.
#
#   VARNHOLLOW_NATIVE    vh_pure and vh_unit (and the fuzz targets, with clang) natively
#   VARNHOLLOW_SANITIZE  everything built with -fsanitize=address,undefined
#   VARNHOLLOW_FUZZ      everything instrumented for libFuzzer as well; implies the two above
#   VARNHOLLOW_TSAN      everything built with -fsanitize=thread instead (not with the two above)
#
# Included from the top-level CMakeLists.txt before any target is made, so that the
# flags reach every target, GoogleTest included.

if(VARNHOLLOW_FUZZ)
  set(VARNHOLLOW_NATIVE ON)
  set(VARNHOLLOW_SANITIZE ON)
endif()

if(NOT VARNHOLLOW_NATIVE)
  if(VARNHOLLOW_SANITIZE)
    message(FATAL_ERROR "VARNHOLLOW_SANITIZE needs the native build: add -DVARNHOLLOW_NATIVE=ON and drop the MinGW toolchain file")
  endif()
  return()
endif()

if(CMAKE_CROSSCOMPILING OR WIN32)
  message(FATAL_ERROR "VARNHOLLOW_NATIVE builds for the build machine: configure without the MinGW toolchain file")
endif()

set(VH_CLANG OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VH_CLANG ON)
endif()
if(VARNHOLLOW_FUZZ AND NOT VH_CLANG)
  message(FATAL_ERROR "VARNHOLLOW_FUZZ needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
endif()

option(VARNHOLLOW_TSAN "Native build with ThreadSanitizer" OFF)
if(VARNHOLLOW_TSAN)
  if(VARNHOLLOW_SANITIZE)
    message(FATAL_ERROR "VARNHOLLOW_TSAN cannot be combined with VARNHOLLOW_SANITIZE or VARNHOLLOW_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(VARNHOLLOW_SANITIZE)
  # Any report of either sanitizer ends the program, so that a test or a fuzz run fails.
  set(VH_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VH_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(VARNHOLLOW_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz programs link its main().
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
