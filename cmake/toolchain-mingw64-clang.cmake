# Cross build for Windows x86-64 with clang and lld against MinGW-w64's own runtime: the
# posix-thread GCC's libstdc++ and the mingw-w64 headers and libraries. Emits CodeView
# debug info and a PDB beside each DLL, which the debuggers and crash reporters that
# Windows players use read. Tests run under Wine, as with the GCC toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VH_MINGW_TRIPLE x86_64-w64-mingw32)
set(VH_MINGW_ROOT /usr/${VH_MINGW_TRIPLE})
file(GLOB VH_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${VH_MINGW_TRIPLE}/*-posix)
list(SORT VH_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET VH_MINGW_GCC_DIRS 0 VH_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${VH_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "No posix-thread MinGW-w64 GCC under /usr/lib/gcc/${VH_MINGW_TRIPLE}: run scripts/install-deps.sh")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${VH_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VH_MINGW_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${VH_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${VH_MINGW_TRIPLE}-windres)
set(CMAKE_AR llvm-ar-14)
set(CMAKE_RANLIB llvm-ranlib-14)
set(CMAKE_OBJCOPY llvm-objcopy-14)

# Only the target's own headers: clang would otherwise search the build machine's
# /usr/include. The mingw-w64 folder comes after clang's own headers, as it does after
# GCC's in the GCC build. clang-mingw/ fills what libstdc++ leaves out for clang 14.
set(vh_includes
  "-nostdlibinc"
  "-isystem ${CMAKE_CURRENT_LIST_DIR}/clang-mingw"
  "-isystem ${VH_MINGW_GCC_DIR}/include/c++"
  "-isystem ${VH_MINGW_GCC_DIR}/include/c++/${VH_MINGW_TRIPLE}"
  "-isystem ${VH_MINGW_GCC_DIR}/include/c++/backward"
  "-idirafter ${VH_MINGW_ROOT}/include")
list(JOIN vh_includes " " vh_includes)
set(CMAKE_C_FLAGS_INIT "${vh_includes} -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "${vh_includes} -gcodeview")
# The test programs' hand-written code is GNU assembler source, whose layout checks
# clang's integrated assembler cannot evaluate: MinGW's own assembler builds it.
set(CMAKE_ASM_FLAGS_INIT "-fno-integrated-as -idirafter ${VH_MINGW_ROOT}/include")
# DLLs link with lld, which writes <name>.pdb beside the DLL; the DLL's CodeView record
# names it by file name alone (not the build machine's path), so that debuggers look
# for it beside the DLL. Programs link with MinGW's GNU ld: the test programs stand in
# for the game, whose import table is a section of its own (.idata) ahead of .tls, and
# lld folds .idata into .rdata. The static libstdc++ needs winpthreads, which lld does
# not pull in by itself.
set(vh_libs "-Wno-unused-command-line-argument -L${VH_MINGW_GCC_DIR} -L${VH_MINGW_ROOT}/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${vh_libs} -fuse-ld=lld -Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${vh_libs} --ld-path=${CMAKE_CURRENT_LIST_DIR}/mingw-ld.sh")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lstdc++ -lpthread")
set(VH_CODEVIEW ON)

set(CMAKE_FIND_ROOT_PATH ${VH_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
