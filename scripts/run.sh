#!/usr/bin/env bash
# Builds the plugin (Release) and the demo in build-release/, then runs the demo under
# Wine: the stand-in game loads the real Varnhollow.dll as SFSE would, plays a short
# session through every feature and shows what each one changes, with its setting off
# and on. Installs missing Debian packages first (as root).
#
# The demo's game folder, build-release/demo-game/, is kept between runs: edit the INI
# files in its Data/SFSE/Plugins/ and run this again. Arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/install-deps.sh

build="$root/build-release"
echo "[run] configuring $build"
cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "[run] building Varnhollow.dll and the demo"
cmake --build "$build" --target Varnhollow VarnhollowDemo

source scripts/wine-env.sh "$build"
echo "[run] starting Wine in $WINEPREFIX"
vh_wine_start || true   # a server already running for this prefix is fine
trap vh_wine_stop EXIT

echo
status=0
(unset DISPLAY; export HOME="$HOME_FOR_WINE"; /usr/lib/wine/wine64 "$build/bin/VarnhollowDemo.exe" "$@") || status=$?

plugins="$build/demo-game/Data/SFSE/Plugins"
echo
echo "[run] on this machine the INI files are $plugins/Varnhollow.ini"
echo "[run]                               and $plugins/Varnhollow_Custom.ini"
for log in "$WINEPREFIX"/drive_c/users/*/Documents/"My Games"/Starfield/SFSE/Logs/Varnhollow.log; do
  if [[ -e "$log" ]]; then echo "[run] the plugin's log is $(readlink -f "$log")"; fi
done
exit $status
