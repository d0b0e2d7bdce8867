#!/usr/bin/env bash
# Sets everything up, builds, and runs the server on its defaults (port 12345 on all interfaces).
# Extra arguments are passed to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh" "$root/build" -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=OFF
exec "$root/build/bin/zandrel-server" "$@"
