#!/usr/bin/env bash
# setup.sh run|test: installs what the host run needs (run: Debian packages only, no network beyond the
# Debian archive), or what building and running every test and benchmark needs (test: all of it, and the
# pinned npm packages of the test peers). Safe to run again: only missing packages are installed. Installing
# needs root or sudo; without either it names the missing packages and the command that installs them, and
# ends with status 1.
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
mode=${1:-test}
case $# in 0 | 1) ;; *) mode=; esac
case $mode in run | test) ;; *)
  echo "usage: scripts/setup.sh run|test (--help for more)" >&2
  exit 2
  ;;
esac

# What the host run builds and runs: the camera, media.cgi behind lighttpd, the board simulator, the SDK
# client and the clip encoder; the test frameworks too, as configuring the build folder looks for them.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libexif-dev libcjson-dev lighttpd libssl-dev gsoap libgsoap-dev
  unifont xfonts-terminus libfreetype-dev iproute2
)
# Everything else the tests, the sanitizer builds and the benchmarks need.
TEST_PACKAGES=(
  # sanitizer and fuzzing builds
  git clang clang-14 libclang-rt-14-dev clang-format lld
  # recording checks, test peers
  ffmpeg mediainfo libimage-exiftool-perl exif
  # a second RTSP player for the end-to-end checks
  mpv
  # MP4 library checks
  atomicparsley
  # RTSP players and checks on GStreamer
  gstreamer1.0-tools gstreamer1.0-plugins-bad
  # web checks
  curl
  # onvif-tools as the ONVIF test peer
  onvif-tools
  # network namespaces, serial and socket test helpers
  util-linux socat procps psmisc xxd
  # benchmarks: the sync intervals of a recording
  strace
  # OCR of drawn text in the checks
  tesseract-ocr tesseract-ocr-eng
)
PACKAGES=("${RUN_PACKAGES[@]}")
[ "$mode" = run ] || PACKAGES+=("${TEST_PACKAGES[@]}")

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/writable.sh"
check_writable "$root/.cache"
# Two runs on one checkout (a test run beside the host run) must not install into the same places at the
# same time: the second waits for the first, then finds what it installed.
mkdir -p "$root/.cache"
exec 9>"$root/.cache/setup.lock"
flock 9

# One query for all of them (a later start is quick); a package dpkg does not know is missing too.
installed=" $( (dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true) |
  awk '$NF == "installed" {print $1}' | tr '\n' ' ') "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
# Root of the machine (not the root of unshare -r's user namespace, whose apt-get would fail), else sudo
# where it is installed, else nothing: the packages and the command are named for whoever is root.
install_packages() { # package...
  local sudo=
  if [ "$(awk '{ print $1 $2 $3 }' /proc/self/uid_map)" != 004294967295 ] || [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null || [ "$(id -u)" -eq 0 ]; then
      echo "setup: missing Debian packages: $*" >&2
      echo "setup: install them as root (su -, or sudo where installed), then run this again:" >&2
      echo "  apt-get update && apt-get install -y --no-install-recommends $*" >&2
      exit 1
    fi
    sudo=sudo
  fi
  echo "setup: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "$@"
}
((${#missing[@]} == 0)) || install_packages "${missing[@]}"
[ "$mode" = run ] && exit 0

# Test peers from npm, installed under .cache/npm of the checkout. Node.js and npm come from Debian unless
# the machine has them already.
command -v npm >/dev/null || install_packages nodejs npm
# tests/package.json names the peers (mp4box: a second MP4 parser for the codec strings of the H.265 files the
# MP4 library writes; node-mavlink: an independent MAVLink 2 peer, autopilot and ground station of the camera
# component; onvif and node-onvif: two ONVIF clients, discovery, profiles and the stream address);
# tests/package-lock.json pins their whole tree with check sums, and npm ci installs exactly that.
# A copy of the lock file, written only after a good install, tells whether the installed tree is current:
# then npm is not run at all, so the script also passes without network.
npm_dir="$root/.cache/npm"
if ! cmp -s "$root/tests/package-lock.json" "$npm_dir/installed-lock.json"; then
  echo "setup: installing the test peers of tests/package-lock.json from npm"
  mkdir -p "$npm_dir"
  cp "$root/tests/package.json" "$root/tests/package-lock.json" "$npm_dir/"
  npm ci --prefix "$npm_dir" --no-audit --no-fund
  cp "$root/tests/package-lock.json" "$npm_dir/installed-lock.json"
fi
