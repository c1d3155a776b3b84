#!/usr/bin/env bash
# bench_scripts_test.sh BIN_DIR NAME: the benchmark script tests/bench/NAME_bench.sh, which the README names,
# run from the checkout on the build of BIN_DIR in a short form (its length knob small): it ends with status
# 0, prints the figure lines it promises, and leaves no work folder and no process behind. One that starts
# programs which run until they are ended (the camera, the board simulator, the web server, a ground station)
# is also sent a TERM once they run: it ends with a failure, and they end with it. Needs root for the private
# network namespaces of those that use one.
set -uo pipefail
bin=$(realpath "$1")
build=$(dirname "$bin")
name=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d -t bench_scripts_test-XXXXXX)
source "$(dirname "$0")/test_lib.sh"

# Per script: whether it needs root, its short form's knobs, the knobs that keep its programs running until
# a TERM comes ("-" for a script whose programs end on their own), and the figure lines it promises (PCRE).
root_needed=1 term_knobs=-
case $name in
idle)
  knobs="IDLE_SECONDS=1" term_knobs="IDLE_SECONDS=600"
  figures=('^TABLE\tcamera idle wakes\t[^\t]+ [0-9]+/s\t[0-9]+/s\t[0-9.]+$'
    '^TABLE\tcamera idle CPU\t[^\t]+ [0-9.]+ %\t[0-9.]+ %\t[0-9.]+$')
  ;;
cgi)
  root_needed=0 knobs="CGI_BENCH_REQUESTS=10" term_knobs="CGI_BENCH_REQUESTS=999"
  figures=('^getdirectories \(reads no folder\) +p50 [0-9.]+ ms$' '^getmediacount, 10000 files +p50 [0-9.]+ ms$'
    '^TABLE\tmedia request: list 50 of 10000\tno folder read [0-9.]+ ms\t[0-9.]+ ms\t[0-9.]+$'
    '^TABLE\tmedia request: delete one file\tno folder read [0-9.]+ ms\t[0-9.]+ ms\t[0-9.]+$'
    '^folder read alone, 10000 files +p50 [0-9.]+ ms$'
    '^TABLE\tmedia request: peak memory, list\ttrue [0-9.]+ MB\t[0-9.]+ MB\t[0-9.]+$')
  ;;
record_sync)
  # The recording's seconds count from the tool's start: the long interval's first key frame may come 4 s
  # after a pipeline start that takes seconds of its own on a busy machine (6 s held no sync 1 run in 2
  # beside two busy programs on its core).
  root_needed=0 knobs="RECORD_SYNC_SECONDS=15"
  figures=('^recording of 15 s, key frame every 30 frames: ([2-9]|[1-9][0-9]+) fdatasync calls, longest interval [0-9.]+ s$'
    '^recording of 15 s, key frame every 120 frames: ([2-9]|[1-9][0-9]+) fdatasync calls, longest interval [0-9.]+ s$')
  ;;
raw_to_mp4)
  root_needed=0 knobs="RAW_TO_MP4_MINUTES=1 RAW_TO_MP4_RUNS=1"
  figures=('^raw_to_mp4: raw-to-mp4 [0-9.]+ s, [1-9][0-9]* bytes'
    '^TABLE\traw-to-mp4, 1 min 12 Mbit/s H.265\tffmpeg -c copy [0-9.]+ s\t[0-9.]+ s\t[0-9.]+$'
    '^TABLE\traw-to-mp4, 1 min 12 Mbit/s H.265\tdd conv=fsync [0-9.]+ s\t[0-9.]+ s\t[0-9.]+$'
    '^TABLE\traw-to-mp4, 1 min 12 Mbit/s H.265\tcp [0-9.]+ s\t[0-9.]+ s\t[0-9.]+$')
  ;;
rtsp_camera)
  knobs="RTSP_CAMERA_SECONDS=1" term_knobs="RTSP_CAMERA_SECONDS=600"
  figures=()
  for n in 0 1 8; do figures+=("^  $n client\\(s\\): [0-9.]+ %, resident memory [1-9][0-9]* MB at the end$"); done
  ;;
startup)
  knobs="STARTUP_REST_SECONDS=1" term_knobs="STARTUP_REST_SECONDS=600"
  figures=('^  warm clip cache: first RTSP frame [0-9]+ ms after the start .*; at rest after 1 s RSS [1-9][0-9]* MB'
    '^  cold clip cache: first RTSP frame [0-9]+ ms after the start .*; at rest after 1 s RSS [1-9][0-9]* MB'
    '^TABLE\tcamera start to first RTSP frame, warm clip cache\t[^\t]+ [0-9]+ ms\t[0-9]+ ms\t[0-9.]+$')
  ;;
mavlink_tunnel)
  knobs="MAVLINK_BENCH_COUNT=10" term_knobs="MAVLINK_BENCH_COUNT=100000"
  figures=('^COMMAND_LONG -> COMMAND_ACK through the tunnel: 10 round trips, p50 [0-9.]+ ms, p99 [0-9.]+ ms')
  ;;
*)
  echo "usage: bench_scripts_test.sh BIN_DIR idle|cgi|record_sync|raw_to_mp4|rtsp_camera|startup|mavlink_tunnel" >&2
  exit 2
  ;;
esac
if [ "$root_needed" = 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: ${name}_bench.sh needs root for a private network namespace"
  [ -z "${CAMERA_TEST_NO_SKIP:-}" ] || fail "not root (CAMERA_TEST_NO_SKIP)"
  exit $((failures > 0))
fi

# Starts the script from the checkout with the knobs given, its temporary folder TMP (where its work folders
# go) and a mark in its environment that every program it starts inherits; sets bench (its pid).
start() { # how knobs
  tmp=$work/tmp-$1 out=$work/$1.out mark=bench_scripts_test=$work/$1
  mkdir -p "$tmp"
  # shellcheck disable=SC2086 # the knobs are words
  (cd "$src" && exec env TMPDIR="$tmp" "$mark" $2 "tests/bench/${name}_bench.sh" "$build" >"$out" 2>&1) &
  bench=$!
  pids+=("$bench")
}
# The pids of the programs with the run's mark.
marked() { grep -las "$mark" /proc/[0-9]*/environ | cut -d/ -f3; }
# Nothing of the run is left: no program with its mark, no work folder.
left_nothing() { # how
  local leftovers marked
  # shellcheck disable=SC2016 # expanded by the shell wait_for runs
  if ! wait_for 20 "end of the programs ${name}_bench.sh started ($1)" eval '[ -z "$(marked)" ]'; then
    marked=$(marked)
    fail "${name}_bench.sh ($1) left: $(xargs -r ps -o pid=,args= -p <<<"$marked")"
    xargs -r kill -KILL <<<"$marked" 2>/dev/null
  fi
  leftovers=$(ls -A "$tmp")
  [ -z "$leftovers" ] || fail "${name}_bench.sh ($1) left in its temporary folder: $leftovers"
}

start short "$knobs"
t0=$SECONDS
wait_for 300 "end of the short run of ${name}_bench.sh" eval "! kill -0 $bench 2>/dev/null"
wait "$bench"
status=$?
echo "${name}_bench.sh short run: status $status, $((SECONDS - t0)) s"
if [ "$status" -ne 0 ]; then
  fail "${name}_bench.sh short run: status $status: $(tail -8 "$out")"
else
  for figure in "${figures[@]}"; do
    grep -qP -- "$figure" "$out" || fail "${name}_bench.sh printed no line like $figure: $(tail -8 "$out")"
  done
fi
left_nothing short

if [ "$term_knobs" != - ]; then
  start term "$term_knobs"
  # The moment its programs run: the camera's RTSP server listens, or the web server has written its pid.
  # shellcheck disable=SC2016 # expanded by the shell wait_for runs
  if wait_for 120 "the programs of ${name}_bench.sh running" eval \
    'grep -qs "rtsp server listening" "$tmp"/*/camera.log || test -s "$tmp"/*/state/pid'; then
    kill -TERM "$bench"
    wait_for 60 "end of ${name}_bench.sh after a TERM" eval "! kill -0 $bench 2>/dev/null"
    wait "$bench"
    status=$?
    [ "$status" -ne 0 ] || fail "${name}_bench.sh ended by a TERM with status 0"
  fi
  left_nothing "a TERM"
fi
[ "$failures" -eq 0 ] && echo "bench script $name: all checks passed"
exit $((failures > 0))
