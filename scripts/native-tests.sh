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

mkdir -p "$build"
echo "[native] configure $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DVARNHOLLOW_NATIVE=ON -DVARNHOLLOW_SANITIZE=ON -DVARNHOLLOW_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
echo "[native] build"
ninja -C "$build" -j "$jobs"
echo "[native] test"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

tsan_build="${TSAN_BUILD:-$vh_cross_build/native-tsan}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
mkdir -p "$tsan_build"
echo "[native] configure $tsan_build (ThreadSanitizer)"
cmake -S "$root" -B "$tsan_build" -G Ninja \
  -DVARNHOLLOW_NATIVE=ON -DVARNHOLLOW_TSAN=ON -DVARNHOLLOW_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$tsan_build/configure.log" 2>&1 \
  || { cat "$tsan_build/configure.log"; exit 1; }
echo "[native] build (ThreadSanitizer)"
ninja -C "$tsan_build" -j "$jobs" vh_unit
echo "[native] test (ThreadSanitizer)"
ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" -R 'EditorIDTable'
