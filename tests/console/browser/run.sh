#!/usr/bin/env bash
# The console's browser test, as ctest runs it: puts the Node packages of
# package-lock.json into the build tree (npm ci, again only when the lock
# file changes) and drives headless Chromium against a live callvane.
# Exits 77 (skipped) when it cannot run here, except under CI, where that
# is a failure: CI installs everything with scripts/install-deps.sh.
#
# tests/console/browser/run.sh BUILD_DIR SOURCE_DIR [SCRIPT.mjs [ARGS...]]
# (another script, such as bench/console/console_load.mjs, runs the same way)
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
here="$source/tests/console/browser"
work="$build/console-browser"
script="$here/console_browser.mjs"
if [ $# -ge 3 ]; then script="$(cd "$(dirname "$3")" && pwd)/$(basename "$3")"; fi
shift $(($# < 3 ? $# : 3))

skip() {
  if [ -n "${CI:-}" ]; then
    echo "console browser test cannot run: $*" >&2
    exit 1
  fi
  echo "console browser test skipped: $*"
  exit 77
}
command -v node >/dev/null || skip "node is not installed (scripts/install-deps.sh)"
command -v npm >/dev/null || skip "npm is not installed (scripts/install-deps.sh)"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || skip "chromium is not installed (scripts/install-deps.sh)"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
[ "$(dirname "$script")" = "$here" ] || cp "$script" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.callvane-lock"; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) || skip "npm ci failed (no package registry?)"
  cp "$here/package-lock.json" "$work/node_modules/.callvane-lock"
fi
exec node "$work/$(basename "$script")" "$build" "$source" "$@"
