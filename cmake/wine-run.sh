#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's own prefix and home folder.
# VH_WINE_ROOT may name the folder that holds the prefix; by default it is the
# build folder, found as the parent of the program's folder. VH_WINE names the Wine
# loader (default /usr/lib/wine/wine64).
#
# Every run is recorded in <root>/wine-runs.log: its exit status, its time and what
# Wine's err channel said. A run that fails shows the same below its own output.
#
# Wine's loader is linked at 0x7D000000, and Linux puts its heap at a random place up
# to 1 GiB above that. About one start in a thousand the heap lands on 0x7FFE0000,
# where Wine must map the shared user data, and Wine gives up at once ("failed to map
# the shared user data: c0000018") before the program prints anything. The program
# therefore runs with the address space not randomised (setarch -R, inherited by the
# processes it starts), and a run that exits non-zero having printed nothing at all is
# started once more, saying so. A run that printed something is never repeated.
set -uo pipefail
program="$1"
root="${VH_WINE_ROOT:-$(cd "$(dirname "$program")/.." && pwd)}"
export WINEPREFIX="$root/wineprefix"
export HOME="$root/wine-home"
export WINEDEBUG=-all,err+all
unset DISPLAY
mkdir -p "$HOME"

wine="${VH_WINE:-/usr/lib/wine/wine64}"
fixed_layout=()
if setarch -R true 2>/dev/null; then
  fixed_layout=(setarch -R)
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vh-wine-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Runs the program once: stdout and stderr pass through as they come, and are kept.
run_once() {
  local started ended
  started=$(date +%s.%N)
  "${fixed_layout[@]}" "$wine" "$@" 2> >(tee "$scratch/err" >&2) | tee "$scratch/out"
  status=${PIPESTATUS[0]}
  wait  # for the stderr copy
  ended=$(date +%s.%N)
  seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
  errors=$(grep -a -E '^(err:|wine:)|: err:' "$scratch/err" | head -n 40)
  {
    printf '%s status %s after %s s: %s\n' "$(date +%T)" "$status" "$seconds" "$*"
    [[ -n "$errors" ]] && printf '%s\n' "$errors" | sed 's/^/    /'
  } >>"$root/wine-runs.log"
}

run_once "$@"
if ((status != 0)) && [[ ! -s "$scratch/out" ]]; then
  echo "[wine-run] exit status $status after $seconds s with no output: Wine did not start the program; starting it once more" >&2
  [[ -n "$errors" ]] && printf '[wine-run] Wine said: %s\n' "$errors" >&2
  run_once "$@"
fi
if ((status != 0)); then
  echo "[wine-run] exit status $status after $seconds s" >&2
  if [[ -n "$errors" ]]; then
    echo "[wine-run] Wine's err channel:" >&2
    printf '%s\n' "$errors" | sed 's/^/  /' >&2
  else
    echo "[wine-run] Wine's err channel said nothing" >&2
  fi
fi
exit "$status"
