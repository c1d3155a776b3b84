#!/usr/bin/env bash
# run-host.sh: builds the camera program and runs it in host mode: a root folder with default settings and a
# folder SD card (CAMERA_ROOT, default build/host-root), the platform emulated on this machine. Takes no
# arguments; a relative CAMERA_ROOT names a folder under the working folder it is started from. The helpers
# it starts (board simulator, web server) run in its process group and stop when it ends, however it ends;
# the board simulator must be up before the camera starts (else the run stops with its own line), a web
# server that did not start is named in the banner. The camera takes this script's place (its pid), so that
# Ctrl-C, a closed terminal (SIGHUP) and SIGTERM reach it at once and it stops in order; as a pid namespace's
# first process (a container without an init) the script runs the camera as a child instead and hands every
# stop signal on. The board simulator and the web server are stopped after the camera, however it ended
# (lighttpd ends on Ctrl-C at once). A stop signal during the start ends the run there. The run's own files
# are in CAMERA_ROOT/run-host; what a run killed outright left (those, the board simulator's link, the card's
# hot-plug socket) is cleared by the next start. A start that cannot write a file of the root folder (a full
# disk) names it, stops what it started and ends with status 1; closed standard streams become /dev/null.
# Every service of the camera listens on all interfaces of the machine: to keep it to this machine, run it in
# a private network namespace (the README's "Keeping the camera to this machine"). The banner prints the
# command that reaches this run's camera from a second shell; CAMERA_ROOT/run-host.pid holds this script's pid,
# which is the camera's once it runs (in a container: its pid there, 1).
# A standard stream closed at the start (a service manager's or a daemon script's >&- 2>&-) would be the
# number the next pipe or file gets: the helpers' watcher would hold its own pipe's write end, and never see
# the run end. /dev/null takes each such place first, and the place of one open the wrong way (bash reads
# this script through a closed standard error's number, say).
# Standard error first, looked at as it is (a closed one's complaint goes nowhere), then the others with it.
for fd in 2 0 1; do
  mode=
  if [ "$fd" = 2 ]; then
    while read -r -u 3 key value; do [ "$key" != flags: ] || mode=$((8#$value & 3)); done 3<"/proc/$$/fdinfo/$fd"
  else
    while read -r -u 3 key value; do [ "$key" != flags: ] || mode=$((8#$value & 3)); done 2>/dev/null 3<"/proc/$$/fdinfo/$fd"
  fi
  case $fd:$mode in 0:0 | 0:2 | [12]:1 | [12]:2) ;; *) eval "exec $fd<>/dev/null" ;; esac
done
ending_signals=(HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU XFSZ PWR IO STKFLT
  $(seq "$(kill -l RTMIN)" "$(kill -l RTMAX)"))
# Every signal that would end the run ends it through the EXIT trap below, which stops what it started; taken
# first of all: as a pid namespace's first process the script is sent nothing it leaves at its default action,
# so a stop asked for during the start would be lost.
trap 'exit 1' "${ending_signals[@]}"
# A run in a terminal's background (stty tostop) would be stopped at its next line, even in its stop; the
# programs it starts inherit this.
trap '' TTOU
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
[ $# -eq 0 ] || {
  echo "usage: scripts/run-host.sh (no arguments; --help for more)" >&2
  exit 2
}
# Made absolute before the checkout becomes the working folder: the card's link and the second shell's
# commands need a root that means the same from everywhere.
[ -z "${CAMERA_ROOT:-}" ] || CAMERA_ROOT=$(realpath -ms -- "$CAMERA_ROOT")
cd "$(dirname "$0")/.."
export CAMERA_ROOT=${CAMERA_ROOT:-$PWD/build/host-root}
source scripts/writable.sh
# The root folder and its lock file are opened first: one that is not the user's to write is named with its cure
# before anything is touched.
if [ -e "$CAMERA_ROOT" ] && { [ ! -w "$CAMERA_ROOT" ] ||
  { [ -e "$CAMERA_ROOT/run-host.pid" ] && [ ! -w "$CAMERA_ROOT/run-host.pid" ]; }; }; then
  check_writable "$CAMERA_ROOT"
fi

# How the run ends, whenever it ends: the set-up step under way is stopped, and the helpers' watcher and its
# guard, once they exist, stop the helpers and are waited for (a namespace's first process that ended first
# would take them down with SIGKILL, their links left behind). The root folder's own lock goes first: the
# guard of a watcher that was killed waits for it before it stops the helpers.
step_pid= watcher_pid= guard_pid=
end_run() {
  # A second signal (a closed terminal sends a run's group SIGHUP twice) must not cut this short.
  trap '' "${ending_signals[@]}"
  if [ -n "$step_pid" ]; then
    kill "$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
  fi
  exec 8<&-
  if [ -n "$watcher_pid" ]; then
    exec 7>&-
    wait "$watcher_pid" 2>/dev/null || true
  fi
  [ -z "$guard_pid" ] || wait "$guard_pid" 2>/dev/null || true
}
trap end_run EXIT
# A step of the set-up runs as a child that a stop signal ends at once: bash runs a trap only once its
# foreground child has ended, which for a first build takes minutes. A failed step ends the run (set -e).
step() { # command...
  "$@" 8<&- &
  step_pid=$!
  wait "$step_pid"
  step_pid=
}

# The pids that hold FILE open, as this shell sees them, but this shell: one look at every descriptor of the
# machine by a few programs, however many descriptors there are. The file is known by what it is, not by its
# name: a root folder named through a link, or from another mount namespace, is the same folder.
lock_holders() { # file
  # find fails on the processes that end while it looks, and on descriptors that are no files.
  { find -L /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -samefile "$1" -printf '%h\n' 2>/dev/null || true; } |
    self=$$ awk -F/ '$3 != ENVIRON["self"] { print $3 }' | sort -un | tr '\n' ' '
}
# How a line names the holder of FILE that wrote PID into it, as its own pid namespace knows it: by its pid
# here, or, when no process here has FILE open and knows itself by PID (a run in a pid namespace of its own
# seen from outside, or one outside seen from a container), as that pid of another pid namespace.
holder_named() { # file pid
  local p
  for p in $(
    exec 8<&- 9>&-
    lock_holders "$1"
  ); do
    if [ -n "$2" ] && [ "$(own_pid "$p" 2>/dev/null)" = "$2" ]; then
      echo "pid $p"
      return
    fi
  done
  echo "pid ${2:-unknown} of another pid namespace, not seen from here"
}
# The command a line advises for the holder that holder_named named.
kill_advice() { # named
  local pid=${1#pid }
  pid=${pid%% *}
  if [[ $1 == *namespace* ]]; then echo "kill -TERM $pid inside its pid namespace"; else echo "kill -TERM $pid"; fi
}
# The pid of process PID (as this shell sees it) in its own pid namespace: the one it knows itself by.
own_pid() { # PID
  local key value
  while read -r key value; do
    [ "$key" != NSpid: ] || echo "${value##*[[:space:]]}"
  done <"/proc/$1/status"
}

# Writes standard input into FILE whole or not at all: under a temporary name beside it, forced to the disk,
# then renamed over it. A write that fails (a full disk, a read-only one) is named with its reason, and the
# status is 1.
write_whole() { # file
  local tmp=$1.run-host-tmp error
  if ! error=$({ cat >"$tmp" && sync -- "$tmp" && mv -f -- "$tmp" "$1"; } 2>&1); then
    rm -f -- "$tmp" 2>/dev/null
    error=${error##*$'\n'}
    echo "run-host.sh: cannot write $1: ${error##*: }; the run is stopped" >&2
    return 1
  fi
}

# One host run per root folder, refused before anything is built or touched: a second one would take the
# first one's serial link and unmount its card. Two locks, which the system drops however their holders end:
# the root folder itself, held by the run command and its camera alone, so that a live run is known whoever
# looks (through a link to the folder, from another pid namespace); and run-host.pid, held by every program
# of the run, so that a run whose camera has ended holds it only while its board simulator and web server
# end after it: that one is waited for.
mkdir -p "$CAMERA_ROOT"
exec 8<"$CAMERA_ROOT"
if ! flock -n 8; then
  # Named by the pid it wrote: its own, which for a container's first process is 1.
  running=$(holder_named "$CAMERA_ROOT" "$(cat "$CAMERA_ROOT/run-host.pid" 2>/dev/null)")
  echo "run-host.sh: the root folder $CAMERA_ROOT is in use by scripts/run-host.sh ($running) and the programs it started; stop that one first (Ctrl-C in its shell, or $(kill_advice "$running"): its camera stops in order, then its helpers)" >&2
  exit 1
fi
exec 9<>"$CAMERA_ROOT/run-host.pid"
if ! flock -n 9 && ! flock -w 10 9; then
  held=$(
    exec 8<&- 9>&-
    lock_holders "$CAMERA_ROOT/run-host.pid"
  )
  echo "run-host.sh: the root folder $CAMERA_ROOT is still held by what an ended run (pid $(cat "$CAMERA_ROOT/run-host.pid" 2>/dev/null || echo unknown)) started, 10 s after: pids ${held:-unknown}(ps -p PID names them); end them (kill PID) and start again" >&2
  exit 1
fi
# A camera started on this root folder without the run command (the README allows that) holds its own lock:
# a run beside it would take its board's link and its card's hot-plug socket, so it is named and nothing is
# touched. The look takes a shared lock for a moment, which that camera's own check does not mind.
camera_lock=$CAMERA_ROOT/var/run/camera.pid
if [ -f "$camera_lock" ] && ! flock -n -s "$camera_lock" true 2>/dev/null; then
  camera=$(holder_named "$camera_lock" "$(head -n 1 "$camera_lock" 2>/dev/null)")
  echo "run-host.sh: a camera program ($camera) runs on the root folder $CAMERA_ROOT without scripts/run-host.sh; stop it first ($(kill_advice "$camera"): it stops in order)" >&2
  exit 1
fi
if ! error=$({ echo $$ >"$CAMERA_ROOT/run-host.pid"; } 2>&1); then
  echo "run-host.sh: cannot write $CAMERA_ROOT/run-host.pid: ${error##*: }; the run is stopped" >&2
  exit 1
fi
# The run's own files (the helpers' output and pids, the web server's configuration and log), under the root
# folder so that the folder holds all of a run.
state=$CAMERA_ROOT/run-host
# What a run that did not end in order left (a closed terminal, SIGKILL): the board simulator's link to a
# terminal that is gone, the card's hot-plug socket and the run's own files. No run holds them now: they go
# before the check, which would otherwise name them, and the run makes them anew.
[ ! -L "$CAMERA_ROOT/dev/ttyS1" ] || rm -f "$CAMERA_ROOT/dev/ttyS1" 2>/dev/null || true
[ ! -S "$CAMERA_ROOT/emu/uevent.sock" ] || rm -f "$CAMERA_ROOT/emu/uevent.sock" 2>/dev/null || true
rm -rf "$state" 2>/dev/null || true
check_writable "$CAMERA_ROOT"
# Only what the host run uses: its Debian packages (no npm, no test peers) and its programs (no tests), built
# with the folder's own compilers whatever CC or CXX the shell holds.
step scripts/setup.sh run
step env -u CC -u CXX BUILD_TARGETS="camera media_cgi gimbal-sim sdk-client emu-clip" scripts/build.sh build

# Default settings files, as the system image brings them (scripts/host-root), and a folder SD card with a FAT
# file system (scripts/host-card: its device node names the file system, see platform/host/storage_host.h;
# the partition list): a missing file is made, and so is one that an earlier start left empty or cut (the
# first bytes of the default, as a copy onto a full disk leaves it), which would stay so for good. A file the
# camera changed or a user put there stays.
mkdir -p "$CAMERA_ROOT"/{mnt,emu/sdcard}
for image in scripts/host-root scripts/host-card; do
  while IFS= read -r -d '' file; do
    target=$CAMERA_ROOT/${file#"$image"/}
    if [ -d "$file" ]; then
      mkdir -p "$target"
      continue
    fi
    size=$(stat -c %s "$target" 2>/dev/null) &&
      { [ "$size" -ge "$(stat -c %s "$file")" ] || ! cmp -s -n "$size" "$file" "$target"; } && continue
    write_whole "$target" <"$file" || exit 1
  done < <(find "$image" -mindepth 1 -print0)
done

# The emulation's clips for the default settings, encoded before the camera starts (a line each), so that
# no player waits for them; settings changed later get theirs encoded by the camera and cached alike.
cache_dir=$(sed -n 's/^cache_dir=//p' "$CAMERA_ROOT/emu/emu.conf" 2>/dev/null | tail -n 1 || true)
step build/bin/emu-clip --prepare scripts/host-clips.txt "${cache_dir:-$CAMERA_ROOT/var/emu-cache}"

# The helpers (the board simulator, the web server) are started and stopped by a watcher, a child that exists
# before them: it starts each when this script asks (a line on the pipe of descriptor 7) and stops them once
# every holder of that pipe's write end has ended (this script, then the camera), however it ended: SIGKILL of
# the start half-way too. It ignores the signals that end a run, so that it stops the helpers after the
# camera; the helpers get those signals back. They are children in this script's process group, so that a TERM
# or KILL of the group ends them too, and the board simulator ignores the terminal's Ctrl-C, Ctrl-\ and
# hang-up: the camera, in the foreground, ends first (it talks to the board until then).
# A guard watches the watcher in turn, on a pipe whose write end the watcher alone holds: a watcher that ended
# before its work was done (killed on its own, or a file it could not write) has the guard stop the run in
# order, the camera first (a TERM to this script's pid, the camera's once it runs), then, once the root
# folder's own lock is free, the helpers.

# Stops the helpers PID... and the web server that its script did not stop (that script killed on its own: by
# its pid file), then removes the run's files.
stop_helpers() { # pid...
  local p _
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  done
  if [ -s "$state/media/pid" ] && p=$(cat "$state/media/pid") && kill "$p" 2>/dev/null; then
    for _ in $(seq 200); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$state"
}
watch_helpers() {
  trap '' "${ending_signals[@]}"
  exec 8<&-
  local helper pids=() word=ended
  while read -r helper; do
    case $helper in
    gimbal-sim)
      (
        trap - "${ending_signals[@]}"
        trap '' HUP INT QUIT
        exec build/bin/gimbal-sim --link "$CAMERA_ROOT/dev/ttyS1" --sdk-port 37261 --log "$CAMERA_ROOT/gimbal-sim.log"
      ) </dev/null >"$state/gimbal-sim.out" 2>&1 5>&- &
      ;;
    media-server)
      # As a background command has them: SIGINT and SIGQUIT ignored (lighttpd takes Ctrl-C itself).
      (
        trap - "${ending_signals[@]}"
        trap '' INT QUIT
        exec scripts/media-server.sh --foreground "$state/media" "$CAMERA_ROOT" build/bin/media.cgi 82
      ) </dev/null >/dev/null 2>"$state/media-server.err" 5>&- &
      ;;
    *) continue ;;
    esac
    pids+=("$!")
    write_whole "$state/$helper.pid" <<<"$!" || {
      word=failed
      break
    }
  done
  stop_helpers "${pids[@]}"
  # A guard killed on its own has left no reader: nothing to tell then.
  (
    trap '' PIPE
    echo "$word" >&5
  ) 2>/dev/null || true
}
guard_watcher() {
  trap '' "${ending_signals[@]}"
  exec 8<&-
  local word=
  read -r word || true
  [ "$word" != ended ] || return 0
  [ "$word" = failed ] || echo "run-host.sh: the helpers' watcher ended on its own; the run is stopped: the camera, then its helpers" >&2
  kill -TERM $$ 2>/dev/null || true
  flock -s "$CAMERA_ROOT" true
  # shellcheck disable=SC2046 # a pid a file
  stop_helpers $(cat "$state"/*.pid 2>/dev/null)
}
mkdir -p "$state/media"
exec 5> >(guard_watcher)
guard_pid=$!
exec 7> >(watch_helpers)
watcher_pid=$!
exec 5>&-
# A line to the watcher. One that is gone left no reader: the line fails (its guard stops the run).
tell_watcher() { # line
  (
    trap '' PIPE
    echo "$1" >&7
  ) 2>/dev/null
}
# Up once the helper's pid is known and ready says so: status 0 and its pid in helper_pid, else status 1
# once the helper ended. It runs in this shell, not in a command substitution, so that a stop signal (from
# the guard of a watcher that is gone) ends the wait at once.
helper_up() { # name ready-command...
  local name=$1 _
  shift
  for _ in $(seq 200); do
    helper_pid=$(cat "$state/$name.pid" 2>/dev/null) || helper_pid=
    if [ -n "$helper_pid" ] && { "$@" || ! kill -0 "$helper_pid" 2>/dev/null; }; then break; fi
    sleep 0.05
  done
  [ -n "$helper_pid" ] && "$@" && kill -0 "$helper_pid" 2>/dev/null
}

# The gimbal board simulator on a pseudo-terminal behind $CAMERA_ROOT/dev/ttyS1, started before the camera;
# its frame log $CAMERA_ROOT/gimbal-sim.log holds this run only.
rm -f "$CAMERA_ROOT/dev/ttyS1" "$CAMERA_ROOT/gimbal-sim.log.1"
: >"$CAMERA_ROOT/gimbal-sim.log"
# Up once it printed its ready line; one that ended first (its UDP port taken by another run, say) stops the
# run with its own words, before a camera would start without a board.
tell_watcher gimbal-sim
if ! helper_up gimbal-sim grep -q '^gimbal-sim: ready' "$state/gimbal-sim.out"; then
  why=$(grep -v '^gimbal-sim: ready' "$state/gimbal-sim.out" 2>/dev/null) || why="no ready line from build/bin/gimbal-sim within 10 s"
  # Its output could not be written where the root folder's file system is full.
  [ "$(stat -f -c %a "$CAMERA_ROOT")" != 0 ] || why+=" (no space left on the root folder's file system for its output $state/gimbal-sim.out)"
  echo "run-host.sh: the board simulator did not start, so the camera is not started: $why" >&2
  exit 1
fi
gimbal_pid=$helper_pid

# The media program behind lighttpd on loopback: port 82 where it is free and allowed, else a free one.
# The camera does not use it: one that did not start is named in the banner, and the camera runs.
tell_watcher media-server
if helper_up media-server test -s "$state/media/port"; then
  media="http://127.0.0.1:$(cat "$state/media/port")/cgi-bin/media.cgi/api/v1/getdirectories?media_type=0"
else
  media="NOT STARTED: $(cat "$state/media-server.err" 2>/dev/null || true)"
  [ "$media" != "NOT STARTED: " ] || media+="no port from scripts/media-server.sh within 10 s"
fi
# The board simulator once more, now that everything else is up.
kill -0 "$gimbal_pid" 2>/dev/null || {
  echo "run-host.sh: the board simulator ended before the camera started: $(cat "$state/gimbal-sim.out")" >&2
  exit 1
}

# The command that reaches this run's camera from a second shell: into the network namespace of this script,
# which the camera shares (a private one of unshare -n, or the machine's), through the user namespace of
# unshare -r for a user without root. A user without root outside one shares the machine's network. In a pid
# namespace of its own (a container) this script's pid means nothing outside: the command finds the run by
# its network namespace, whose first process lsns names as the second shell sees it.
target=$$
if [ "$(stat -L -c %i /proc/self/ns/pid)" != 4026531836 ]; then
  target="\"\$(lsns -n -o PID $(stat -L -c %i /proc/self/ns/net) | head -n 1)\""
fi
second=
if [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" != 004294967295 ]; then
  second="nsenter -t $target -U -n --preserve-credentials "
elif [ "$(id -u)" -eq 0 ]; then
  second="nsenter -t $target -n "
fi

rtsp=rtsp://127.0.0.1:8554/main.264
cat <<EOF
Host mode, root folder $CAMERA_ROOT (settings in customer/, SD card in emu/sdcard/):
  camera          build/bin/camera, its log follows below
  emulation       test clips from ${cache_dir:-$CAMERA_ROOT/var/emu-cache}; a clip for other settings
                  is encoded once by build/bin/emu-clip first ("encoding the clip" in the log)
  gimbal board    simulator on $CAMERA_ROOT/dev/ttyS1, frame log $CAMERA_ROOT/gimbal-sim.log
  SDK             small protocol on udp and tcp 0.0.0.0:37260, camera-SDK on tcp 0.0.0.0:37256, the
                  board's UART SDK tunnel on udp 127.0.0.1:37261 (try build/bin/sdk-client --help)
  RTSP            $rtsp (the next free port when 8554 is taken: see "rtsp server listening on port")
  ONVIF           http://127.0.0.1:8089/onvif/device_service, WS-Discovery on udp 3702 (both announce
                  eth0's address)
  media web API   $media
Watch the stream (H.265) with any of:
  ffplay -rtsp_transport tcp $rtsp
  mpv --rtsp-transport=tcp $rtsp
  gst-launch-1.0 rtspsrc location=$rtsp ! rtph265depay ! h265parse ! libde265dec ! videoconvert ! autovideosink
ONVIF and WS-Discovery use the interface eth0 (see the README for a test host without one).
The camera listens on ALL interfaces of this machine (0.0.0.0: RTSP 8554, ONVIF 8089, WS-Discovery 3702,
SDK 37256 and 37260), without a password: anyone on its network can change settings or format the card.
To keep it to this machine, run it in a private network namespace (the README's "Keeping the camera to
this machine").
In a second shell, for the README's examples (build/bin/sdk-client version, say):
  cd $(printf %q "$PWD") && export CAMERA_ROOT=$(printf %q "$CAMERA_ROOT")
  ${second}build/bin/sdk-client version
Stop with Ctrl-C: the camera ends, then the board simulator; the web server ends at once.

EOF
# The camera takes this script's place, so that every signal meant for the run (the terminal's Ctrl-C, Ctrl-\
# and hang-up, which the kernel sends to a session's first process alone; kill -TERM of the pid in
# run-host.pid) reaches it at once and it stops in order: a shell waiting for a foreground child would run its
# traps only after the child ended. The camera holds the watcher's pipe from here on.
if [ $$ -ne 1 ]; then
  trap - EXIT "${ending_signals[@]}"
  exec build/bin/camera
fi
# As a pid namespace's first process (a container without an init) the script stays and runs the camera as a
# child: the kernel drops every signal such a process leaves at its default action, which the camera does
# until it blocks its stop signals a moment after its start. Each stop signal is handed on once the camera
# takes it (blocked, for its sigwait); before that its default action would end the camera out of order, or
# drop it (SIGINT and SIGQUIT, which a background command ignores). The script reaps what ends in the
# namespace, ends with the camera's status and, through its EXIT trap, after the helpers.
hand_on() { # signal (name or number)
  local bit blocked task key value
  bit=$1
  [[ $bit == [0-9]* ]] || bit=$(kill -l "$1")
  bit=$((1 << (bit - 1)))
  while kill -0 "$camera" 2>/dev/null; do
    # Blocked by every thread once the camera blocks it, but shown unblocked for the one that waits for it
    # in sigwait.
    blocked=0
    for task in /proc/"$camera"/task/*/status; do
      while read -r key value; do
        [ "$key" != SigBlk: ] || blocked=$((blocked | 0x$value))
      done 2>/dev/null <"$task" || true
      ((blocked & bit)) && break
    done
    if ((blocked & bit)); then
      kill "-$1" "$camera" 2>/dev/null || true
      return 0
    fi
    sleep 0.01
  done
}
# One that comes while the camera is being started is handed on right after. SIGXFSZ, which the camera
# ignores, is ignored.
trap '' XFSZ
stop_signals=()
for signal in "${ending_signals[@]}"; do [ "$signal" = XFSZ ] || stop_signals+=("$signal"); done
pending=()
for signal in "${stop_signals[@]}"; do trap "pending+=($signal)" "$signal"; done
build/bin/camera &
camera=$!
for signal in "${stop_signals[@]}"; do trap "hand_on $signal" "$signal"; done
for signal in "${pending[@]}"; do hand_on "$signal"; done
while :; do
  status=0
  wait "$camera" || status=$?
  # A signal taken by a trap ends the wait early, the camera still running.
  kill -0 "$camera" 2>/dev/null || break
done
exit "$status"
