#!/usr/bin/env bash
# Builds and runs the benchmarks (figures for the issues' closing notes); not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release
for b in build-bench/bin/*_bench; do
  "$b" "$@"
done
for s in tests/bench/*_bench.sh; do
  "$s" build-bench
done
