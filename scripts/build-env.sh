# Sourced by the scripts: which folders they build in and how the cross build is set up.
#
#   VH_BUILD      the cross build folder (default: build/ in the checkout). The native
#                 builds go inside it: native-sanitize/ and native-fuzz/.
#   VH_TOOLCHAIN  clang (default: clang and lld, PDB symbols; what the release ships)
#                 or gcc (MinGW's GCC, DWARF symbols). A build folder keeps the one it
#                 was first configured with: use another VH_BUILD to switch.
#   VH_JOBS       parallel build and test jobs (default: the number of cores)
vh_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vh_cross_build="${VH_BUILD:-$vh_root/build}"
vh_jobs="${VH_JOBS:-$(nproc)}"
case "${VH_TOOLCHAIN:-clang}" in
  clang) vh_toolchain="$vh_root/cmake/toolchain-mingw64-clang.cmake" ;;
  gcc) vh_toolchain="$vh_root/cmake/toolchain-mingw64.cmake" ;;
  *) echo "VH_TOOLCHAIN is clang or gcc, not '${VH_TOOLCHAIN}'" >&2; return 1 ;;
esac

# Configures the cross build folder (RelWithDebInfo, the configuration that ships), with
# warnings as errors under CI. Extra arguments go to cmake.
vh_configure_cross() {
  local werror=OFF
  if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
  mkdir -p "$vh_cross_build"
  local cache="$vh_cross_build/CMakeCache.txt"
  # The entry's type is not part of the check: a configure given the file without a type
  # once stored it as UNINITIALIZED, and a folder configured that way is still the same.
  if [[ -f "$cache" ]]; then
    local configured
    configured="$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$cache" | head -n 1)"
    if [[ "$configured" != "$vh_toolchain" ]]; then
      echo "$vh_cross_build was configured with ${configured:-no toolchain file}," >&2
      echo "not $vh_toolchain: choose another VH_BUILD, or delete that folder" >&2
      return 1
    fi
  fi
  cmake --no-warn-unused-cli -S "$vh_root" -B "$vh_cross_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE:FILEPATH="$vh_toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLLOW_WERROR=$werror "$@" >"$vh_cross_build/configure.log" 2>&1 \
    || { cat "$vh_cross_build/configure.log" >&2; return 1; }
}
