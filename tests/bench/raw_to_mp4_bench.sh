#!/usr/bin/env bash
# raw_to_mp4_bench.sh [BUILD_DIR]: conversion of a 10-minute 12 Mbit/s H.265 stream (1920x1080, 30 fps; a
# 10-second libx265 clip repeated, each repeat starting with parameter sets and an IDR) by raw-to-mp4
# against `ffmpeg -c copy` of the same input in one run: wall time and result size of each.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-bench}
tool="$build/bin/raw-to-mp4"
[ -x "$tool" ] || { echo "raw_to_mp4_bench: $tool is missing" >&2; exit 1; }
minutes=${RAW_TO_MP4_MINUTES:-10}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -pix_fmt yuv420p -c:v libx265 -preset ultrafast \
  -x265-params log-level=error:bframes=0:keyint=30:bitrate=12000:vbv-maxrate=12000:vbv-bufsize=12000 \
  -f hevc "$dir/clip.265"
for _ in $(seq $((minutes * 6))); do cat "$dir/clip.265"; done >"$dir/x.265"
sync

elapsed() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
t_tool=$(elapsed "$tool" "$dir/x.265" "$dir/x.mp4")
t_ffmpeg=$(elapsed ffmpeg -v error -y -i "$dir/x.265" -c copy "$dir/ffmpeg.mp4")
echo "raw_to_mp4: input $(stat -c %s "$dir/x.265") bytes, $minutes min"
echo "raw_to_mp4: raw-to-mp4 ${t_tool} s, $(stat -c %s "$dir/x.mp4") bytes"
echo "raw_to_mp4: ffmpeg -c copy ${t_ffmpeg} s, $(stat -c %s "$dir/ffmpeg.mp4") bytes"
