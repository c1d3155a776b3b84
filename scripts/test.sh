#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the ASan+UBSan and the TSan builds, then the fuzzing build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
run_suite() { # name build-dir ctest-options [prefix command...]
  local name=$1 dir=$2 options=$3
  shift 3
  echo "=== $name ==="
  # shellcheck disable=SC2086 # the options are words
  if ! "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs" $options; then
    echo "=== $name: FAILED ==="
    status=1
  fi
}

scripts/build.sh build
run_suite "tests" build ""

# The sanitizer builds leave the benchmarks out; the end-to-end cases, long and already run in the plain
# build, run again under TSan (threads are where they can go wrong) but not under ASan+UBSan, to keep the
# whole run within half an hour on two cores.
scripts/build.sh build-asan -DCAMERA_SANITIZE=address,undefined -DCAMERA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  run_suite "tests under ASan+UBSan" build-asan "-LE e2e"

scripts/build.sh build-tsan -DCAMERA_SANITIZE=thread -DCAMERA_BENCH=OFF
# TSan's shadow memory needs the classic address layout on kernels with wide mmap randomisation. GLib's
# slice allocator hands memory freed on one thread to another without a step the checker sees (a GStreamer
# buffer reused that way reads as a race on its time stamps): under the checker it allocates with malloc.
G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite "tests under TSan" build-tsan "" setarch "$(uname -m)" -R

# Every parser of outside input under libFuzzer with ASan+UBSan, FUZZ_SECONDS each (default 20), as many at
# a time as there are cores; a crash, sanitizer report or leak fails the run.
export FUZZ_SECONDS=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCAMERA_FUZZ=ON
run_suite "fuzzing" build-fuzz ""
cat build-fuzz/tests/fuzz/*/summary 2>/dev/null || true

exit $status
