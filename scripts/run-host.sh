#!/usr/bin/env bash
# run-host.sh: builds the camera program and runs it in host mode: a root folder with default settings and a
# folder SD card (CAMERA_ROOT, default build/host-root), the platform emulated on this machine. Takes no
# arguments; a relative CAMERA_ROOT names a folder under the working folder it is started from. The helpers
# it starts (board simulator, web server) run in its process group and stop when it ends; the board simulator
# must be up before the camera starts (else the run stops with its own line), a web server that did not start
# is named in the banner. The camera takes this script's place (its pid), so that Ctrl-C, a closed terminal
# (SIGHUP) and SIGTERM reach it at once and it stops in order; the board simulator and the web server are
# stopped after it, however it ended (lighttpd ends on Ctrl-C at once). What a run killed outright left (the
# board simulator's link, the card's hot-plug socket) is cleared by the next start.
# Every service of the camera listens on all interfaces of the machine: to keep it to this machine, run it in
# a private network namespace (the README's "Keeping the camera to this machine"). The banner prints the
# command that reaches this run's camera from a second shell; CAMERA_ROOT/run-host.pid holds this script's pid,
# which is the camera's once it runs.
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
# One host run per root folder, refused before anything is built or touched: a second one would take the
# first one's serial link and unmount its card. The lock is held for the whole run, by the programs the run
# starts too, and dropped by the system however they end. A run whose camera has ended holds it only while
# its board simulator and web server end after it: that one is waited for.
mkdir -p "$CAMERA_ROOT"
exec 9<>"$CAMERA_ROOT/run-host.pid"
if ! flock -n 9; then
  holder=$(cat "$CAMERA_ROOT/run-host.pid")
  if [ -n "$holder" ] && [ -e "/proc/$holder" ]; then
    echo "run-host.sh: the root folder $CAMERA_ROOT is in use by scripts/run-host.sh (pid $holder) and the programs it started; stop that one first (Ctrl-C in its shell, or kill -TERM $holder: its camera stops in order, then its helpers)" >&2
    exit 1
  elif ! flock -w 10 9; then
    # The programs that hold the lock, by their open files.
    held=$(
      exec 9>&-
      for fd in /proc/[0-9]*/fd/*; do
        [[ $fd == /proc/$$/* || $(readlink "$fd" 2>/dev/null) != "$CAMERA_ROOT/run-host.pid" ]] || echo "${fd#/proc/}"
      done | cut -d/ -f1 | sort -un | tr '\n' ' '
    )
    echo "run-host.sh: the root folder $CAMERA_ROOT is still held by what an ended run (pid ${holder:-unknown}) started, 10 s after: pids ${held:-unknown}(ps -p PID names them); end them (kill PID) and start again" >&2
    exit 1
  fi
fi
echo $$ >"$CAMERA_ROOT/run-host.pid"
# What a run that did not end in order left (a closed terminal, SIGKILL): the board simulator's link to a
# terminal that is gone and the card's hot-plug socket. No run holds them now: they go before the check, which
# would otherwise name them, and the board simulator and the camera make them anew.
[ ! -L "$CAMERA_ROOT/dev/ttyS1" ] || rm -f "$CAMERA_ROOT/dev/ttyS1" 2>/dev/null || true
[ ! -S "$CAMERA_ROOT/emu/uevent.sock" ] || rm -f "$CAMERA_ROOT/emu/uevent.sock" 2>/dev/null || true
check_writable "$CAMERA_ROOT"
# Only what the host run uses: its Debian packages (no npm, no test peers) and its programs (no tests), built
# with the folder's own compilers whatever CC or CXX the shell holds.
scripts/setup.sh run
env -u CC -u CXX BUILD_TARGETS="camera media_cgi gimbal-sim sdk-client emu-clip" scripts/build.sh build

mkdir -p "$CAMERA_ROOT"/{customer/store_data,mnt,dev,emu}
# Default settings files, as the system image brings them; files already there (changed by the camera) stay.
cp -rn scripts/host-root/. "$CAMERA_ROOT"/
# A folder SD card with a FAT file system (see platform/host/storage_host.h), unless one is there already.
mkdir -p "$CAMERA_ROOT"/{emu/sdcard,proc}
[ -e "$CAMERA_ROOT/dev/mmcblk0p1" ] || echo vfat >"$CAMERA_ROOT/dev/mmcblk0p1"
[ -e "$CAMERA_ROOT/proc/partitions" ] ||
  printf 'major minor  #blocks  name\n\n 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n' >"$CAMERA_ROOT/proc/partitions"

# The emulation's clips for the default settings, encoded before the camera starts (a line each), so that
# no player waits for them; settings changed later get theirs encoded by the camera and cached alike.
cache_dir=$(sed -n 's/^cache_dir=//p' "$CAMERA_ROOT/emu/emu.conf" 2>/dev/null | tail -n 1 || true)
build/bin/emu-clip --prepare scripts/host-clips.txt "${cache_dir:-$CAMERA_ROOT/var/emu-cache}"

# The helpers are children in this script's process group, so that a TERM or KILL of the group ends them too.
# Started in the background, the board simulator ignores the terminal's Ctrl-C and hang-up: the camera, in
# the foreground, ends first (it talks to the board until then), then the board simulator and the web server
# are stopped.
gimbal_pid= media_pid=
state=$(mktemp -d)
stop_helpers() {
  local p _
  for p in $gimbal_pid $media_pid; do kill "$p" 2>/dev/null || true; done
  # Waited for by pid: the camera, which takes this script's pid, is their parent in the end.
  for p in $gimbal_pid $media_pid; do
    for _ in $(seq 200); do [ -e "/proc/$p" ] || break; sleep 0.05; done
  done
  # A web server that its script did not stop (that script killed on its own) goes by its pid file.
  if [ -s "$state/media/pid" ] && p=$(cat "$state/media/pid") && kill "$p" 2>/dev/null; then
    for _ in $(seq 200); do [ -e "/proc/$p" ] || break; sleep 0.05; done
  fi
  rm -rf "$state"
}
trap stop_helpers EXIT
# Every signal that would end the script ends it through the trap above, so that no helper outlives it.
ending_signals=(HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU XFSZ PWR IO)
trap 'exit 1' "${ending_signals[@]}"

# The gimbal board simulator on a pseudo-terminal behind $CAMERA_ROOT/dev/ttyS1, started before the camera;
# its frame log $CAMERA_ROOT/gimbal-sim.log holds this run only.
rm -f "$CAMERA_ROOT/dev/ttyS1" "$CAMERA_ROOT/gimbal-sim.log.1"
: >"$CAMERA_ROOT/gimbal-sim.log"
# Up once it printed its ready line; one that ended first (its UDP port taken by another run, say) stops the
# run with its own words, before a camera would start without a board.
(
  trap '' HUP
  exec build/bin/gimbal-sim --link "$CAMERA_ROOT/dev/ttyS1" --sdk-port 37261 --log "$CAMERA_ROOT/gimbal-sim.log"
) </dev/null >"$state/gimbal-sim.out" 2>&1 &
gimbal_pid=$!
for _ in $(seq 200); do
  grep -q '^gimbal-sim: ready' "$state/gimbal-sim.out" || ! kill -0 "$gimbal_pid" 2>/dev/null && break
  sleep 0.05
done
if ! grep -q '^gimbal-sim: ready' "$state/gimbal-sim.out" || ! kill -0 "$gimbal_pid" 2>/dev/null; then
  echo "run-host.sh: the board simulator did not start, so the camera is not started: $(grep -v '^gimbal-sim: ready' "$state/gimbal-sim.out" || echo "no ready line from build/bin/gimbal-sim within 10 s")" >&2
  exit 1
fi

# The media program behind lighttpd on loopback: port 82 where it is free and allowed, else a free one.
# The camera does not use it: one that did not start is named in the banner, and the camera runs.
mkdir "$state/media"
scripts/media-server.sh --foreground "$state/media" "$CAMERA_ROOT" build/bin/media.cgi 82 \
  </dev/null >/dev/null 2>"$state/media-server.err" &
media_pid=$!
for _ in $(seq 200); do [ -s "$state/media/port" ] || ! kill -0 "$media_pid" 2>/dev/null && break; sleep 0.05; done
if [ -s "$state/media/port" ] && kill -0 "$media_pid" 2>/dev/null; then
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
# unshare -r for a user without root. A user without root outside one shares the machine's network.
second=
if [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" != 004294967295 ]; then
  second="nsenter -t $$ -U -n --preserve-credentials "
elif [ "$(id -u)" -eq 0 ]; then
  second="nsenter -t $$ -n "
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
# traps only after the child ended. A watcher, which holds the read end of a pipe that only the camera
# holds open, stops the helpers once the camera has ended, however it ended.
exec 7> >(
  trap '' HUP INT QUIT TERM
  while read -r _; do :; done
  stop_helpers
)
trap - EXIT "${ending_signals[@]}"
exec build/bin/camera
