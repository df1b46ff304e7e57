# Sourced by the scripts: the Wine prefix and home folder of a build folder.
# Usage: source scripts/wine-env.sh <build folder> [prefix name]
#
# The prefix is <build folder>/<prefix name> (default "wineprefix", the one the tests'
# emulator uses). Scripts that run programs of their own pass a name of their own, so
# that two scripts at work on one build folder never share a Wine server. vh_wine_stop
# stops the server only when vh_wine_start started it; a server that was already
# running for the prefix is left to whoever started it. A Wine that does not start
# stops the calling script (set -e) with the reason and its log.
vh_build="$(cd "$1" && pwd)"
vh_prefix_name="${2:-wineprefix}"
export WINEPREFIX="$vh_build/$vh_prefix_name"
export HOME_FOR_WINE="$vh_build/wine-home"
export WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
vh_wine_started=0

vh_wine_start() {
  local log="$vh_build/$vh_prefix_name-start.log"
  if [[ ! -x "$WINE" || ! -x "$WINESERVER" ]]; then
    echo "[wine] $WINE or $WINESERVER is missing: run scripts/install-deps.sh" >&2
    return 1
  fi
  mkdir -p "$HOME_FOR_WINE" "$WINEPREFIX"
  # The prefix's Documents folder links to $HOME; keep it inside the build folder.
  local status=0
  (unset DISPLAY; export HOME="$HOME_FOR_WINE"; "$WINESERVER" -p) >"$log" 2>&1 </dev/null || status=$?
  case "$status" in
    0) vh_wine_started=1 ;;
    2) echo "[wine] a Wine server is already running for $WINEPREFIX; it will be left running" ;;
    *)
      echo "[wine] cannot start the Wine server for $WINEPREFIX (wineserver64 exit $status); see $log:" >&2
      tail -n 20 "$log" >&2
      return 1
      ;;
  esac
  # Without wineboot, Wine's background services start with the first test program and
  # can hold ctest's output pipe open until test discovery times out. Output to a file.
  status=0
  (unset DISPLAY; export HOME="$HOME_FOR_WINE"; "$WINE" wineboot) >>"$log" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    echo "[wine] wineboot failed for $WINEPREFIX (exit $status); see $log:" >&2
    tail -n 20 "$log" >&2
    vh_wine_stop
    return 1
  fi
  # Each test run starts with no game folders from earlier runs.
  rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/vh-* 2>/dev/null || true
}

vh_wine_stop() {
  if [[ "$vh_wine_started" == 1 ]]; then
    (export HOME="$HOME_FOR_WINE"; "$WINESERVER" -k 2>/dev/null || true)
    vh_wine_started=0
  fi
}
