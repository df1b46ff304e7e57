#!/usr/bin/env bash
# Builds the benchmarks in the cross build folder (see scripts/build-env.sh; the
# configuration that ships) and runs them under Wine, in a prefix of their own
# (<build>/wineprefix-bench): building the Address Library database against the floor of
# reading its file, and the editor-ID cache's stores and lookups against the bare map.
# Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh

bash scripts/install-deps.sh
build="$vh_cross_build"
vh_configure_cross
cmake --build "$build" -j "$vh_jobs" --target bench_iddb_build bench_cache_store_lookup bench_startup_table_hooks

source scripts/wine-env.sh "$build" wineprefix-bench
vh_wine_start
trap vh_wine_stop EXIT
export HOME="$HOME_FOR_WINE"
unset DISPLAY
echo "== Address Library database (median of ${IDDB_RUNS:-15} runs)"
"$WINE" "$build/bin/bench_iddb_build.exe" "${IDDB_RUNS:-15}"
echo "== Start-up: the form-class table hooks (median of ${HOOK_RUNS:-31} runs)"
"$WINE" "$build/bin/bench_startup_table_hooks.exe" "${HOOK_RUNS:-31}"
echo "== Editor-ID cache (${CACHE_SECONDS:-2} s a probe)"
"$WINE" "$build/bin/bench_cache_store_lookup.exe" "${CACHE_SECONDS:-2}"
