#!/usr/bin/env bash
# Builds the benchmarks in the cross build folder (see scripts/build-env.sh; the
# configuration that ships) and runs them under Wine, in a prefix of their own
# (<build>/wineprefix-bench): building the Address Library database against the floor of
# reading its file, the start-up's table hooks and thread stops, and the editor-ID cache's
# stores and lookups against bare maps (each built with clang and the plugin's flags and
# with GCC -O2). Not part of the test suite.
#
# Usage: scripts/bench.sh [benchmark ...]   (default: all; names as in bench/, such as
#                                            cache_lookup)
#   IDDB_RUNS=15 HOOK_RUNS=31 STOP_STARTS=9 CACHE_SECONDS=2 BY_NAME_SECONDS=0.2
#   CACHE_LOOKUP_RUNS=5 (runs of each FormID kind) CACHE_LOOKUP_ROUNDS=10 (paired rounds a run)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh

all=(iddb_build startup_table_hooks thread_stops cache_store_lookup cache_by_name cache_lookup)
chosen=("$@")
if ((${#chosen[@]} == 0)); then chosen=("${all[@]}"); fi
targets=()
for name in "${chosen[@]}"; do
  if [[ ! " ${all[*]} " == *" $name "* ]]; then
    echo "no benchmark '$name'; there are: ${all[*]}" >&2
    exit 1
  fi
  targets+=("bench_$name")
done

bash scripts/install-deps.sh
build="$vh_cross_build"
vh_configure_cross
cmake --build "$build" -j "$vh_jobs" --target "${targets[@]}"

source scripts/wine-env.sh "$build" wineprefix-bench
vh_wine_start
trap vh_wine_stop EXIT
export HOME="$HOME_FOR_WINE"
unset DISPLAY

# The median, lowest and highest of the numbers on standard input, one a line.
median_range() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'
}

for name in "${chosen[@]}"; do
  case "$name" in
  iddb_build)
    echo "== Address Library database (median of ${IDDB_RUNS:-15} runs)"
    "$WINE" "$build/bin/bench_iddb_build.exe" "${IDDB_RUNS:-15}"
    ;;
  startup_table_hooks)
    echo "== Start-up: the form-class table hooks (median of ${HOOK_RUNS:-31} runs)"
    "$WINE" "$build/bin/bench_startup_table_hooks.exe" "${HOOK_RUNS:-31}"
    ;;
  thread_stops)
    echo "== Start-up: how long the game's threads stand still for the code writes (median of ${STOP_STARTS:-9} starts)"
    "$WINE" "$build/bin/bench_thread_stops.exe" "${STOP_STARTS:-9}"
    ;;
  cache_store_lookup)
    echo "== Editor-ID cache (${CACHE_SECONDS:-2} s a probe)"
    "$WINE" "$build/bin/bench_cache_store_lookup.exe" "${CACHE_SECONDS:-2}"
    ;;
  cache_by_name)
    echo "== Editor-ID cache asked by name (${BY_NAME_SECONDS:-0.2} s a round)"
    "$WINE" "$build/bin/bench_cache_by_name.exe" "${BY_NAME_SECONDS:-0.2}"
    ;;
  cache_lookup)
    runs="${CACHE_LOOKUP_RUNS:-5}"
    echo "== Editor-ID lookups against the bare map (${runs} runs of each FormID kind)"
    results="$build/cache-lookup-results.tsv"
    : >"$results"
    for ((run = 1; run <= runs; run++)); do
      for kind in random sequential; do
        echo "-- run $run of $runs"
        "$WINE" "$build/bin/bench_cache_lookup.exe" "$kind" "${CACHE_LOOKUP_ROUNDS:-10}" | tr -d '\r' | tee -a "$results" | grep -v '^result'
      done
    done
    echo "-- over the $runs runs: the median of each run's median ratio (probe time / bare time) and their range,"
    echo "   against the faster bare build of each round, and the medians against each build"
    printf '%-11s %-40s %8s %16s %8s %8s %9s %9s %9s\n' "FormIDs" "probe / faster bare lookup" "median" "range" "vs [1]" \
      "vs [2]" "probe ns" "[1] ns" "[2] ns"
    grep '^result' "$results" | cut -f2,3 | awk '!seen[$0]++' | while IFS=$'\t' read -r kind row; do
      rows="$(grep "^result	$kind	$row	" "$results")"
      read -r ratio lowest highest < <(cut -f4 <<<"$rows" | median_range)
      read -r probe_ns _ _ < <(cut -f5 <<<"$rows" | median_range)
      read -r first_ns _ _ < <(cut -f6 <<<"$rows" | median_range)
      read -r second_ns _ _ < <(cut -f7 <<<"$rows" | median_range)
      read -r first_ratio _ _ < <(cut -f8 <<<"$rows" | median_range)
      read -r second_ratio _ _ < <(cut -f9 <<<"$rows" | median_range)
      printf '%-11s %-40s %7.2fx %7.2fx..%.2fx %7.2fx %7.2fx %9.1f %9.1f %9.1f\n' "$kind" "$row" "$ratio" "$lowest" \
        "$highest" "$first_ratio" "$second_ratio" "$probe_ns" "$first_ns" "$second_ns"
    done
    grep -m1 '^bare builds' "$results" || true
    ;;
  esac
done
