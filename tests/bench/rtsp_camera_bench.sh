#!/usr/bin/env bash
# rtsp_camera_bench.sh [BUILD_DIR]: CPU share and resident memory of the whole camera program in host mode
# (default settings, 1280x720 H.265 live stream) with 0, 1 and 8 ffmpeg clients reading its RTSP stream
# over TCP, each for RTSP_CAMERA_SECONDS (default 30; 600 shows whether memory grows over 10 minutes).
# Runs in a private network namespace (needs root or user namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
seconds=${RTSP_CAMERA_SECONDS:-30}
. tests/bench/private_net.sh "$0" "$@"

root=$(mktemp -d)
cp -r scripts/host-root/. "$root"/
mkdir -p "$root/emu"
echo "cache_dir=$PWD/build-cache/emu-cache" >"$root/emu/emu.conf"
CAMERA_ROOT=$root "$build/bin/camera" >"$root/camera.log" 2>&1 &
camera=$!
clients=()
cleanup() {
  [ ${#clients[@]} -gt 0 ] && kill "${clients[@]}" 2>/dev/null
  kill "$camera" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

url=rtsp://127.0.0.1:8554/main.264
for _ in $(seq 600); do grep -q "rtsp server listening on port" "$root/camera.log" && break; sleep 0.1; done
# The first probe waits until the emulation's clips are ready.
timeout 120 ffprobe -v error -rtsp_transport tcp "$url" >/dev/null

ticks() { awk '{print $14 + $15}' "/proc/$camera/stat"; }
hz=$(getconf CLK_TCK)
echo "camera program CPU share (one core = 100 %), ${seconds} s each:"
for n in 0 1 8; do
  while [ ${#clients[@]} -lt "$n" ]; do
    ffmpeg -v quiet -rtsp_transport tcp -i "$url" -c copy -f null - </dev/null &
    clients+=($!)
  done
  sleep 2 # clients connected and playing
  t0=$(ticks)
  sleep "$seconds"
  t1=$(ticks)
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$camera/status")
  awk -v n="$n" -v d=$((t1 - t0)) -v hz="$hz" -v s="$seconds" -v rss="$rss" \
    'BEGIN { printf "  %d client(s): %.1f %%, resident memory %d MB at the end\n", n, 100 * d / hz / s, rss / 1024 }'
done
