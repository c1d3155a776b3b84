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
exec build/bin/camera
