# Sourced by the scripts: the Wine prefix and home folder of a build folder.
# Usage: source scripts/wine-env.sh <build folder>
vh_build="$(cd "$1" && pwd)"
export WINEPREFIX="$vh_build/wineprefix"
export HOME_FOR_WINE="$vh_build/wine-home"
export WINEDEBUG=-all
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64

vh_wine_start() {
  mkdir -p "$HOME_FOR_WINE" "$WINEPREFIX"
  # The prefix's Documents folder links to $HOME; keep it inside the build folder.
  (unset DISPLAY; export HOME="$HOME_FOR_WINE"; "$WINESERVER" -p 2>/dev/null || true; "$WINE" wineboot >/dev/null 2>&1 || true)
  # Each test run starts with no game folders from earlier runs.
  rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/vh-* 2>/dev/null || true
}

vh_wine_stop() {
  (export HOME="$HOME_FOR_WINE"; "$WINESERVER" -k 2>/dev/null || true)
}
