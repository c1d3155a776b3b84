#!/usr/bin/env bash
# test_lib.sh: sourced by the scripts' tests once they have made their work folder ($work): the programs a
# case starts (pids; "-PGID" for a group) are ended and the work folder removed when the test ends, however
# it ends; fail names a failed check and counts it, wait_for waits for a condition with a bound that names
# the step.
pids=()
trap 'for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
trap 'exit 1' TERM INT HUP
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Waits for a condition, a bound that names the step when it expires.
wait_for() { # seconds step command...
  local limit=$((SECONDS + $1)) step=$2
  shift 2
  until "$@"; do
    ((SECONDS < limit)) || {
      fail "no $step within the bound"
      return 1
    }
    sleep 0.05
  done
}
