#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# Builds build-fuzz with clang when needed. The run starts from the seed corpus in
# tests/fuzz/corpus/TARGET; the inputs it finds go to build-fuzz/fuzz-corpus/TARGET (kept for the
# next run) and a crash to build-fuzz/fuzz-crashes/. Extra options go to libFuzzer, e.g.
# "-jobs=4 -workers=4" for four processes in parallel. Without a target it lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=$root/tests/fuzz/corpus

if [ $# -lt 1 ] || [ ! -d "$corpus/$1" ]; then
  echo "usage: $0 TARGET [SECONDS] [libFuzzer options...]" >&2
  echo "targets: $(ls "$corpus" | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(($# < 2 ? $# : 2))

build=$root/build-fuzz
"$root/scripts/build.sh" "$build" -DCMAKE_CXX_COMPILER=clang++ -DZANDREL_FUZZ=ON \
    -DZANDREL_BUILD_TESTS=OFF -DZANDREL_BUILD_BENCH=OFF
mkdir -p "$build/fuzz-corpus/$target" "$build/fuzz-crashes"
cd "$build"  # parallel jobs write their logs (fuzz-N.log) here
exec "$build/bin/fuzz_$target" -max_total_time="$seconds" -max_len=20000 \
    -artifact_prefix="$build/fuzz-crashes/$target-" "$@" "$build/fuzz-corpus/$target" "$corpus/$target"
