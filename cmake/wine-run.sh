#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's own prefix and home folder.
# VH_WINE_ROOT may name the folder that holds the prefix; by default it is the
# build folder, found as the parent of the program's folder.
set -euo pipefail
program="$1"
root="${VH_WINE_ROOT:-$(cd "$(dirname "$program")/.." && pwd)}"
export WINEPREFIX="$root/wineprefix"
export HOME="$root/wine-home"
export WINEDEBUG=-all
unset DISPLAY
mkdir -p "$HOME"
exec /usr/lib/wine/wine64 "$@"
