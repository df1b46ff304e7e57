#!/usr/bin/env bash
# Builds the libFuzzer configuration in build-fuzz/ and runs each fuzz target: first once
# over its checked-in regressions (fuzz/regressions/<name>/), then fuzzing for a bounded
# time from its seeds, the regressions and the corpus kept from earlier runs
# (build-fuzz/fuzz/corpus/<name>/). A crash, leak or timeout is copied into the
# regressions folder, where it stays as a test once it is fixed.
# Env: FUZZ_SECONDS per target (default 60), FUZZ_BUILD the build folder, FUZZ_TARGETS
# a space-separated list of names (settings iddb ...) instead of every target.
# Exit status: non-zero when any target failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$build"
echo "[fuzz] configure $build"
cmake -S "$root" -B "$build" -G Ninja \
  -DVARNHOLLOW_FUZZ=ON -DVARNHOLLOW_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
echo "[fuzz] build"
ninja -C "$build" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

shopt -s nullglob
targets=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  for name in $FUZZ_TARGETS; do targets+=("$build/fuzz/bin/${name}_fuzzer"); done
else
  targets=("$build"/fuzz/bin/*_fuzzer)
fi
if ((${#targets[@]} == 0)); then
  echo "[fuzz] no fuzz targets built"
  exit 1
fi

failed=0
for fuzzer in "${targets[@]}"; do
  stem="$(basename "$fuzzer")"
  name="${stem%_fuzzer}"
  if [[ ! -x "$fuzzer" ]]; then
    echo "[fuzz] $name: no such target"
    failed=1
    continue
  fi
  regressions="$root/fuzz/regressions/$name"
  seeds="$build/fuzz/seeds/$name"
  corpus="$build/fuzz/corpus/$name"
  artifacts="$build/fuzz/artifacts/$name"
  logs="$build/fuzz/logs"
  mkdir -p "$regressions" "$corpus" "$artifacts" "$logs"
  dict=()
  if [[ -f "$root/fuzz/$name.dict" ]]; then dict=("-dict=$root/fuzz/$name.dict"); fi

  # The regressions first: a finding that came back fails at once, without fuzzing.
  if ! "$fuzzer" -runs=0 "$regressions" >"$logs/$name.replay.log" 2>&1; then
    echo "[fuzz] $name: REGRESSION failed; see $logs/$name.replay.log"
    tail -n 30 "$logs/$name.replay.log"
    failed=1
    continue
  fi
  replayed=$(find "$regressions" -maxdepth 1 -type f | wc -l)

  # New inputs go into the first folder, the working corpus; the others are only read.
  folders=("$corpus")
  if [[ -d "$seeds" ]]; then folders+=("$seeds"); fi
  folders+=("$regressions")
  rm -f "$artifacts"/*
  status=0
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "${folders[@]}" >"$logs/$name.log" 2>&1 || status=$?

  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -n 1)
  findings=("$artifacts"/*)
  for finding in "${findings[@]}"; do
    cp "$finding" "$regressions/$(basename "$finding")"
  done
  echo "[fuzz] $name: ${executions:-0} executions in ${seconds} s, ${replayed} regressions replayed, ${#findings[@]} crashes found"
  if ((status != 0 || ${#findings[@]} > 0)); then
    echo "[fuzz] $name: FAILED (exit $status); log $logs/$name.log"
    for finding in "${findings[@]}"; do echo "[fuzz]   kept as $regressions/$(basename "$finding")"; done
    grep -m 1 -A 25 -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$logs/$name.log" || tail -n 30 "$logs/$name.log"
    failed=1
  fi
done
exit "$failed"
