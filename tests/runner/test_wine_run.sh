#!/usr/bin/env bash
# The Wine runner starts a run again once when it exited non-zero having printed nothing
# (Wine did not start the program), says so, and never repeats a run that printed
# something or succeeded. Wine is stood in for by a script that behaves as told, one
# behaviour per start.
set -euo pipefail
runner="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"

# The fake loader: the Nth start does what line N of $work/plan says:
# "silent <status>" or "print <status>".
cat >"$work/wine" <<'FAKE'
#!/usr/bin/env bash
count=$(( $(cat "$PLAN.count" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$PLAN.count"
read -r what status < <(sed -n "${count}p" "$PLAN")
[[ "$what" == print ]] && echo "program output"
[[ "$what" == silent ]] && echo "wine: failed to map the shared user data: c0000018" >&2
exit "$status"
FAKE
chmod +x "$work/wine"

failures=0
# case: plan lines, expected exit status, expected starts, text the output must hold
check() {
  local name="$1" plan="$2" want_status="$3" want_starts="$4" want_text="$5"
  printf '%b' "$plan" >"$work/plan"
  rm -f "$work/plan.count"
  local status=0
  output=$(PLAN="$work/plan" VH_WINE="$work/wine" VH_WINE_ROOT="$work" bash "$runner" "$work/bin/program.exe" 2>&1) || status=$?
  local starts
  starts=$(cat "$work/plan.count")
  if [[ "$status" != "$want_status" || "$starts" != "$want_starts" || "$output" != *"$want_text"* ]]; then
    echo "FAIL $name: status $status (want $want_status), starts $starts (want $want_starts); output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "a silent failed start is started once more" 'silent 1\nprint 0\n' 0 2 "starting it once more"
check "twice silent: started twice, then the failure" 'silent 1\nsilent 1\nprint 0\n' 1 2 \
  "failed to map the shared user data"
check "a run that printed is never repeated" 'print 1\nprint 0\n' 1 1 "[wine-run] exit status 1"
check "a silent success is a success" 'silent 0\nprint 0\n' 0 1 ""
grep -q "status 1 after" "$work/wine-runs.log" || { echo "FAIL: no record in wine-runs.log"; failures=$((failures + 1)); }

exit $((failures > 0))
