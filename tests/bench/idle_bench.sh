#!/usr/bin/env bash
# idle_bench.sh [BUILD_DIR]: the camera program at rest, started as scripts/run-host.sh starts it (board
# simulator first, default settings, live stream encoded but no client), in a private network namespace:
# its wakes per second (context switches of all its threads) and CPU share over IDLE_SECONDS (default 20),
# beside idle_floor, a program that only sleeps the 2 ms housekeeping period, counted in the same seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
secs=${IDLE_SECONDS:-20}
. tests/bench/private_net.sh "$0" "$@"

# Context switches, and CPU time in ns, of all threads of process $1.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f\n", n}'; }
# "thread-id name switches" of each thread of process $1.
per_thread() {
  for t in /proc/"$1"/task/*; do
    awk -v id="${t##*/}" '/^Name:/ {name = $2} /ctxt_switches/ {n += $2} END {print id, name, n}' "$t/status"
  done 2>/dev/null
}
# Prints "wakes/s cpu%" of process $1, then of process $2, over the same $secs seconds; with IDLE_THREADS=1
# the busiest threads of $1 go to stderr.
measure() {
  local s0 t0 f0 g0 s1 t1 f1 g1 before
  before=$(per_thread "$1")
  s0=$(switches "$1") t0=$(cpu_ns "$1") f0=$(switches "$2") g0=$(cpu_ns "$2")
  sleep "$secs"
  s1=$(switches "$1") t1=$(cpu_ns "$1") f1=$(switches "$2") g1=$(cpu_ns "$2")
  if [ "${IDLE_THREADS:-}" = 1 ]; then
    join <(sort <<<"$before") <(per_thread "$1" | sort) |
      awk -v d="$secs" '{printf "    %-16s %6.0f wakes/s\n", $2, ($5 - $3) / d}' | sort -k2 -nr | head -15 >&2
  fi
  awk -v s=$((s1 - s0)) -v t=$((t1 - t0)) -v f=$((f1 - f0)) -v g=$((g1 - g0)) -v d="$secs" \
    'BEGIN {printf "%.0f %.3f %.0f %.3f\n", s / d, t / d / 1e7, f / d, g / d / 1e7}'
}

root=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
cp -r scripts/host-root/. "$root"/
mkdir -p "$root"/{customer/store_data,mnt,dev,emu/sdcard,proc} build-cache/emu-cache
echo vfat >"$root/dev/mmcblk0p1"
printf 'major minor  #blocks  name\n\n 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n' >"$root/proc/partitions"
echo "cache_dir=$PWD/build-cache/emu-cache" >"$root/emu/emu.conf"

"$build/bin/gimbal-sim" --link "$root/dev/ttyS1" --sdk-port 37261 --log "$root/gimbal-sim.log" </dev/null &
pids+=($!)
for _ in $(seq 100); do [ -L "$root/dev/ttyS1" ] && break; sleep 0.1; done
CAMERA_ROOT=$root "$build/bin/camera" >"$root/camera.log" 2>&1 &
camera=$!
pids+=("$camera")
# At rest once the RTSP server listens (a clip not yet in the cache is encoded first) and the start-up
# work has settled.
for i in $(seq 3000); do
  grep -q "rtsp server listening" "$root/camera.log" && break
  kill -0 "$camera" 2>/dev/null || { echo "the camera program ended:"; tail -20 "$root/camera.log"; exit 1; }
  [ "$i" -lt 3000 ] || { echo "no \"rtsp server listening\" in 300 s"; exit 1; }
  sleep 0.1
done
"$build/bin/idle_floor" &
pids+=($!)
sleep 5
read -r cam_wakes cam_cpu floor_wakes floor_cpu < <(measure "$camera" "${pids[-1]}")

echo "camera program at rest with the board simulator, over $secs s:"
echo "  camera $cam_wakes wakes/s, $cam_cpu % of a core; floor (one thread sleeping 2 ms) $floor_wakes wakes/s, $floor_cpu % of a core"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
printf 'TABLE\tcamera idle wakes\tthread sleeping 2 ms %s/s\t%s/s\t%s\n' "$floor_wakes" "$cam_wakes" \
  "$(ratio "$cam_wakes" "$floor_wakes")"
printf 'TABLE\tcamera idle CPU\tthread sleeping 2 ms %s %%\t%s %%\t%s\n' "$floor_cpu" "$cam_cpu" \
  "$(ratio "$cam_cpu" "$floor_cpu")"
