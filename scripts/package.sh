#!/usr/bin/env bash
# Builds the Debian package: a release build of only the programs it holds,
# then cpack. Prints the path of the .deb on standard output.
#   scripts/package.sh [BUILD_DIR]     (default: build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALLVANE_PACKAGE=ON \
  -DCALLVANE_TESTS=OFF -DCALLVANE_BENCH=OFF -DCALLVANE_SANITIZE=OFF -DCALLVANE_FUZZ=OFF >/dev/null
cmake --build "$build" --target package-contents -j "$(nproc)" >&2
rm -f "$build"/callvane_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/callvane_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
