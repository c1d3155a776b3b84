#!/usr/bin/env bash
# scripts_test.sh BIN_DIR: checks of the scripts in scripts/ as a user runs them: --help prints the usage and
# starts nothing, build.sh never deletes a build folder, media-server.sh names why lighttpd did not start and
# keeps lighttpd -D in the caller's process group, and the board simulator started in a script's background
# keeps the terminal's Ctrl-C for the script. Needs root for a private network namespace (loopback only).
set -uo pipefail
bin=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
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

# Stand-ins for every program a script could start: a call is recorded and fails.
stubs=$work/stubs calls=$work/calls
mkdir -p "$stubs"
for p in apt-get sudo dpkg-query npm cmake ninja ctest unshare ip lighttpd ffmpeg setarch nice; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$p" "$calls" >"$stubs/$p"
  chmod +x "$stubs/$p"
done

# --help and -h: the usage, status 0, and nothing started.
for script in "$src"/scripts/*.sh; do
  name=$(basename "$script")
  for option in --help -h; do
    : >"$calls"
    out=$(PATH=$stubs:$PATH timeout 20 "$script" "$option" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$name $option: status $status: $(head -3 <<<"$out")"
    [ -n "$out" ] || fail "$name $option: no usage"
    [ ! -s "$calls" ] || fail "$name $option started: $(head -3 "$calls")"
  done
done

# build.sh: a folder whose compiler another CC or CXX names is refused and kept whole; a folder configured
# with other options is configured again in place.
make_folder() { # dir
  mkdir -p "$1"
  printf 'CMAKE_C_COMPILER:FILEPATH=/usr/bin/cc\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\n' >"$1/CMakeCache.txt"
  : >"$1/build.ninja"
  : >"$1/sentinel"
}
for case in "CC=clang" "CC=nonsense" "CXX=clang++" "CC=/bin/false"; do
  dir=$work/build-refused
  make_folder "$dir"
  : >"$calls"
  out=$(env "$case" PATH="$stubs:$PATH" "$src/scripts/build.sh" "$dir" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "build.sh with $case: status 0"
  [[ $out == *"${case%%=*}=${case#*=} names another"* ]] || fail "build.sh with $case: no reason: $out"
  [ -f "$dir/sentinel" ] || fail "build.sh with $case deleted its folder"
  [ ! -s "$calls" ] || fail "build.sh with $case ran: $(head -2 "$calls")"
done
dir=$work/build-options
make_folder "$dir"
echo "-DCAMERA_BENCH=OFF" >"$dir/configured-options"
: >"$calls"
PATH=$stubs:$PATH "$src/scripts/build.sh" "$dir" -DCAMERA_BENCH=ON >/dev/null 2>&1
grep -q -- "cmake -S . -B $dir -G Ninja -DCAMERA_BENCH=ON" "$calls" || fail "build.sh: no configuration in place: $(cat "$calls")"
[ -f "$dir/sentinel" ] || fail "build.sh with other options deleted its folder"

# media-server.sh: when lighttpd cannot start, its own words say why, and the status is 1.
mkdir -p "$work/root/emu/sdcard/DCIM" "$work/failing"
printf '#!/bin/sh\necho "(network.c.1) can not bind to port: Address already in use" >&2\nexit 255\n' >"$work/failing/lighttpd"
chmod +x "$work/failing/lighttpd"
for mode in "" --foreground; do
  out=$(PATH=$work/failing:$PATH "$src/scripts/media-server.sh" $mode "$work/state-fail" "$work/root" "$bin/media.cgi" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "media-server.sh $mode with a failing lighttpd: status $status"
  [[ $out == *"lighttpd did not start"*"Address already in use"* ]] || fail "media-server.sh $mode: no cause: $out"
done

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the process group checks need root for a private network namespace"
  [ -z "${CAMERA_TEST_NO_SKIP:-}" ] || fail "not root (CAMERA_TEST_NO_SKIP)"
else
  # media-server.sh --foreground in a session of its own in a private network namespace: lighttpd -D is in its
  # process group, serves the media program, and a TERM of the group ends it.
  setsid unshare -n sh -c 'ip link set lo up; exec "$@"' sh "$src/scripts/media-server.sh" --foreground \
    "$work/state" "$work/root" "$bin/media.cgi" >"$work/media.out" 2>&1 &
  group=$!
  pids+=("-$group")
  if wait_for 20 "port from media-server.sh --foreground" test -s "$work/state/port"; then
    server=$(cat "$work/state/pid")
    [ "$(ps -o pgid= -p "$server" | tr -d ' ')" = "$group" ] || fail "lighttpd $server is not in the group $group"
    answer=$(nsenter -t "$server" -n curl -s --max-time 10 \
      "http://127.0.0.1:$(cat "$work/state/port")/cgi-bin/media.cgi/api/v1/getdirectories?media_type=0")
    [[ $answer == *"{"* ]] || fail "the media program did not answer: $answer"
    kill -TERM -- "-$group"
    wait_for 20 "end of lighttpd after a TERM of its group" eval "! kill -0 $server 2>/dev/null"
  fi

  # The board simulator, started in a script's background, keeps SIGINT ignored: the terminal's Ctrl-C reaches
  # the camera, and the script stops the board after it.
  mkdir -p "$work/sim"
  bash -c '"$1" --link "$2" </dev/null >"$3" 2>&1 & wait' sh "$bin/gimbal-sim" "$work/sim/ttyS1" "$work/sim/out" &
  pids+=("$!")
  if wait_for 20 "ready line of gimbal-sim" grep -qs ready "$work/sim/out"; then
    sim=$(pgrep -P "$!" -x gimbal-sim)
    ignored=$(awk '/^SigIgn/ { print $2 }' "/proc/$sim/status")
    (((0x$ignored & 2) != 0)) || fail "gimbal-sim handles the SIGINT its script ignores (SigIgn $ignored)"
    kill -TERM "$sim"
  fi
fi
[ "$failures" -eq 0 ] && echo "scripts: all checks passed"
exit $((failures > 0))
