#!/usr/bin/env bash
# bench.sh [BENCHMARK OPTIONS...]: builds the programs as the README builds them (scripts/build.sh build: the
# figures describe the program people run) and runs every benchmark; not part of the test run. Each benchmark's output goes to the screen
# and to $BENCH_LOGS/NAME.log (default build/bench-logs); the programs a benchmark drives log to files of
# their own. A benchmark that fails is named at the end and the others still run. Every line
# "TABLE<TAB>figure<TAB>floor<TAB>ours<TAB>ratio" that a benchmark prints joins the table printed last.
# Its arguments are Google Benchmark options (--benchmark_filter=..., the library's own, each with the value
# it needs; any other, or one without its value, is refused with this usage before anything runs) and go to
# every benchmark program. The benchmarks' work files go into a folder of their
# own under MP4_BENCH_DIR (default /tmp), removed when the run ends, however it ends (Ctrl-C too).
source "$(dirname "$0")/usage.sh" "$@"
set -uo pipefail
# Only the options the benchmark library (1.7) knows, each with the value it needs, so that a misspelt or
# valueless one is refused here, before the set-up and the build, and not by the first benchmark program.
bench_usage() {
  echo "usage: scripts/bench.sh [--benchmark_OPTION=VALUE...] (--help for more); $1" >&2
  exit 2
}
truth='(true|false|yes|no|y|n|t|f|on|off|1|0)'
for option in "$@"; do
  name=${option%%=*} value=
  [[ $option != *=* ]] || value=${option#*=}
  case $name in
  --benchmark_list_tests | --benchmark_enable_random_interleaving | --benchmark_report_aggregates_only | \
    --benchmark_display_aggregates_only | --benchmark_counters_tabular)
    [[ $option == "$name" || ${value,,} =~ ^$truth$ ]] || bench_usage "$name takes no value or true/false: $option" ;;
  --benchmark_filter | --benchmark_out | --benchmark_perf_counters)
    [[ $option == *=* ]] || bench_usage "$name needs a value: $name=VALUE" ;;
  --benchmark_min_time | --benchmark_min_warmup_time)
    [[ $value =~ ^[0-9]+(\.[0-9]*)?$|^\.[0-9]+$ ]] || bench_usage "$name needs seconds: $name=0.5" ;;
  --benchmark_repetitions | --v)
    [[ $value =~ ^[0-9]+$ ]] || bench_usage "$name needs a whole number: $name=3" ;;
  --benchmark_format | --benchmark_out_format)
    [[ $value =~ ^(console|json|csv)$ ]] || bench_usage "$name needs console, json or csv: $option" ;;
  --benchmark_color)
    [[ ${value,,} =~ ^(auto|$truth)$ ]] || bench_usage "$name needs auto, true or false: $option" ;;
  --benchmark_time_unit)
    [[ $value =~ ^(ns|us|ms|s)$ ]] || bench_usage "$name needs ns, us, ms or s: $option" ;;
  --benchmark_context)
    [[ $value =~ ^[^=,]+=[^,]*(,[^=,]+=[^,]*)*$ ]] || bench_usage "$name needs KEY=VALUE[,KEY=VALUE...]: $option" ;;
  *) bench_usage "not a benchmark option: $option" ;;
  esac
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
