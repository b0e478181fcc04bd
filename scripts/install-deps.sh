#!/usr/bin/env bash
# Installs everything callvane needs to build, test and run its demo on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake ninja-build ccache pkg-config git adduser file lintian man-db
  libboost1.81-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev libcxxopts-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev libjemalloc-dev
  nats-server openssl curl wrk nginx-light
  prometheus
  clang libclang-rt-14-dev
  chromium fonts-dejavu-core nodejs
)
# npm comes with Node.js where Node.js is not Debian's own build; Debian's
# npm package would conflict with such a Node.js.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # --no-install-recommends keeps Boost 1.81 from being swapped for the distribution default.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
