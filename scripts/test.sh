#!/usr/bin/env bash
# Builds the plugin and runs the whole test suite: the Windows tests under Wine, the
# platform-free code natively with AddressSanitizer and UndefinedBehaviorSanitizer, and
# a bounded run of each fuzzer. Installs missing Debian packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/install-deps.sh

build="${VH_BUILD:-$root/build}"
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

echo "[test] configuring the cross build in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLLOW_WERROR=$werror >/dev/null
echo "[test] building"
cmake --build "$build"

source scripts/wine-env.sh "$build"
echo "[test] starting Wine in $WINEPREFIX"
vh_wine_start
trap vh_wine_stop EXIT

echo "[test] packaging the release (the release tests read the archive)"
cmake --build "$build" --target package

echo "[test] running the Windows tests under Wine"
status=0
(unset DISPLAY; HOME="$HOME_FOR_WINE" ctest --test-dir "$build" --output-on-failure -j "$(nproc)") || status=$?

if [[ -x scripts/native-tests.sh ]]; then
  echo "[test] running the native tests with sanitizers"
  bash scripts/native-tests.sh || status=$?
fi
if [[ -x scripts/fuzz.sh ]]; then
  echo "[test] running each fuzzer for a bounded time"
  bash scripts/fuzz.sh || status=$?
fi

exit $status
