#!/usr/bin/env bash
# Builds the libFuzzer configuration in <build>/native-fuzz/ and runs each fuzz target:
# first once over its checked-in regressions (fuzz/regressions/<name>/), then fuzzing for
# a bounded time from its seeds, the regressions and the corpus kept from earlier runs
# (<fuzz build>/fuzz/corpus/<name>/). A crash, leak or timeout is kept in
# <fuzz build>/fuzz/findings/<name>/, never in the checkout; the message says where, and
# copying it into fuzz/regressions/<name>/ makes it a test once it is fixed.
# Env: VH_BUILD and VH_JOBS as in scripts/build-env.sh; FUZZ_BUILD names this build's own
# folder instead; FUZZ_SECONDS per target (default 60); FUZZ_TARGETS a space-separated
# list of names (settings iddb ...) instead of every target.
# Exit status: non-zero when any target failed.
set -euo pipefail
source "$(dirname "$0")/build-env.sh"
root="$vh_root"
build="${FUZZ_BUILD:-$vh_cross_build/native-fuzz}"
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
ninja -C "$build" -j "$vh_jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }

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
  findings_dir="$build/fuzz/findings/$name"
  logs="$build/fuzz/logs"
  mkdir -p "$corpus" "$artifacts" "$findings_dir" "$logs"
  dict=()
  if [[ -f "$root/fuzz/$name.dict" ]]; then dict=("-dict=$root/fuzz/$name.dict"); fi

  # The regressions first: a finding that came back fails at once, without fuzzing.
  replay=("$regressions")
  if [[ ! -d "$regressions" ]]; then replay=(); fi
  if ! "$fuzzer" -runs=0 "${replay[@]}" >"$logs/$name.replay.log" 2>&1; then
    echo "[fuzz] $name: REGRESSION failed; see $logs/$name.replay.log"
    tail -n 30 "$logs/$name.replay.log"
    failed=1
    continue
  fi
  replayed=0
  if [[ -d "$regressions" ]]; then replayed=$(find "$regressions" -maxdepth 1 -type f | wc -l); fi

  # New inputs go into the first folder, the working corpus; the others are only read.
  folders=("$corpus")
  if [[ -d "$seeds" ]]; then folders+=("$seeds"); fi
  if [[ -d "$regressions" ]]; then folders+=("$regressions"); fi
  rm -f "$artifacts"/*
  status=0
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" "${folders[@]}" >"$logs/$name.log" 2>&1 || status=$?

  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -n 1)
  findings=("$artifacts"/*)
  for finding in "${findings[@]}"; do
    cp "$finding" "$findings_dir/$(basename "$finding")"
  done
  echo "[fuzz] $name: ${executions:-0} executions in ${seconds} s, ${replayed} regressions replayed, ${#findings[@]} crashes found"
  if ((status != 0 || ${#findings[@]} > 0)); then
    echo "[fuzz] $name: FAILED (exit $status); log $logs/$name.log"
    for finding in "${findings[@]}"; do echo "[fuzz]   kept as $findings_dir/$(basename "$finding")"; done
    if ((${#findings[@]} > 0)); then
      echo "[fuzz]   once fixed, copy it into fuzz/regressions/$name/ to keep it as a test"
    fi
    grep -m 1 -A 25 -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$logs/$name.log" || tail -n 30 "$logs/$name.log"
    failed=1
  fi
done
exit "$failed"
