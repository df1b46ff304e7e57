# Run by CPack after it has written the archives: unpacks each one into
# CPACK_VH_UNPACK_DIR/<archive name>/, where the release tests read what a mod manager
# would install.
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${archive}" NAME_WLE)
  set(destination "${CPACK_VH_UNPACK_DIR}/${name}")
  file(REMOVE_RECURSE "${destination}")
  file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${destination}")
  message(STATUS "Unpacked ${name} into ${destination}")
endforeach()
