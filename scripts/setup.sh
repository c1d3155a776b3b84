#!/usr/bin/env bash
# Installs what building, running and testing the camera software needs, from Debian's packages
# (and pinned npm packages for test peers). Safe to run again: only missing packages are installed.
set -euo pipefail

# Every Debian package the project needs, in one place.
PACKAGES=(
  # build and unit tests
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-14 libclang-rt-14-dev clang-format
  # host video emulation and recording (FFmpeg with x264/x265), test peers
  libavcodec-dev libavformat-dev libavutil-dev ffmpeg mediainfo libimage-exiftool-perl exif
  # a second RTSP player for the end-to-end checks
  mpv
  # MP4 library checks
  atomicparsley
  # RTSP on GStreamer
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # photos, media program, web server
  libexif-dev libcjson-dev lighttpd curl
  # signed firmware images of the USB video device (Ed25519)
  libssl-dev
  # ONVIF: gSOAP's code generator and runtime; onvif-tools as the test peer
  gsoap libgsoap-dev onvif-tools
  # network namespaces, serial and socket test helpers
  iproute2 util-linux socat procps psmisc xxd
  # benchmarks: the sync intervals of a recording
  strace
  # OSD fonts made at build time (unifont glyphs, Terminus for the renderer's built-in font, FreeType to
  # read it), OCR of drawn text in the checks
  unifont xfonts-terminus libfreetype-dev tesseract-ocr tesseract-ocr-eng
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test peers from npm, installed under .cache/npm of the checkout. Node.js and npm come from Debian unless
# the machine has them already.
if ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
# tests/package.json names the peers (mp4box: a second MP4 parser for the codec strings of the H.265 files the
# MP4 library writes; node-mavlink: an independent MAVLink 2 peer, autopilot and ground station of the camera
# component; onvif and node-onvif: two ONVIF clients, discovery, profiles and the stream address);
# tests/package-lock.json pins their whole tree with check sums, and npm ci installs exactly that.
# A copy of the lock file, written only after a good install, tells whether the installed tree is current:
# then npm is not run at all, so the script also passes without network.
root=$(cd "$(dirname "$0")/.." && pwd)
npm_dir="$root/.cache/npm"
if ! cmp -s "$root/tests/package-lock.json" "$npm_dir/installed-lock.json"; then
  echo "setup: installing the test peers of tests/package-lock.json from npm"
  mkdir -p "$npm_dir"
  cp "$root/tests/package.json" "$root/tests/package-lock.json" "$npm_dir/"
  npm ci --prefix "$npm_dir" --no-audit --no-fund
  cp "$root/tests/package-lock.json" "$npm_dir/installed-lock.json"
fi
