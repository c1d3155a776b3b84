#!/usr/bin/env bash
# record_sync_bench.sh [BUILD_DIR]: the most recorded data at risk at a power cut. Records the default
# recording row (2560 x 1440, 12.58 Mbit/s) in real time for RECORD_SYNC_SECONDS (default 60) on the host
# emulation, once at the row's own key-frame interval (30 frames, 1 s) and once at a long one (120 frames,
# 4 s), and prints the longest interval between two fdatasync calls of each recording (traced with strace).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
tool="$build/bin/record_tool"
[ -x "$tool" ] || { echo "record_sync_bench: $tool is missing" >&2; exit 1; }
seconds=${RECORD_SYNC_SECONDS:-60}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{emu/sdcard,proc,dev,customer}
echo "cache_dir=$PWD/build-cache/emu-cache" >"$root/emu/emu.conf"
echo vfat >"$root/dev/mmcblk0p1"
printf 'major minor  #blocks  name\n\n 179 0 15558144 mmcblk0\n 179 1 15554048 mmcblk0p1\n' >"$root/proc/partitions"

for gop in 30 120; do
  rm -rf "$root/mnt" "$root/emu/sdcard"/* "$root/trace"
  args=(--seconds "$seconds")
  [ "$gop" = 30 ] || args+=(--gop "$gop")
  CAMERA_ROOT=$root strace -f -qq -ttt -e trace=fdatasync -o "$root/trace" "$tool" "${args[@]}" >"$root/tool.log" 2>&1 ||
    { echo "record_sync_bench: record_tool failed:" >&2; tail -5 "$root/tool.log" >&2; exit 1; }
  # Fewer than two syncs give no interval: a figure of 0 s would read as the best one. (A recording starts at a
  # key frame: one shorter than about 6 s may hold no fragment at the 4 s interval, and the seconds count from
  # the start of a pipeline that takes seconds of its own on a busy machine.)
  awk '/fdatasync\(/ { t = $2; if (n++) { gap = t - last; if (gap > max) max = gap } last = t }
       END { if (n < 2) { printf "record_sync_bench: %d fdatasync calls in the recording, no interval\n", n > "/dev/stderr"; exit 1 }
             printf "recording of %s s, key frame every %s frames: %d fdatasync calls, longest interval %.2f s\n",
             secs, gop, n, max }' secs="$seconds" gop="$gop" "$root/trace"
done
