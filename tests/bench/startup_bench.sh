#!/usr/bin/env bash
# startup_bench.sh [BUILD_DIR]: the camera program started as scripts/run-host.sh starts it (default
# settings, 1280x720 H.265 live stream, a folder SD card, the board simulator on its serial link started
# first), in a private network namespace:
#   - time from the program's start to the first RTSP frame a GStreamer client receives;
#   - its resident memory (VmRSS, and the peak VmHWM) at rest STARTUP_REST_SECONDS (default 30) later.
# Twice: with the clip cache warm (the shared build-cache/emu-cache) and cold (an empty cache folder, so
# the clips are encoded first). Needs root or user namespaces. Prints a TABLE line for scripts/bench.sh:
# the warm start against its floor, the same client against the running program.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
rest=${STARTUP_REST_SECONDS:-30}
. tests/bench/private_net.sh "$0" "$@"

url=rtsp://127.0.0.1:8554/main.264
# A client that ends with the first whole video frame it receives (an ffprobe reads a second of frames
# first to learn the frame rate, which would be its own time, not the program's). It may report an error
# while it tears the session down after the frame: the frame counts.
first_frame() {
  local out
  out=$(timeout 20 gst-launch-1.0 -v rtspsrc location="$url" protocols=tcp ! rtph265depay ! \
    video/x-h265,alignment=au ! fakesink silent=false num-buffers=1 2>&1 || true)
  [[ $out == *"last-message = chain"* ]]
}
now_ms() { date +%s%3N; }
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# The programs and folders of the start under way, ended and removed however the script ends (a failed start,
# a TERM or Ctrl-C): a run left behind would hold the ports and the card of the next one.
camera= sim= root= cold=
stop() { # ends the start's camera (and a clip encoder it started), then its board simulator, and removes its root folder
  local p
  [ -z "$camera" ] || pkill -P "$camera" 2>/dev/null || true
  for p in $camera $sim; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  camera= sim=
  rm -rf "$root"
}
trap 'stop; rm -rf "$cold"' EXIT

# One start with the given cache folder: "warm"/"cold" figures on one line.
run() {
  local name=$1 cache=$2
  root=$(mktemp -d)
  cp -r scripts/host-root/. "$root"/
  mkdir -p "$root"/{emu/sdcard,dev,proc,mnt}
  echo "cache_dir=$cache" >"$root/emu/emu.conf"
  echo vfat >"$root/dev/mmcblk0p1"
  printf 'major minor  #blocks  name\n\n 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n' >"$root/proc/partitions"
  local t0 t1
  # The board simulator first, on the camera's serial link, as the run command starts it.
  "$build/bin/gimbal-sim" --link "$root/dev/ttyS1" --sdk-port 37261 --log "$root/gimbal-sim.log" </dev/null \
    >"$root/gimbal-sim.out" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -L "$root/dev/ttyS1" ] && break; sleep 0.05; done
  [ -L "$root/dev/ttyS1" ] || { echo "  $name: the board simulator did not start"; cat "$root/gimbal-sim.out"; return 1; }
  t0=$(now_ms)
  CAMERA_ROOT=$root "$build/bin/camera" >"$root/camera.log" 2>&1 &
  camera=$!
  # The RTSP port opens about 1 s after the start; a client that comes sooner is refused, so retry.
  until first_frame; do
    kill -0 "$camera" 2>/dev/null || { echo "  $name: the camera program ended"; cat "$root/camera.log"; return 1; }
    [ $(($(now_ms) - t0)) -lt 300000 ] || { echo "  $name: no frame in 300 s"; return 1; }
    sleep 0.02
  done
  t1=$(now_ms)
  # The client's own share: the same client against the running program.
  first_frame || true
  t2=$(now_ms)
  first_frame || true
  t3=$(now_ms)
  sleep "$rest"
  printf '  %s clip cache: first RTSP frame %d ms after the start (the client alone, against the running program: %d ms);' \
    "$name" $((t1 - t0)) $((t3 - t2))
  printf ' at rest after %d s RSS %d MB, peak %d MB\n' "$rest" $(($(kib "$camera" VmRSS) / 1024)) \
    $(($(kib "$camera" VmHWM) / 1024))
  grep -E "encoding the clip|encoded in" "$root/camera.log" | sed 's/^/    log: /' | head -5 || true
  [ "$name" = warm ] && table_line=$(printf 'TABLE\tcamera start to first RTSP frame, warm clip cache\tthe same client against the running program %d ms\t%d ms\t%s' \
    $((t3 - t2)) $((t1 - t0)) "$(awk -v a=$((t1 - t0)) -v b=$((t3 - t2)) 'BEGIN { printf "%.2f", b ? a / b : 0 }')")
  stop
}

table_line=
echo "camera program start to first RTSP frame, and memory at rest:"
mkdir -p build-cache/emu-cache
run warm "$PWD/build-cache/emu-cache" # a first run fills the shared cache, so the figure below is warm
run warm "$PWD/build-cache/emu-cache"
cold=$(mktemp -d)
run cold "$cold"
echo "$table_line"
