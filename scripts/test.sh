#!/usr/bin/env bash
# Installs the dependencies, builds callvane with the sanitizers on and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCALLVANE_SANITIZE=ON -DCALLVANE_BENCH=OFF >/dev/null
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)" "$@"
