#!/usr/bin/env bash
# Builds the camera program and runs it in host mode: a root folder with default settings and a folder
# SD card (CAMERA_ROOT, default build/host-root), the platform emulated on this machine. The helpers it
# starts (board simulator, web server) stop when the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."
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
# Only what the host run uses: its Debian packages (no npm, no test peers) and its programs (no tests).
scripts/setup.sh run
BUILD_TARGETS="camera media_cgi gimbal-sim sdk-client emu-clip" scripts/build.sh build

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

pids=()
media_state=$(mktemp -d)
cleanup() {
  [ -f "$media_state/pid" ] && pids+=("$(cat "$media_state/pid")")
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  rm -rf "$media_state"
}
trap cleanup EXIT

# The gimbal board simulator on a pseudo-terminal behind $CAMERA_ROOT/dev/ttyS1, started before the camera;
# its frame log goes to $CAMERA_ROOT/gimbal-sim.log.
rm -f "$CAMERA_ROOT/dev/ttyS1"
build/bin/gimbal-sim --link "$CAMERA_ROOT/dev/ttyS1" --sdk-port 37261 --log "$CAMERA_ROOT/gimbal-sim.log" </dev/null &
pids+=($!)
for _ in $(seq 50); do [ -L "$CAMERA_ROOT/dev/ttyS1" ] && break; sleep 0.1; done

# The media program behind lighttpd on loopback: port 82 where it is free and allowed, else a free one.
media="not started (lighttpd did not start on loopback)"
if media_port=$(scripts/media-server.sh "$media_state" "$CAMERA_ROOT" build/bin/media.cgi 82); then
  media="http://127.0.0.1:$media_port/cgi-bin/media.cgi/api/v1/getdirectories?media_type=0"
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
In a second shell, from $PWD, for the README's examples:
  export CAMERA_ROOT=$CAMERA_ROOT
Stop with Ctrl-C: the camera ends, then the board simulator and the web server.

EOF
build/bin/camera
