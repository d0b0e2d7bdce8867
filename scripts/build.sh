#!/usr/bin/env bash
# Configures and builds the project: scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -DZANDREL_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
