#!/usr/bin/env bash
# Builds the platform-free code natively with AddressSanitizer and
# UndefinedBehaviorSanitizer in <build>/native-sanitize/ and runs its tests: vh_unit, and
# every fuzz target once over its seeds and its checked-in regressions. Then builds vh_unit
# with ThreadSanitizer in <build>/native-tsan/ and runs its concurrency tests.
# Env: VH_BUILD and VH_JOBS as in scripts/build-env.sh; NATIVE_BUILD and TSAN_BUILD name
# these builds' own folders instead.
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
root="$vh_root"
build="${NATIVE_BUILD:-$vh_cross_build/native-sanitize}"
jobs="$vh_jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Configures, builds and tests one native build.
#   $1 folder, $2 label, $3 sanitizer option, $4 build type, $5 ninja target ("" for all),
#   $6 ctest filter ("" for all)
native_run() {
  local folder="$1" label="$2" option="$3" type="$4" target="$5" filter="$6"
  mkdir -p "$folder"
  echo "[native] configure $folder$label"
  cmake -S "$root" -B "$folder" -G Ninja \
    -DVARNHOLLOW_NATIVE=ON -D"$option"=ON -DVARNHOLLOW_WERROR=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE="$type" >"$folder/configure.log" 2>&1 \
    || { cat "$folder/configure.log"; exit 1; }
  echo "[native] build$label"
  ninja -C "$folder" -j "$jobs" $target
  echo "[native] test$label"
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" ${filter:+-R "$filter"}
}

native_run "$build" "" VARNHOLLOW_SANITIZE Debug "" ""

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
native_run "${TSAN_BUILD:-$vh_cross_build/native-tsan}" " (ThreadSanitizer)" VARNHOLLOW_TSAN RelWithDebInfo vh_unit \
  'EditorIDTable'
