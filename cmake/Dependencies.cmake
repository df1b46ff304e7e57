if(MSVC)
  # Windows builders take the same libraries from vcpkg (vcpkg.json).
  find_package(fmt CONFIG REQUIRED)
  find_package(spdlog CONFIG REQUIRED)
  find_package(Boost REQUIRED)
  find_path(VH_SIMPLEINI_INCLUDE SimpleIni.h REQUIRED)
  add_library(vh_thirdparty INTERFACE)
  target_link_libraries(vh_thirdparty INTERFACE fmt::fmt-header-only spdlog::spdlog_header_only Boost::headers)
  target_include_directories(vh_thirdparty SYSTEM INTERFACE ${VH_SIMPLEINI_INCLUDE})
  target_compile_definitions(vh_thirdparty INTERFACE SPDLOG_WCHAR_FILENAMES SPDLOG_WCHAR_TO_UTF8_SUPPORT)
  return()
endif()

# Third-party headers come from Debian's archive. The cross compiler must never see
# /usr/include itself (it would pull glibc headers into a Windows build), so the few
# library folders are linked into one build-tree folder that goes on the include path.
set(VH_THIRDPARTY_INCLUDE ${CMAKE_BINARY_DIR}/thirdparty/include)
file(MAKE_DIRECTORY ${VH_THIRDPARTY_INCLUDE})
foreach(item spdlog fmt SimpleIni.h boost)
  if(NOT EXISTS /usr/include/${item})
    message(FATAL_ERROR "/usr/include/${item} is missing: run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS ${VH_THIRDPARTY_INCLUDE}/${item})
    file(CREATE_LINK /usr/include/${item} ${VH_THIRDPARTY_INCLUDE}/${item} SYMBOLIC)
  endif()
endforeach()

add_library(vh_thirdparty INTERFACE)
target_include_directories(vh_thirdparty SYSTEM INTERFACE ${VH_THIRDPARTY_INCLUDE})
# Debian's spdlog is built for an external fmt; both are used header-only here.
target_compile_definitions(vh_thirdparty INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL SPDLOG_HEADER_ONLY)
if(WIN32)
  target_compile_definitions(vh_thirdparty INTERFACE SPDLOG_WCHAR_FILENAMES SPDLOG_WCHAR_TO_UTF8_SUPPORT)
else()
  # Debian's SimpleIni asks for ConvertUTF.h on Linux, which Debian does not ship; the
  # narrow CSimpleIniA needs no converter.
  target_compile_definitions(vh_thirdparty INTERFACE SI_NO_CONVERSION)
endif()
