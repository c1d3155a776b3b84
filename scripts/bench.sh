#!/usr/bin/env bash
# bench.sh [BENCHMARK OPTIONS...]: builds the programs as the README builds them (scripts/build.sh build: the
# figures describe the program people run) and runs every benchmark; not part of the test run. Each benchmark's output goes to the screen
# and to $BENCH_LOGS/NAME.log (default build/bench-logs); the programs a benchmark drives log to files of
# their own. A benchmark that fails is named at the end and the others still run. Every line
# "TABLE<TAB>figure<TAB>floor<TAB>ours<TAB>ratio" that a benchmark prints joins the table printed last.
# Its arguments are Google Benchmark options (--benchmark_filter=..., any other is refused with this usage
# before anything runs) and go to every benchmark program. The benchmarks' work files go into a folder of their
# own under MP4_BENCH_DIR (default /tmp), removed when the run ends, however it ends (Ctrl-C too).
source "$(dirname "$0")/usage.sh" "$@"
set -uo pipefail
for option in "$@"; do
  [[ $option == --benchmark_?* ]] || {
    echo "usage: scripts/bench.sh [--benchmark_OPTION=VALUE...] (--help for more); not a benchmark option: $option" >&2
    exit 2
  }
done
# Made absolute before the checkout becomes the working folder.
[ -z "${BENCH_LOGS:-}" ] || BENCH_LOGS=$(realpath -m -- "$BENCH_LOGS")
[ -z "${MP4_BENCH_DIR:-}" ] || MP4_BENCH_DIR=$(realpath -m -- "$MP4_BENCH_DIR")
cd "$(dirname "$0")/.."
work=$(mktemp -d "${MP4_BENCH_DIR:-/tmp}/camera-bench-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
export MP4_BENCH_DIR=$work TMPDIR=$work
scripts/setup.sh || exit 1
env -u CC -u CXX scripts/build.sh build || exit 1
export BENCH_LOGS=${BENCH_LOGS:-$PWD/build/bench-logs}
logs=$BENCH_LOGS
rm -rf "$logs"
mkdir -p "$logs"
failed=() outputs=()
run() { # name command...
  local name=$1
  shift
  echo "=== $name ==="
  outputs+=("$logs/$name.log")
  if ! "$@" 2>&1 | tee "$logs/$name.log"; then
    echo "=== $name: FAILED ==="
    failed+=("$name")
  fi
}
for b in build/bin/*_bench; do
  run "$(basename "$b")" "$b" "$@"
done
for s in tests/bench/*_bench.sh; do
  run "$(basename "$s" .sh)" "$s" build
done

echo "=== figures against their floors (from $logs) ==="
{
  printf 'figure\tfloor\tours\tratio\n'
  grep -h $'^TABLE\t' "${outputs[@]}" | cut -f 2-
} | column -t -s $'\t'
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
