#!/usr/bin/env bash
# Builds and runs every test: the plain build, then the ASan+UBSan and the TSan builds, then the fuzzing build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
status=0
run_suite() { # name build-dir [prefix command...]
  local name=$1 dir=$2
  shift 2
  echo "=== $name ==="
  if ! "$@" ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
    echo "=== $name: FAILED ==="
    status=1
  fi
}

scripts/build.sh build
run_suite "tests" build

scripts/build.sh build-asan -DCAMERA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
  run_suite "tests under ASan+UBSan" build-asan

scripts/build.sh build-tsan -DCAMERA_SANITIZE=thread
# TSan's shadow memory needs the classic address layout on kernels with wide mmap randomisation.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite "tests under TSan" build-tsan setarch "$(uname -m)" -R

# Every parser of outside input under libFuzzer with ASan+UBSan, FUZZ_SECONDS each (default 30), two at a
# time; a crash, sanitizer report or leak fails the run.
export FUZZ_SECONDS=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCAMERA_FUZZ=ON
run_suite "fuzzing" build-fuzz
cat build-fuzz/tests/fuzz/*/summary 2>/dev/null || true

exit $status
