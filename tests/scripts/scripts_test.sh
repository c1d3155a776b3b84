#!/usr/bin/env bash
# scripts_test.sh BIN_DIR: checks of the scripts in scripts/ and the programs of the build as a user runs them:
# --help prints the usage and starts nothing, a misspelt argument is refused with the usage and status 2
# before anything starts, build.sh never deletes a build folder, setup.sh without root names the packages,
# media-server.sh names why lighttpd did not start and keeps lighttpd -D in the caller's process group, the
# board simulator started in a script's background keeps the terminal's Ctrl-C for the script, and
# run-host.sh stops when the board simulator did not start, names a web server that did not, makes a relative
# CAMERA_ROOT absolute and prints this run's second-shell command, makes default files that an earlier start
# left empty or cut anew, and on a full root folder names the file it cannot write and leaves nothing running; the board simulator ends in order on any
# signal and bounds its frame log. Runs of run-host.sh with the real camera: run_host_test.sh. Needs root for
# a private network namespace (loopback only).
set -uo pipefail
bin=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d -t scripts_test-XXXXXX)
source "$(dirname "$0")/test_lib.sh"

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

# A misspelt argument: the usage and status 2, and nothing started. The sourced helpers take no arguments.
while read -r script args; do
  : >"$calls"
  # shellcheck disable=SC2086 # the arguments are words
  out=$(PATH=$stubs:$PATH timeout 20 "$src/scripts/$script" $args 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 2 ] || fail "$script $args: status $status: $(head -3 <<<"$out")"
  [[ $out == *usage:* ]] || fail "$script $args: no usage: $out"
  [ ! -s "$calls" ] || fail "$script $args started: $(head -3 "$calls")"
done <<'EOF'
bench.sh --halp
bench.sh --benchmark_filter=x -v
bench.sh --benchmark_filter
bench.sh --benchmark_fitler=x
bench.sh --benchmark_repetitions=x
bench.sh --benchmark_format=xml
build.sh --halp
build.sh build --halp
build.sh build -DX=1 extra
media-server.sh --foregrund state root cgi
media-server.sh state root cgi 8O
run-host.sh --halp
setup.sh --halp
setup.sh run extra
soak.sh --halp
soak.sh 10 extra
test.sh --halp
test.sh -R MediaDemo
EOF
# The benchmark scripts and the clip step: --help, and a misspelt option refused before anything runs.
for script in "$src"/tests/bench/*_bench.sh "$src/tests/emu_clips.sh"; do
  : >"$calls"
  out=$(PATH=$stubs:$PATH timeout 20 "$script" --halp 2>&1)
  status=$?
  [ "$status" -eq 2 ] && [[ $out == *usage:* ]] || fail "$(basename "$script") --halp: status $status: $(head -3 <<<"$out")"
  [ ! -s "$calls" ] || fail "$(basename "$script") --halp started: $(head -3 "$calls")"
  [[ $script == *emu_clips.sh ]] || [ -n "$("$script" --help)" ] || fail "$(basename "$script") --help: no usage"
done
help=$("$src/scripts/test.sh" --help)
for variable in FUZZ_SECONDS SANITIZER_TIME_SCALE CC CXX BUILD_TARGETS; do
  [[ $help == *"$variable"* ]] || fail "test.sh --help does not name $variable"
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

  # Every program of the build with a misspelt option: the usage and status 2, before it binds, opens or writes
  # anything (in a private network namespace, in case one starts after all).
  mkdir -p "$work/halp/root" "$work/halp/cwd"
  for program in "$bin"/*; do
    # The camera's command line is the camera's own: any word but "Uuid" and --help starts it.
    [ "$(basename "$program")" != camera ] || continue
    # A fuzzing target's command line is libFuzzer's: a word is a folder of inputs, and it fuzzes.
    [[ $(basename "$program") != *_fuzz ]] || continue
    out=$(cd "$work/halp/cwd" && CAMERA_ROOT=$work/halp/root timeout 20 unshare -n "$program" --halp 2>&1 </dev/null)
    status=$?
    [ "$status" -eq 2 ] || fail "$(basename "$program") --halp: status $status: $(head -2 <<<"$out")"
    # Google Benchmark's programs name the flag; --help gives their usage.
    [[ $out == *usage* || $out == *"unrecognized command-line flag: --halp"* ]] ||
      fail "$(basename "$program") --halp: no usage: $(head -2 <<<"$out")"
  done
  left=$(find "$work/halp" -mindepth 2)
  [ -z "$left" ] || fail "a program given --halp wrote: $left"

  # run-host.sh in a checkout of its own whose set-up, build and clip steps are done, and whose camera is a
  # stand-in that prints its root folder: what the script does around the programs, not the camera.
  co=$work/checkout
  mkdir -p "$co/build/bin"
  cp -r "$src/scripts" "$co/"
  printf '#!/bin/sh\nexit 0\n' | tee "$co/scripts/setup.sh" "$co/scripts/build.sh" >"$co/build/bin/emu-clip"
  printf '#!/bin/sh\necho "camera stand-in, root $CAMERA_ROOT"\n' >"$co/build/bin/camera"
  chmod +x "$co/scripts/setup.sh" "$co/scripts/build.sh" "$co/build/bin/emu-clip" "$co/build/bin/camera"
  for p in gimbal-sim media.cgi sdk-client; do ln -s "$bin/$p" "$co/build/bin/$p"; done
  host_run() { # folder command: runs the command in a private network namespace from folder
    (cd "$1" && timeout 60 unshare -n bash -c "ip link set lo up; $2" 2>&1)
  }

  # The board simulator's UDP port taken (another run's): stopped with its own line, no link, no camera.
  out=$(host_run "$co" 'build/bin/gimbal-sim --link $PWD/holder --sdk-port 37261 >holder.out 2>&1 </dev/null & holder=$!; until grep -q ready holder.out; do sleep 0.05; done; CAMERA_ROOT=$PWD/taken scripts/run-host.sh; kill $holder')
  [[ $out == *"board simulator did not start"*"UDP port 37261: Address already in use"* ]] ||
    fail "run-host.sh with the board's port taken: $out"
  [[ $out != *"camera stand-in"* ]] || fail "run-host.sh started the camera without a board"
  [ ! -L "$co/taken/dev/ttyS1" ] || fail "gimbal-sim left its link after a failed start"

  # A web server that cannot start is named in the banner; the camera runs. A relative CAMERA_ROOT from a
  # folder with a space is made absolute, and the banner's second-shell lines, run as written, reach this run.
  mkdir -p "$work/my dir" "$work/failing-lighttpd"
  printf '#!/bin/sh\necho "(network.c.1) can not bind to port: Address already in use" >&2\nexit 255\n' \
    >"$work/failing-lighttpd/lighttpd"
  chmod +x "$work/failing-lighttpd/lighttpd"
  out=$(host_run "$work/my dir" "PATH=$work/failing-lighttpd:\$PATH CAMERA_ROOT=myroot $co/scripts/run-host.sh")
  root="$work/my dir/myroot"
  [[ $out == *"media web API   NOT STARTED: "*"Address already in use"* ]] || fail "banner without the web server's failure: $out"
  [[ $out == *"camera stand-in, root $root"* ]] || fail "the camera did not get the absolute root: $out"
  [[ $out == *"udp and tcp 0.0.0.0:37260, camera-SDK on tcp 0.0.0.0:37256"* ]] || fail "banner addresses: $out"
  heading=$(sed -n 's/.*README.s "\(.*\)").*/\1/p' <<<"$(tr '\n' ' ' <<<"$out" | tr -s ' ')")
  grep -qx "#* $heading" "$src/README.md" || fail "the banner names a README heading that does not exist: $heading"
  second=$(sed -n '/^In a second shell/{n;p;n;p}' <<<"$out")
  pid=$(cat "$root/run-host.pid")
  [[ $second == *"nsenter -t $pid -n build/bin/sdk-client version" ]] || fail "second-shell command: $second"
  got=$(bash -c "$(sed -n 1p <<<"$second"); echo \"\$PWD|\$CAMERA_ROOT\"")
  [ "$got" = "$co|$root" ] || fail "the banner's export line sets $got"

  # Default files that an earlier start left empty or cut (a copy onto a full disk) are made anew from the
  # image; a file the camera changed, shorter than the image's, stays.
  image=$src/scripts/host-root/customer
  fixed=$work/fixed-root
  mkdir -p "$fixed/customer/store_data" "$fixed/dev"
  : >"$fixed/customer/video_config.ini"
  : >"$fixed/customer/store_data/camera_func_info"
  : >"$fixed/dev/mmcblk0p1"
  head -c 10 "$image/day_gc4663-2-aec.bin" >"$fixed/customer/day_gc4663-2-aec.bin"
  printf '[NET_CONFIG]\nIP = 10.0.0.9\n' >"$fixed/customer/network_config.ini"
  out=$(host_run "$co" "CAMERA_ROOT=$fixed scripts/run-host.sh")
  for f in video_config.ini store_data/camera_func_info day_gc4663-2-aec.bin; do
    cmp -s "$image/$f" "$fixed/customer/$f" || fail "run-host.sh left $f empty or cut: $(wc -c <"$fixed/customer/$f") bytes"
  done
  [ "$(cat "$fixed/dev/mmcblk0p1")" = vfat ] || fail "run-host.sh left the card's device node empty"
  grep -q 10.0.0.9 "$fixed/customer/network_config.ini" || fail "run-host.sh replaced a changed settings file"

  # A full root folder at the start (a small tmpfs): the start names the file it cannot write and why, ends
  # with status 1, and leaves nothing running (the lock is free, no helper on the root folder) and no file
  # cut: a fresh root folder; one whose earlier start left a settings file empty; one that an earlier start
  # prepared whole, whose first new file is the run's own. The earlier start's files are gone (its helpers
  # end after its camera, which ends at once here) before the disk is filled.
  full=$work/full-root
  mkdir -p "$full"
  while IFS='|' read -r how before file; do
    out=$(cd "$co" && timeout 120 unshare -mn bash -c "ip link set lo up; mount -t tmpfs -o size=1m tmpfs '$full' || exit
      export CAMERA_ROOT='$full'; $before
      dd if=/dev/zero of='$full/filler' bs=64k 2>/dev/null
      scripts/run-host.sh; echo \"status \$?\"
      flock -w 20 '$full/run-host.pid' true || echo 'lock still held'
      pgrep -af -- '$full/(dev/ttyS1|run-host/media)' | sed 's/^/left: /'
      find '$full' -name '*tmp' | sed 's/^/left: /'" 2>&1)
    [[ $out == *"cannot write $full/$file: No space left on device"*"status 1"* ]] ||
      fail "run-host.sh on a full root folder ($how): $out"
    [[ $out != *"lock still held"* && $out != *"left: "* ]] || fail "run-host.sh on a full root folder ($how) left: $out"
  done <<'EOF'
fresh||run-host.pid
a settings file left empty|scripts/run-host.sh >/dev/null; flock "$CAMERA_ROOT/run-host.pid" true; : >"$CAMERA_ROOT/customer/video_config.ini"|customer/video_config.ini
prepared whole|scripts/run-host.sh >/dev/null; flock "$CAMERA_ROOT/run-host.pid" true; : >"$CAMERA_ROOT/gimbal-sim.log"|run-host/gimbal-sim.pid
EOF

  # bench.sh removes its work folder however it ends: Ctrl-C (an INT to its group) or a TERM of its group
  # while a benchmark writes there.
  printf '#!/bin/sh\n: >"$MP4_BENCH_DIR/work-file"\necho "$MP4_BENCH_DIR" >"%s"\nexec sleep 60\n' \
    "$work/bench-dir" >"$co/build/bin/slow_bench"
  chmod +x "$co/build/bin/slow_bench"
  mkdir -p "$work/bench-work"
  for signal in INT TERM; do
    rm -f "$work/bench-dir"
    # The library's own options with their values get past the check.
    (cd "$co" && MP4_BENCH_DIR=$work/bench-work exec setsid scripts/bench.sh --benchmark_filter=x \
      --benchmark_list_tests --benchmark_min_time=0.5 --v=1 >/dev/null 2>&1) &
    group=$!
    pids+=("-$group")
    if wait_for 20 "work folder of bench.sh" test -s "$work/bench-dir"; then
      bench_dir=$(cat "$work/bench-dir")
      [[ $bench_dir == "$work/bench-work/"?* && -f $bench_dir/work-file ]] || fail "bench.sh work folder: $bench_dir"
      kill "-$signal" -- "-$group"
      wait_for 20 "removal of the work folder after a $signal" eval "! test -e '$bench_dir'"
    fi
  done
  rm "$co/build/bin/slow_bench"

  # The board simulator ends in order, its link removed, on every signal that would end it; one its parent
  # left ignored (a script's background: SIGINT, and SIGHUP from run-host.sh) stays ignored.
  for signal in HUP TERM INT QUIT USR1 USR2 ALRM PWR RTMIN; do
    rm -rf "$work/sig" && mkdir -p "$work/sig"
    python3 -c 'import os, signal, sys
for s in (signal.SIGINT, signal.SIGQUIT): signal.signal(s, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$bin/gimbal-sim" --link "$work/sig/ttyS1" </dev/null >"$work/sig/out" 2>&1 &
    sim=$!
    if wait_for 20 "ready line of gimbal-sim before a $signal" grep -qs ready "$work/sig/out"; then
      kill "-$signal" "$sim"
      wait "$sim"
      status=$?
      [ "$status" -eq 0 ] || fail "gimbal-sim on SIG$signal: status $status"
      [ ! -L "$work/sig/ttyS1" ] || fail "gimbal-sim left its link on SIG$signal"
    fi
  done
  # Its frame log is bounded: at --log-max bytes it becomes FILE.1 and a new FILE begins; the newest frames
  # are in FILE.
  rm -rf "$work/sig" && mkdir -p "$work/sig"
  for i in $(seq 300); do echo "send 0d plain $(printf %02x $((i % 256)))"; done >"$work/sig/in"
  "$bin/gimbal-sim" --link "$work/sig/ttyS1" --log "$work/sig/log" --log-max 4096 <"$work/sig/in" >"$work/sig/out" 2>&1 &
  sim=$!
  if wait_for 20 "the 300th frame in the frame log" grep -qs 'seq=300 ' "$work/sig/log"; then
    for f in log log.1; do
      size=$(stat -c %s "$work/sig/$f" 2>/dev/null || echo missing)
      [[ $size != missing && $size -le $((4096 + 200)) ]] || fail "gimbal-sim frame log $f at --log-max 4096: $size bytes"
    done
  fi
  kill "$sim" 2>/dev/null
  wait "$sim"

  # A root folder root cannot write (a read-only mount): named, and no chown offered to root.
  mkdir -p "$work/ro-root"
  out=$(cd "$co" && unshare -m sh -c 'mount -t tmpfs -o ro tmpfs "$1" && CAMERA_ROOT=$1 scripts/run-host.sh' sh \
    "$work/ro-root" 2>&1)
  [[ $out == *"ro-root is not writable even by root"* && $out != *chown* ]] ||
    fail "run-host.sh as root on a read-only root folder: $out"

  # A root folder a run as root left behind, met by a user: named with its cure, nothing started.
  chmod 755 "$work" "$co" "$co/scripts"
  mkdir -p "$work/root-owned/dev"
  out=$(cd "$co" && CAMERA_ROOT=$work/root-owned setpriv --reuid=65534 --regid=65534 --clear-groups \
    scripts/run-host.sh 2>&1)
  [[ $out == *"root-owned is not writable by you (owner: root"*"chown -R 65534:"* ]] ||
    fail "run-host.sh on a root-owned root folder: $out"
  # The same user in a user namespace of its own (unshare -rn, where root's files show as nobody): the owner
  # is named as the machine knows it, and the chown is for the user outside.
  out=$(cd "$co" && CAMERA_ROOT=$work/root-owned setpriv --reuid=65534 --regid=65534 --clear-groups \
    unshare -rn scripts/run-host.sh 2>&1)
  [[ $out == *"root-owned is not writable by you (owner: a user this user namespace does not map"*"chown -R 65534:"* ]] ||
    fail "run-host.sh in unshare -rn on a root-owned root folder: $out"

  # setup.sh with a package missing and no root (the root of a user namespace is none): the packages and
  # the command that installs them, nothing installed.
  mkdir -p "$work/setup/scripts"
  cp "$src/scripts/setup.sh" "$src/scripts/usage.sh" "$src/scripts/writable.sh" "$work/setup/scripts/"
  : >"$calls"
  out=$(unshare -U -r env PATH="$stubs:$PATH" "$work/setup/scripts/setup.sh" run 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "setup.sh without root: status $status"
  [[ $out == *"missing Debian packages: build-essential"*"apt-get install -y --no-install-recommends build-essential"* ]] ||
    fail "setup.sh without root: $out"
  ! grep -q apt-get "$calls" || fail "setup.sh without root ran: $(cat "$calls")"
fi
[ "$failures" -eq 0 ] && echo "scripts: all checks passed"
exit $((failures > 0))
