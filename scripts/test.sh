#!/usr/bin/env bash
# Builds the plugin and runs the whole test suite: the Windows tests under Wine (the
# release archives are packaged first, from the very DLL the tests load), the
# platform-free code natively with AddressSanitizer and UndefinedBehaviorSanitizer, and
# a bounded run of each fuzzer. Installs missing Debian packages first (as root).
# Folders, toolchain and job count: see scripts/build-env.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh

bash scripts/install-deps.sh

echo "[test] configuring the cross build in $vh_cross_build"
vh_configure_cross
echo "[test] building"
cmake --build "$vh_cross_build" -j "$vh_jobs"

source scripts/wine-env.sh "$vh_cross_build"
echo "[test] starting Wine in $WINEPREFIX"
vh_wine_start
trap vh_wine_stop EXIT

echo "[test] packaging the release (the release tests read the archives)"
cmake --build "$vh_cross_build" --target package >"$vh_cross_build/package.log" 2>&1 \
  || { cat "$vh_cross_build/package.log"; exit 1; }

echo "[test] running the Windows tests under Wine"
status=0
(unset DISPLAY; HOME="$HOME_FOR_WINE" ctest --test-dir "$vh_cross_build" --output-on-failure -j "$vh_jobs") || status=$?

echo "[test] running the native tests with sanitizers"
bash scripts/native-tests.sh || status=$?
echo "[test] running each fuzzer for a bounded time"
bash scripts/fuzz.sh || status=$?

exit $status
