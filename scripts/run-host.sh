#!/usr/bin/env bash
# Builds the camera program and runs it in host mode: a root folder with default settings and a folder
# SD card (CAMERA_ROOT, default build/host-root), the platform emulated on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build

export CAMERA_ROOT=${CAMERA_ROOT:-$PWD/build/host-root}
mkdir -p "$CAMERA_ROOT"/{customer/store_data,mnt,dev,emu}
# Default settings files, as the system image brings them; files already there (changed by the camera) stay.
cp -rn scripts/host-root/. "$CAMERA_ROOT"/

echo "camera: root folder $CAMERA_ROOT"

# The media program behind lighttpd on loopback: port 82 where it is free and allowed, else a free one.
media_state=$(mktemp -d)
media_stop() { [ -f "$media_state/pid" ] && kill "$(cat "$media_state/pid")"; rm -rf "$media_state"; }
trap media_stop EXIT
if media_port=$(scripts/media-server.sh "$media_state" "$CAMERA_ROOT" build/bin/media.cgi 82); then
  echo "media: http://127.0.0.1:$media_port/cgi-bin/media.cgi/api/v1/getdirectories?media_type=0"
fi

build/bin/camera
