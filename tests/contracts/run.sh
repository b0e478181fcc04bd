#!/usr/bin/env bash
# The contract check, as ctest runs it: puts the Node packages of
# package-lock.json into the build tree (npm ci, again only when the lock
# file changes), then validates docs/asyncapi.yaml and docs/openapi.yaml and
# checks the traffic of sample replays and of a live callvane against them.
# Exits 77 (skipped) when it cannot run here, except under CI, where that is
# a failure: CI installs everything with scripts/install-deps.sh.
#
# tests/contracts/run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
here="$source/tests/contracts"
work="$build/contracts"

skip() {
  if [ -n "${CI:-}" ]; then
    echo "contract check cannot run: $*" >&2
    exit 1
  fi
  echo "contract check skipped: $*"
  exit 77
}
command -v node >/dev/null || skip "node is not installed (scripts/install-deps.sh)"
command -v npm >/dev/null || skip "npm is not installed (scripts/install-deps.sh)"
command -v nats-server >/dev/null || [ -x /usr/sbin/nats-server ] || skip "nats-server is not installed (scripts/install-deps.sh)"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.callvane-lock"; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error) || skip "npm ci failed (no package registry?)"
  cp "$here/package-lock.json" "$work/node_modules/.callvane-lock"
fi
exec node "$work/check.mjs" "$build" "$source"
