#!/usr/bin/env bash
# run_host_test.sh BIN_DIR PART: scripts/run-host.sh with the real camera, board simulator and web server, in a
# checkout of its own whose set-up steps are done, ended as a user or a container ends it; PART is one of
#   ends       a closed terminal, SIGKILL of its group or of the run command half-way through its start,
#              SIGTERM, Ctrl-C and Ctrl-\ on its terminal, kill %1 of a run in a terminal's background with
#              tostop, a root folder an ended run's program still holds: each run ends whole (the camera in
#              order where it can, then the board simulator), and the next one starts;
#   container  the run command as a pid namespace's first process, a stop signal at each moment of its start;
#   soak       scripts/soak.sh for a few seconds of its load, and one whose load fails;
#   pieces     a run started with closed standard streams, each piece of a run killed on its own, the camera
#              stopped or killed while it encodes a clip: the run ends whole, the camera in order;
#   second     a second start on a root folder in use: through a link to it, from a pid namespace of its
#              own, beside a camera started without the run command: refused at once, naming the holder,
#              and the holder's card socket untouched.
# Needs root for private network and pid namespaces.
set -uo pipefail
bin=$(realpath "$1")
part=${2:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d -t run_host_test-XXXXXX)
source "$(dirname "$0")/test_lib.sh"
case $part in
ends | container | soak | pieces | second) ;;
*)
  echo "usage: run_host_test.sh BIN_DIR ends|container|soak|pieces|second" >&2
  exit 2
  ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root for private network and pid namespaces"
  [ -z "${CAMERA_TEST_NO_SKIP:-}" ] || fail "not root (CAMERA_TEST_NO_SKIP)"
  exit $((failures > 0))
fi

# Ends what still holds the lock of the root folder ROOT (a run that a failed case left): every holder, as
# this shell sees it (a run in a pid namespace of its own wrote another pid).
end_holders() { # root
  local p
  flock -n "$1/run-host.pid" true 2>/dev/null && return
  for p in $(find /proc/[0-9]*/fd -lname "$1/run-host.pid" 2>/dev/null | cut -d/ -f3 | sort -u); do
    kill -KILL "$p" 2>/dev/null
  done
  wait_for 30 "end of a run that a case left on $1" flock -n "$1/run-host.pid" true
}

# A run of scripts/run-host.sh with the real camera, ended as a user ends it: its terminal closed (the run
# command the terminal's first process, as with ssh -t or script -c; or typed into an interactive shell),
# SIGKILL of its group, SIGTERM of its pid. The run ends whole (the root folder's lock, which every program
# of the run holds, is free), the board simulator's link goes with it, and the next start works.
# The checkout's set-up steps are done, but a moment of the start can be held for a case: the build (a long
# one, as a first build is) with SLOW_BUILD set, the camera's first moment (before it runs its main) until
# something opens the pipe "$HOLD_CAMERA.go" for writing; each writes the file its variable names once it is
# there. The camera's hold waits in an open, not in a loop of sleeps: a shell blocks every signal while it
# forks, which the run command would take for the camera's own block of its stop signals, and hand a stop
# on to the shell, which it ends.
rc=$work/real
rroot=$work/real-root
mkdir -p "$rc/build/bin" "$rroot/emu"
cp -r "$src/scripts" "$rc/"
printf '#!/bin/sh\nexit 0\n' >"$rc/scripts/setup.sh"
printf '#!/bin/sh\n[ -z "$SLOW_BUILD" ] || { : >"$SLOW_BUILD"; exec sleep 600; }\n' >"$rc/scripts/build.sh"
printf '#!/bin/sh\n[ -z "$HOLD_CAMERA" ] || { mkfifo "$HOLD_CAMERA.go"; : >"$HOLD_CAMERA"; read -r go <"$HOLD_CAMERA.go"; }\nexec "%s" "$@"\n' \
  "$bin/camera" >"$rc/build/bin/camera"
chmod +x "$rc/build/bin/camera"
for p in emu-clip gimbal-sim media.cgi sdk-client; do ln -s "$bin/$p" "$rc/build/bin/$p"; done
# The soak's load program, which fails at once with FAIL_LOAD set.
printf '#!/bin/sh\n[ -z "$FAIL_LOAD" ] || { echo "soak-load: no camera-SDK connection" >&2; exit 1; }\nexec "%s" "$@"\n' \
  "$bin/soak-load" >"$rc/build/bin/soak-load"
chmod +x "$rc/build/bin/soak-load"
# The clips of a fresh checkout come from the build's cache, as the soak's do, rather than encoded anew.
ln -s "$src/build-cache" "$rc/build-cache"
# The web server's start held (a lighttpd that never binds): with this folder first on PATH, HELD_SERVER
# is written when it is there.
mkdir -p "$work/held-server"
printf '#!/bin/sh\n: >"$HELD_SERVER"\nexec sleep 600\n' >"$work/held-server/lighttpd"
chmod +x "$work/held-server/lighttpd"
echo "cache_dir=$src/build-cache/emu-cache" >"$rroot/emu/emu.conf"
run_command="unshare -n sh -c 'ip link set lo up; exec scripts/run-host.sh'"
up=']rtsp server listening on port'
# A run ended whole: the root folder's lock, which every program of the run holds, is free, and neither
# the board simulator's link nor the run's own files are left.
run_ended() { # how
  wait_for 120 "end of every program of the run after $1" flock -n "$rroot/run-host.pid" true || return 1
  [ ! -L "$rroot/dev/ttyS1" ] || fail "$1 left the board simulator's link $(readlink "$rroot/dev/ttyS1")"
  [ ! -e "$rroot/run-host" ] || fail "$1 left the run's files: $(ls "$rroot/run-host")"
}
# Starts COMMAND (the run command as a user or a container runs it) from the checkout in a session of its
# own, MOMENT of its start held (build, server, camera; running holds none), its output in OUT; sets starter
# (the command's pid) and mark (written once the moment is there).
start_held() { # moment out command
  mark=$work/held-$1.mark
  # Emptied here, not by the start's own redirection, which may come after the first look: the last case's
  # output would be read as this start's.
  : >"$2"
  (cd "$rc" && exec env CAMERA_ROOT="$rroot" HELD_SERVER="$mark" SLOW_BUILD="$([ "$1" != build ] || echo "$mark")" \
    HOLD_CAMERA="$([ "$1" != camera ] || echo "$mark")" PATH="$([ "$1" != server ] || echo "$work/held-server:")$PATH" \
    setsid sh -c "exec $3" </dev/null >>"$2" 2>&1) &
  starter=$!
}
# The next start reaches the camera, and a TERM of the pid in run-host.pid (the camera's) stops it in order.
next_start() { # after
  local out=$work/next.out starter mark
  start_held running "$out" "$run_command"
  wait_for 120 "camera of the start after $1" eval "grep -qs '$up' '$out' || ! kill -0 $starter 2>/dev/null"
  if ! grep -qs "$up" "$out"; then
    fail "the start after $1: $(kill -0 "$starter" 2>/dev/null || echo ended; tail -n 8 "$out")"
    return
  fi
  pids+=("-$(cat "$rroot/run-host.pid")")
  [ ! -e "$rroot/run-host/left-by-a-killed-run" ] || fail "the start after $1 kept the files of the run before"
  kill -TERM "$(cat "$rroot/run-host.pid")"
  run_ended "a TERM of the run's pid (after $1)"
  grep -q 'exit normally' "$out" || fail "no ordered stop on a TERM of the run's pid: $(tail -3 "$out")"
}
# Each case from a root folder that no run holds and no dead run's files are in, whatever the last case left.
reset_run() {
  end_holders "$rroot"
  rm -rf "$rroot/dev/ttyS1" "$rroot/emu/uevent.sock" "$rroot/run-host" "$work"/held-*.mark*
}

# The ends of a run as a user meets them.
part_ends() {
  for how in first shell; do
    reset_run
    out=$(cd "$rc" && CAMERA_ROOT=$rroot timeout 200 python3 "$src/tests/scripts/on_terminal.py" \
      $([ "$how" = first ] || echo --shell) "$up" 120 "$run_command")
    [ -s "$rroot/run-host.pid" ] && pids+=("-$(cat "$rroot/run-host.pid")")
    [[ $out == *"$up"* ]] || fail "run-host.sh on a terminal ($how): $(tail -3 <<<"$out")"
    run_ended "a closed terminal ($how)" && next_start "a closed terminal ($how)"
  done
  reset_run
  start_held running "$work/kill.out" "$run_command"
  if wait_for 120 "camera of the run to SIGKILL" grep -qs "$up" "$work/kill.out"; then
    group=$(cat "$rroot/run-host.pid")
    kill -KILL -- "-$group"
    wait "$starter" 2>/dev/null
    # Nothing ends in order here: the dead run's link and socket are left for the next start to clear.
    wait_for 60 "end of the run after SIGKILL" flock -n "$rroot/run-host.pid" true
    [ -L "$rroot/dev/ttyS1" ] && [ -d "$rroot/run-host" ] || fail "no link or files left by SIGKILL: the case shows nothing"
    : >"$rroot/run-host/left-by-a-killed-run"
    next_start "SIGKILL of the group"
  fi

  # SIGKILL of the run command alone half-way through its start (the board simulator up and the web server
  # starting; the camera about to run its main): the helpers end all the same, in order (no link left), and
  # with them the run's files; the next start works.
  for moment in server camera; do
    reset_run
    start_held "$moment" "$work/kill.out" "$run_command"
    wait_for 60 "the run's $moment held" test -e "$mark" || continue
    kill -KILL "$(cat "$rroot/run-host.pid")"
    wait "$starter" 2>/dev/null
    if run_ended "SIGKILL of the run command at its $moment" && [ "$moment" = server ]; then
      next_start "SIGKILL of the run command at its $moment"
    fi
  done

  # Ctrl-C and Ctrl-\ on the run's terminal (the run its first process): the camera stops in order while the
  # board simulator, which ignores the keys, still serves it ("serial read failed" and "send error" would be
  # the camera losing its board), and the board simulator ends after it.
  for key in '\x03 Ctrl + C' '\x1c SIGQUIT'; do
    reset_run
    name=${key#* }
    out=$(cd "$rc" && CAMERA_ROOT=$rroot timeout 200 python3 "$src/tests/scripts/on_terminal.py" \
      --send "${key%% *}" "$up" 120 "$run_command")
    [ -s "$rroot/run-host.pid" ] && pids+=("-$(cat "$rroot/run-host.pid")")
    if [[ $out != *"catch $name, stopping"*"exit normally"* ]]; then
      fail "$name on the run's terminal: no ordered stop: $(tail -5 <<<"$out")"
    elif grep -a -m 3 'serial read failed\|send error' <<<"${out#*"catch $name, stopping"}"; then
      fail "$name on the run's terminal ended the board simulator before the camera (the lines above)"
    fi
    run_ended "$name on the run's terminal"
  done

  # A run in the background of an interactive shell whose terminal stops a background program that writes
  # (stty tostop): its lines go out, and kill %1 stops the camera in order.
  reset_run
  out=$(cd "$rc" && CAMERA_ROOT=$rroot timeout 200 python3 "$src/tests/scripts/on_terminal.py" --shell \
    --send 'kill %1\r' --until 'exit normally' "$up" 120 "stty tostop; $run_command &")
  [ -s "$rroot/run-host.pid" ] && pids+=("-$(cat "$rroot/run-host.pid")")
  [[ $out == *"$up"*"exit normally"* ]] || fail "a run in a terminal's background with tostop: $(tail -5 <<<"$out")"
  run_ended "kill %1 of a run in a terminal's background"
  # The camera alone there, on the root folder the runs above prepared (it runs without its board): it
  # ignores SIGTTOU itself.
  out=$(cd "$rc" && CAMERA_ROOT=$rroot timeout 200 python3 "$src/tests/scripts/on_terminal.py" --shell \
    --send 'kill %1\r' --until 'exit normally' "$up" 120 "stty tostop; unshare -n build/bin/camera &")
  [[ $out == *"$up"*"exit normally"* ]] || fail "the camera in a terminal's background with tostop: $(tail -5 <<<"$out")"
  run_ended "kill %1 of the camera in a terminal's background"

  # A root folder whose lock a program of an ended run still holds: the start refuses after 10 s and names
  # that program's pid, found by one look over the machine's descriptors.
  reset_run
  echo 4194304 >"$rroot/run-host.pid" # no process has it
  flock "$rroot/run-host.pid" sleep 600 &
  holder=$!
  disown "$holder" # ended by SIGKILL below, which is no news
  pids+=("$holder")
  if wait_for 20 "the stand-in's lock" eval "! flock -n '$rroot/run-host.pid' true"; then
    out=$(cd "$rc" && CAMERA_ROOT=$rroot unshare -n scripts/run-host.sh 2>&1)
    [[ $out == *"still held by what an ended run (pid 4194304) started, 10 s after: pids "*"$holder "* ]] ||
      fail "a start on a root folder an ended run's program holds: $out"
  fi
  end_holders "$rroot"
}

part_container() {
  # The run command as a container runs it without an init, the first process of its pid namespace: a stop
  # signal at any moment of the start is taken (the kernel drops one that such a process leaves at its
  # default action). During the set-up (a long build) or the helpers' start (the web server starting) the run
  # ends there; once the camera runs (held before its main, or up) it stops in order, and the run ends with
  # its status.
  container_command="unshare -fp --mount-proc -n bash -c 'ip link set lo up; exec scripts/run-host.sh'"
  local row
  for row in 'build TERM SIGTERM' 'server TERM SIGTERM' 'camera TERM SIGTERM' 'camera INT Ctrl + C' \
    'running TERM SIGTERM' 'running INT Ctrl + C' 'running HUP SIGHUP' 'running QUIT SIGQUIT' 'running USR1 SIGUSR1' \
    'running RTMIN+3 SIGRTMIN+3'; do
    read -r moment signal name <<<"$row"
    reset_run
    out=$work/container.out
    start_held "$moment" "$out" "$container_command"
    case $moment in
    running) wait_for 120 "camera of the run in a container" grep -qs "$up" "$out" ;;
    *) wait_for 60 "the container run's $moment held" test -e "$mark" ;;
    esac || continue
    first=$(pgrep -P "$starter")
    pids+=("$first")
    if [ "$moment$signal" = runningTERM ]; then
      # The banner's second-shell line, run as written from outside, enters this run's network namespace
      # and reaches its camera; a second start from outside names the run by the pid it has here.
      second=$(sed -n '/^In a second shell/{n;n;p}' "$out")
      entered=$(cd "$rc" && bash -c "${second/build\/bin\/sdk-client version/readlink /proc/self/ns/net}" 2>&1)
      [ "$entered" = "$(readlink "/proc/$first/ns/net")" ] || fail "the banner's second-shell line in a container ($second) entered $entered"
      (cd "$rc" && bash -c "$second") >/dev/null 2>&1 || fail "the banner's second-shell line in a container did not reach the camera: $second"
      other=$(cd "$rc" && CAMERA_ROOT=$rroot unshare -n scripts/run-host.sh 2>&1)
      [[ $other == *"in use by scripts/run-host.sh (pid $first)"*"kill -TERM $first:"* ]] ||
        fail "a second start on the root folder of a container's run: $other"
    fi
    kill "-$signal" "$first"
    # Bounded: a hold that is gone would leave the pipe without a reader.
    [ "$moment" != camera ] || timeout 60 sh -c ': >"$1"' _ "$mark.go"
    wait_for 120 "end of the container's first process after SIG$signal at its $moment" \
      eval "! kill -0 $starter 2>/dev/null" || continue
    wait "$starter"
    status=$?
    case $moment in
    build | server)
      [ "$status" -eq 1 ] || fail "SIG$signal to a container's run at its $moment: status $status: $(tail -3 "$out")"
      ! grep -q 'camera start' "$out" || fail "SIG$signal to a container's run at its $moment started the camera"
      ;;
    *)
      grep -q "catch $name, stopping" "$out" && grep -q 'exit normally' "$out" && [ "$status" -eq 0 ] ||
        fail "SIG$signal to a container's run at its $moment: no ordered stop (status $status): $(tail -5 "$out")"
      ;;
    esac
    run_ended "SIG$signal to a container's first process at its $moment"
  done
}

part_soak() {
  # The soak as the README runs it, for a few seconds of its load: it finds the camera, reports and ends what
  # it started; one whose load fails ends with status 1, naming it, and ends what it started too.
  for how in whole failing; do
    sd=$work/soak-$how
    out=$(cd "$rc" && SOAK_DIR=$sd WARMUP=1 FAIL_LOAD="$([ "$how" = whole ] || echo 1)" timeout 600 scripts/soak.sh 5 2>&1)
    status=$?
    if [ "$how" = whole ]; then
      [ "$status" -eq 0 ] && [[ $out == *"soak: 5 s, 8 RTSP clients"*"camera start -> first RTSP frame"* ]] ||
        fail "a short soak: status $status: $(tail -8 <<<"$out")"
    else
      [ "$status" -eq 1 ] && [[ $out == *"soak: FAILED, missing from the load: the camera-SDK video client"* ]] ||
        fail "a soak whose load fails: status $status: $(tail -8 <<<"$out")"
    fi
    flock -n "$sd/root/run-host.pid" true && [ ! -L "$sd/root/dev/ttyS1" ] && [ ! -e "$sd/root/run-host" ] &&
      grep -q 'exit normally' "$sd/camera.log" || fail "the soak ($how) did not end its run in order: $(tail -3 "$sd/camera.log")"
    end_holders "$sd/root"
  done
}

# The camera of a run whose output goes nowhere is up once its RTSP port listens, in the run's network
# namespace.
rtsp_listens() { # pid of a process of the run
  nsenter -t "$1" -n ss -Hltn 'sport = :8554' 2>/dev/null | grep -q 8554
}
# Whether process PID has ended: gone, or a zombie that its parent has not reaped (the camera reaps only the
# programs it starts itself).
ended() { # pid
  [[ $(ps -o stat= -p "$1" 2>/dev/null) != [^Z]* ]]
}
# Starts the run, waits for its camera and sets run (the run's pid, the camera's).
start_running() { # out how
  start_held running "$1" "$run_command"
  wait_for 120 "camera of the run ($2)" grep -qs "$up" "$1" || return 1
  run=$(cat "$rroot/run-host.pid")
  pids+=("-$run")
}

part_pieces() {
  # Closed standard streams, as a service manager or a daemon script starts a program: the run starts, and
  # a TERM of its pid ends it whole.
  local closed fd redirect piece victim
  for closed in '1 2' '0 1 2' '2'; do
    reset_run
    redirect=
    for fd in $closed; do redirect+=" $fd>&-"; done
    # Every step of the start takes the place of the one before: the starter's pid is the run's.
    start_held running "$work/closed.out" "unshare -n sh -c 'ip link set lo up; exec scripts/run-host.sh$redirect'"
    run=$starter
    pids+=("-$run")
    wait_for 120 "RTSP port of the run with$redirect" rtsp_listens "$run" || continue
    kill -TERM "$run"
    run_ended "a TERM of the run started with$redirect"
  done

  # Each piece of a run killed on its own. The helpers' watcher: its guard stops the camera in order, then
  # the helpers. Any other piece: the camera runs on, and a TERM ends the run whole.
  for piece in watcher guard gimbal-sim media-server lighttpd; do
    reset_run
    start_running "$work/piece.out" "$piece to be killed" || continue
    sim=$(cat "$rroot/run-host/gimbal-sim.pid")
    watcher=$(ps -o ppid= -p "$sim" | tr -d ' ')
    case $piece in
    watcher) victim=$watcher ;;
    guard) victim=$(pgrep -P "$run" -x bash | grep -vx "$watcher") ;;
    gimbal-sim) victim=$sim ;;
    media-server) victim=$(cat "$rroot/run-host/media-server.pid") ;;
    lighttpd) victim=$(cat "$rroot/run-host/media/pid") ;;
    esac
    [[ $victim =~ ^[0-9]+$ ]] || {
      fail "no single $piece to kill: '$victim'"
      continue
    }
    kill -KILL "$victim"
    wait_for 20 "end of the $piece after SIGKILL" ended "$victim" || continue
    if [ "$piece" = watcher ]; then
      run_ended "SIGKILL of the watcher alone" || continue
      grep -q "watcher ended on its own" "$work/piece.out" && grep -q 'exit normally' "$work/piece.out" ||
        fail "SIGKILL of the watcher: no ordered stop of the camera: $(tail -5 "$work/piece.out")"
      next_start "SIGKILL of the watcher alone"
    else
      kill -0 "$run" 2>/dev/null || fail "SIGKILL of the $piece alone ended the camera: $(tail -5 "$work/piece.out")"
      kill -TERM "$run"
      # The link a killed board simulator leaves is the next start's to clear (part ends shows it).
      [ "$piece" != gimbal-sim ] || rm -f "$rroot/dev/ttyS1"
      run_ended "a TERM of the run after SIGKILL of the $piece alone"
      grep -q 'exit normally' "$work/piece.out" || fail "no ordered stop after SIGKILL of the $piece: $(tail -3 "$work/piece.out")"
    fi
  done

  # The camera stopped (TERM) or killed while it encodes a clip its cache lacks: its clip encoder ends with
  # it, before its ordered stop ends.
  local signal camera encoder croot
  for signal in TERM KILL; do
    croot=$work/encode-$signal
    mkdir -p "$croot/emu"
    cp -r "$src/scripts/host-root/." "$croot/"
    echo "cache_dir=$croot/empty-cache" >"$croot/emu/emu.conf"
    (cd "$rc" && CAMERA_ROOT=$croot exec unshare -n build/bin/camera) >"$work/encode.out" 2>&1 &
    camera=$!
    pids+=("$camera")
    wait_for 60 "a clip encode of the camera" grep -qs 'encoding the clip' "$work/encode.out" || continue
    wait_for 20 "the clip encoder's process" pgrep -P "$camera" -x emu-clip >/dev/null || continue
    encoder=$(pgrep -P "$camera" -x emu-clip | head -n 1)
    kill "-$signal" "$camera"
    wait "$camera"
    if [ "$signal" = TERM ]; then
      grep -q 'exit normally' "$work/encode.out" || fail "no ordered stop during a clip encode: $(tail -3 "$work/encode.out")"
      ended "$encoder" || fail "the camera's ordered stop left its clip encoder $encoder running"
    else
      wait_for 10 "end of the clip encoder after SIGKILL of the camera" ended "$encoder"
    fi
    kill -KILL "$encoder" 2>/dev/null
  done
}

part_second() {
  # A second start on a root folder in use, as another user of the machine may try it: refused at once
  # (within the bound, not after the 10 s wait for an ended run's programs), the holder named, and nothing
  # of the holder touched (its card's hot-plug socket stays the same file).
  local row how root command named started other socket
  ln -sfn "$rroot" "$work/link-root"
  for row in "link|$work/link-root|unshare -n" "pidns|$rroot|unshare -fp --mount-proc -n" "camera|$rroot|unshare -n"; do
    IFS='|' read -r how root command <<<"$row"
    reset_run
    if [ "$how" = camera ]; then
      (cd "$rc" && CAMERA_ROOT=$rroot exec unshare -n build/bin/camera) >"$work/bare.out" 2>&1 &
      run=$!
      pids+=("$run")
      wait_for 120 "the camera started without the run command" grep -qs "$up" "$work/bare.out" || continue
      named="a camera program (pid $run) runs on the root folder $root without scripts/run-host.sh"
    else
      start_running "$work/first.out" "first run, for a second start $how" || continue
      named="the root folder $root is in use by scripts/run-host.sh (pid $run"
      # Inside a pid namespace of its own the first run is not seen: the pid it knows itself by.
      [ "$how" != pidns ] || named+=" of another pid namespace"
    fi
    wait_for 60 "the card's hot-plug socket" test -S "$rroot/emu/uevent.sock" || continue
    socket=$(stat -c %i "$rroot/emu/uevent.sock")
    started=$SECONDS
    other=$(cd "$rc" && CAMERA_ROOT=$root timeout 60 $command scripts/run-host.sh 2>&1)
    [[ $other == *"$named"* ]] || fail "a second start ($how): $other"
    ((SECONDS - started < 8)) || fail "a second start ($how) took $((SECONDS - started)) s to refuse"
    [ "$(stat -c %i "$rroot/emu/uevent.sock" 2>/dev/null)" = "$socket" ] ||
      fail "a second start ($how) touched the first one's card socket"
    kill -TERM "$run"
    if [ "$how" = camera ]; then
      wait "$run"
      grep -q 'exit normally' "$work/bare.out" || fail "the camera beside a second start: $(tail -3 "$work/bare.out")"
    else
      run_ended "a TERM of the run after a second start ($how)"
    fi
  done
}

"part_$part"
[ "$failures" -eq 0 ] && echo "run-host ($part): all checks passed"
exit $((failures > 0))
