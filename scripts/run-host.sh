#!/usr/bin/env bash
# run-host.sh: builds the camera program and runs it in host mode: a root folder with default settings and a
# folder SD card (CAMERA_ROOT, default build/host-root), the platform emulated on this machine. Takes no
# arguments. The helpers it starts (board simulator, web server) run in its process group and stop when it
# ends: Ctrl-C stops the camera, then the board simulator (lighttpd ends on it at once). Every service of the
# camera listens on all interfaces of the machine: to keep it to this machine, run it in a private network
# namespace (see the README).
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] || {
  echo "usage: scripts/run-host.sh (no arguments; --help for more)" >&2
  exit 2
}
# One host run per root folder, refused before anything is built or touched: a second one would take the
# first one's serial link and unmount its card. The lock is held for the whole run, by the programs the run
# starts too, and dropped by the system however they end.
lock_root=${CAMERA_ROOT:-$PWD/build/host-root}
mkdir -p "$lock_root"
exec 9<>"$lock_root/run-host.pid"
if ! flock -n 9; then
  holder=$(cat "$lock_root/run-host.pid")
  echo "run-host.sh: the root folder $lock_root is in use by scripts/run-host.sh (pid ${holder:-unknown}) and the programs it started; stop that one first (Ctrl-C in its shell)" >&2
  exit 1
fi
echo $$ >"$lock_root/run-host.pid"
# Only what the host run uses: its Debian packages (no npm, no test peers) and its programs (no tests), built
# with the folder's own compilers whatever CC or CXX the shell holds.
scripts/setup.sh run
env -u CC -u CXX BUILD_TARGETS="camera media_cgi gimbal-sim sdk-client emu-clip" scripts/build.sh build

export CAMERA_ROOT=${CAMERA_ROOT:-$PWD/build/host-root}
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
# Started in the background, the board simulator ignores the terminal's Ctrl-C: the camera, in the foreground,
# ends first (it talks to the board until then), then this script stops the board simulator and the web server.
gimbal_pid= media_pid=
media_state=$(mktemp -d)
cleanup() {
  local p
  for p in $gimbal_pid $media_pid; do kill "$p" 2>/dev/null || true; done
  for p in $gimbal_pid $media_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$media_state"
}
trap cleanup EXIT
trap 'exit 1' TERM HUP

# The gimbal board simulator on a pseudo-terminal behind $CAMERA_ROOT/dev/ttyS1, started before the camera;
# its frame log $CAMERA_ROOT/gimbal-sim.log holds this run only.
rm -f "$CAMERA_ROOT/dev/ttyS1"
: >"$CAMERA_ROOT/gimbal-sim.log"
build/bin/gimbal-sim --link "$CAMERA_ROOT/dev/ttyS1" --sdk-port 37261 --log "$CAMERA_ROOT/gimbal-sim.log" </dev/null &
gimbal_pid=$!
for _ in $(seq 50); do [ -L "$CAMERA_ROOT/dev/ttyS1" ] && break; sleep 0.1; done

# The media program behind lighttpd on loopback: port 82 where it is free and allowed, else a free one.
scripts/media-server.sh --foreground "$media_state" "$CAMERA_ROOT" build/bin/media.cgi 82 \
  </dev/null >/dev/null 2>"$media_state/media-server.err" &
media_pid=$!
for _ in $(seq 200); do [ -s "$media_state/port" ] || ! kill -0 "$media_pid" 2>/dev/null && break; sleep 0.05; done
if [ -s "$media_state/port" ]; then
  media="http://127.0.0.1:$(cat "$media_state/port")/cgi-bin/media.cgi/api/v1/getdirectories?media_type=0"
else
  media="not started: $(cat "$media_state/media-server.err" 2>/dev/null || echo "no answer from scripts/media-server.sh")"
fi

rtsp=rtsp://127.0.0.1:8554/main.264
cat <<EOF
Host mode, root folder $CAMERA_ROOT (settings in customer/, SD card in emu/sdcard/):
  camera          build/bin/camera, its log follows below
  emulation       test clips from ${cache_dir:-$CAMERA_ROOT/var/emu-cache}; a clip for other settings
                  is encoded once by build/bin/emu-clip first ("encoding the clip" in the log)
  gimbal board    simulator on $CAMERA_ROOT/dev/ttyS1, frame log $CAMERA_ROOT/gimbal-sim.log
  SDK             small protocol on udp and tcp 127.0.0.1:37260, UART SDK tunnel on udp 37261,
                  camera-SDK on tcp 127.0.0.1:37256 (try build/bin/sdk-client --help)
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
To keep it to this machine, run it in a private network namespace (the README's "Keeping it local").
In a second shell, from $PWD, for the README's examples:
  export CAMERA_ROOT=$CAMERA_ROOT
Stop with Ctrl-C: the camera ends, then the board simulator; the web server ends at once.

EOF
build/bin/camera
