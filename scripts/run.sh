#!/usr/bin/env bash
# Builds the plugin and the demo in the cross build folder (see scripts/build-env.sh),
# then runs the demo under Wine: the stand-in game loads the real Varnhollow.dll as SFSE
# would, plays a short session through every feature and shows what each one changes,
# with its setting off and on. Installs missing Debian packages first (as root).
#
# The demo's game folder, <build>/demo-game/, is kept between runs, and so are the INI
# files in its Data/SFSE/Plugins/: change your settings in Varnhollow_Custom.ini there and
# run this again, as often as you like (this script and scripts/test.sh may run on the
# same build folder any number of times, in any order). Arguments go to the demo
# (--details shows what each start did in the game's own terms). The demo has a Wine
# prefix of its own (<build>/wineprefix-run), so it may run while the tests do.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh

bash scripts/install-deps.sh

build="$vh_cross_build"
echo "[run] configuring $build"
vh_configure_cross
echo "[run] building Varnhollow.dll and the demo"
cmake --build "$build" -j "$vh_jobs" --target Varnhollow VarnhollowDemo

source scripts/wine-env.sh "$build" wineprefix-run
echo "[run] starting Wine in $WINEPREFIX"
vh_wine_start
trap vh_wine_stop EXIT

echo
status=0
(unset DISPLAY; export HOME="$HOME_FOR_WINE"; "$WINE" "$build/bin/VarnhollowDemo.exe" "$@") || status=$?

plugins="$build/demo-game/Data/SFSE/Plugins"
echo
echo "[run] on this machine, change your settings in $plugins/Varnhollow_Custom.ini"
echo "[run] (the plugin's own file beside it is $plugins/Varnhollow.ini)"
# The demo's last start is the one with your settings: its log is the one in Documents.
for log in "$WINEPREFIX"/drive_c/users/*/Documents/"My Games"/Starfield/SFSE/Logs/Varnhollow.log; do
  if [[ -e "$log" ]]; then echo "[run] the plugin's log of the start with your settings is $(readlink -f "$log")"; fi
done
if [[ -e "$build/demo-game-scratch/Varnhollow.log" ]]; then
  echo "[run] the log of the start with every setting turned the other way is $build/demo-game-scratch/Varnhollow.log"
fi
exit $status
