#!/usr/bin/env bash
# test.sh: builds and runs every test: the plain build and its suite (the sanitizer builds made beside it),
# then the ASan+UBSan suite, then the TSan suite with the fuzzing targets beside it. Takes no arguments (to
# run some tests only: ctest --test-dir build -R NAME). The environment variables it reads:
#   FUZZ_SECONDS          seconds of libFuzzer per fuzzing target (default 20)
#   SANITIZER_TIME_SCALE  factor of every bound and time limit in the sanitizer trees (default 5)
#   CC, CXX               the compilers of the plain build folder build/ (the sanitizer trees are clang's)
#   BUILD_TARGETS         builds only these targets (scripts/build.sh; the suites then lack the others)
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
[ $# -eq 0 ] || {
  echo "usage: scripts/test.sh (no arguments; --help for more; one test: ctest --test-dir build -R NAME)" >&2
  exit 2
}
cd "$(dirname "$0")/.."
scripts/setup.sh test

jobs=$(nproc)
# Here a case that cannot run (a peer program or a privilege missing) fails instead of skipping itself.
export CAMERA_TEST_NO_SKIP=1
status=0
failed_suites=()
run_suite() { # name build-dir ctest-options [prefix command...]
  local name=$1 dir=$2 options=$3
  shift 3
  echo "=== $name ==="
  # shellcheck disable=SC2086 # the options are words
  if ! "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" $options; then
    echo "=== $name: FAILED ==="
    failed_suites+=("$name|$dir")
    status=1
  fi
}

# A log keeps only the end of a long run: repeat each failed test's own output last.
report_failures() {
  local entry name dir test
  for entry in "${failed_suites[@]}"; do
    name=${entry%%|*} dir=${entry#*|}
    echo "=== failed in $name ==="
    while IFS=: read -r _ test; do
      local out
      out=$(awk -v t="$test" '$0 ~ ("^[0-9]+/[0-9]+ Test: " t "$") {on = 1}
        on {print} on && index($0, "\"" t "\" end time") {on = 0}' "$dir/Testing/Temporary/LastTest.log")
      # The assertions first (a failing case often prints the camera's whole log behind them), then the end.
      echo "--- $test: its failed checks ---"
      awk '/: Failure$|WARNING: ThreadSanitizer|^==[0-9]+==ERROR|runtime error:/ {n = 12} n > 0 {print; n--}' <<<"$out" | head -n 120
      echo "--- $test: last 60 lines of its output ---"
      tail -n 60 <<<"$out"
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
  done
}

# The sanitizer builds leave the benchmarks out; the end-to-end cases, long and already run in the plain
# build, run again under TSan (threads are where they can go wrong) but are neither built nor run under
# ASan+UBSan. Both sanitizer builds are clang's: it compiles the tests several times faster than gcc does
# with ASan+UBSan, and its race checker runs the cases in about two thirds of the time gcc's takes (54,000
# frames through the recorder: 340 s against 530 s). The ASan+UBSan build also holds the fuzzing targets:
# every parser of outside input runs under libFuzzer for FUZZ_SECONDS (default 20: every seed, then
# mutations; longer runs are a knob away); a crash, sanitizer report or leak fails the run. The fuzzers run
# one at a time at the lowest priority beside the TSan suite, on the CPU that its cases leave idle while they
# wait on real time (the ASan+UBSan suite leaves none: the TSan build takes it).
#
# Both sanitizer trees are built while the plain suite runs, at the lowest priority: its end-to-end cases
# mostly wait on real time, and a case that wants the CPU gets it before the compilers. Their output goes to
# build-logs/ and is shown when a build fails.
#
# Every bound a case waits with, and the cases' time limits, are multiplied in the sanitizer trees by
# SANITIZER_TIME_SCALE (tests/test_time.h): the race checker runs the camera several times slower, and a
# two-core machine whose other cores are busy slows it again.
source scripts/writable.sh
check_writable "$PWD/build-logs"
mkdir -p build-logs
background_build() { # dir cmake-options...
  local dir=$1
  nice -n 19 scripts/build.sh "$@" >"build-logs/$dir.log" 2>&1
}
wait_build() { # dir pid
  if ! wait "$2"; then
    tail -n 80 "build-logs/$1.log"
    echo "=== building $1: FAILED ==="
    wait # the other build, so that none outlives the run
    exit 1
  fi
  tail -n 1 "build-logs/$1.log"
}

scripts/build.sh build
export FUZZ_SECONDS=${FUZZ_SECONDS:-20}
scale=-DCAMERA_TEST_TIME_SCALE=${SANITIZER_TIME_SCALE:-5}
CC=clang CXX=clang++ background_build build-asan -DCAMERA_FUZZ=ON -DCAMERA_BENCH=OFF -DCAMERA_E2E=OFF "$scale" &
asan_build=$!
# A TSan tree that gcc built (before it was clang's) is made again rather than refused.
if [ -f build-tsan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-tsan/CMakeCache.txt; then
  echo "build-tsan was built by another compiler than clang: building it again"
  rm -rf build-tsan
fi
CC=clang CXX=clang++ background_build build-tsan -DCAMERA_SANITIZE=thread -DCAMERA_BENCH=OFF "$scale" &
tsan_build=$!
run_suite "tests" build ""

wait_build build-asan $asan_build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
run_suite "tests under ASan+UBSan" build-asan "-LE fuzz"

wait_build build-tsan $tsan_build
# The fuzzing targets' own ctest folder keeps their results apart from the suite's.
fuzz_dir=build-asan/tests/fuzz
nice -n 19 ctest --test-dir "$fuzz_dir" --output-on-failure -j 1 >build-logs/fuzz.log 2>&1 &
fuzzing=$!
# TSan's shadow memory needs the classic address layout on kernels with wide mmap randomisation. GLib's
# slice allocator hands memory freed on one thread to another without a step the checker sees (a GStreamer
# buffer reused that way reads as a race on its time stamps): under the checker it allocates with malloc.
G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite "tests under TSan" build-tsan "" setarch "$(uname -m)" -R

echo "=== fuzzing under ASan+UBSan ==="
if ! wait $fuzzing; then
  echo "=== fuzzing under ASan+UBSan: FAILED ==="
  failed_suites+=("fuzzing under ASan+UBSan|$fuzz_dir")
  status=1
fi
tail -n 3 build-logs/fuzz.log
cat "$fuzz_dir"/*/summary 2>/dev/null || true

report_failures
exit $status
