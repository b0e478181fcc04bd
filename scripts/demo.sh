#!/usr/bin/env bash
# Installs the dependencies, builds callvane and runs it on the bundled sample day.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLVANE_TESTS=OFF -DCALLVANE_BENCH=OFF >/dev/null
cmake --build build --target callvane -j "$(nproc)"
echo "== replaying samples/internal_call.log (AMI lines on stdout, universal events on stderr) =="
exec build/callvane --test samples/internal_call.log -c samples/config.json -v
