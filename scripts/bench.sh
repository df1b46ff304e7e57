#!/usr/bin/env bash
# Builds the benchmarks (Release) in build-release/ and runs them under Wine: building the
# Address Library database against the floor of reading its file, and the editor-ID
# cache's stores and lookups against the bare map. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/install-deps.sh
build="$root/build-release"
cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_iddb_build bench_cache_store_lookup bench_startup_table_hooks

source scripts/wine-env.sh "$build"
vh_wine_start
trap vh_wine_stop EXIT
export HOME="$HOME_FOR_WINE"
unset DISPLAY
echo "== Address Library database (median of ${IDDB_RUNS:-15} runs)"
/usr/lib/wine/wine64 "$build/bin/bench_iddb_build.exe" "${IDDB_RUNS:-15}"
echo "== Start-up: the form-class table hooks (median of ${HOOK_RUNS:-31} runs)"
/usr/lib/wine/wine64 "$build/bin/bench_startup_table_hooks.exe" "${HOOK_RUNS:-31}"
echo "== Editor-ID cache (${CACHE_SECONDS:-2} s a probe)"
/usr/lib/wine/wine64 "$build/bin/bench_cache_store_lookup.exe" "${CACHE_SECONDS:-2}"
