#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build with all tests, then the unit tests
# once more under AddressSanitizer and UndefinedBehaviorSanitizer (any report fails), then every
# fuzz target for a short fixed run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh" --test

# Tests are switched on explicitly: scripts/run-server.sh shares the build directory with them off.
"$root/scripts/build.sh" "$root/build" -DZANDREL_BUILD_TESTS=ON -DZANDREL_BUILD_BENCH=ON
(cd "$root/build" && ctest --output-on-failure --no-tests=error -j"$(nproc)" --timeout 300)

"$root/scripts/build.sh" "$root/build-sanitize" -DZANDREL_SANITIZE=ON -DZANDREL_BUILD_TESTS=ON \
    -DZANDREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-sanitize" && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L unit --timeout 300)
# The fuzz targets (clang, libFuzzer), each for a short fixed number of inputs from its seed
# corpus; scripts/fuzz.sh runs one for longer.
"$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ -DZANDREL_FUZZ=ON \
    -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=OFF
(cd "$root/build-fuzz" && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L fuzz --timeout 300)
echo "All tests passed."
