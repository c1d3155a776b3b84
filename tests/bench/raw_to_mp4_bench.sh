#!/usr/bin/env bash
# raw_to_mp4_bench.sh [BUILD_DIR]: conversion of a 10-minute 12 Mbit/s H.265 stream (1920x1080, 30 fps; a
# 10-second libx265 clip repeated, each repeat starting with parameter sets and an IDR) by raw-to-mp4
# against, in the same run: `ffmpeg -c copy` of the same input, a plain `cp` and a durable copy
# (`dd conv=fsync`, which the converter's own fsync makes the fair floor). Each is run RAW_TO_MP4_RUNS times
# (default 3) in turn and its best wall time kept; RAW_TO_MP4_MINUTES (default 10) sets the stream's length.
# The output gives every figure and one TABLE line per floor. The build is the one the README gives
# (scripts/build.sh), so the figures are the program's.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
tool="$build/bin/raw-to-mp4"
[ -x "$tool" ] || { echo "raw_to_mp4_bench: $tool is missing" >&2; exit 1; }
minutes=${RAW_TO_MP4_MINUTES:-10}
runs=${RAW_TO_MP4_RUNS:-3}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -pix_fmt yuv420p -c:v libx265 -preset ultrafast \
  -x265-params log-level=error:bframes=0:keyint=30:bitrate=12000:vbv-maxrate=12000:vbv-bufsize=12000 \
  -f hevc "$dir/clip.265"
for _ in $(seq $((minutes * 6))); do cat "$dir/clip.265"; done >"$dir/x.265"
sync

# Wall time of one run in seconds, started with no dirty data of the runs before it on the way to the disk;
# the output goes nowhere, the result file is removed before the next run.
elapsed() {
  local t0 t1
  sync
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  printf '%.3f\n' "$(echo "$t1 - $t0" | bc)"
}
declare -A best
keep() { if [ -z "${best[$1]:-}" ] || [ "$(echo "$2 < ${best[$1]}" | bc)" = 1 ]; then best[$1]=$2; fi; }
for run in $(seq "$runs"); do
  rm -f "$dir/x.mp4" "$dir/ffmpeg.mp4" "$dir/cp.265" "$dir/dd.265"
  keep tool "$(elapsed "$tool" "$dir/x.265" "$dir/x.mp4")"
  [ -s "$dir/x.mp4" ] || { echo "raw_to_mp4_bench: raw-to-mp4 wrote nothing" >&2; exit 1; }
  keep ffmpeg "$(elapsed ffmpeg -v error -y -i "$dir/x.265" -c copy "$dir/ffmpeg.mp4")"
  keep cp "$(elapsed cp "$dir/x.265" "$dir/cp.265")"
  keep dd "$(elapsed dd if="$dir/x.265" of="$dir/dd.265" bs=1M conv=fsync)"
  echo "raw_to_mp4: run $run of $runs done"
done
size=$(stat -c %s "$dir/x.265")
reads=$(strace -f -c -e trace=read "$tool" "$dir/x.265" "$dir/strace.mp4" 2>&1 >/dev/null | awk '$NF == "read" {print $4}' || true)
echo "raw_to_mp4: input $size bytes, $minutes min, best of $runs runs"
echo "raw_to_mp4: raw-to-mp4 ${best[tool]} s, $(stat -c %s "$dir/x.mp4") bytes, ${reads:-?} read() calls"
echo "raw_to_mp4: ffmpeg -c copy ${best[ffmpeg]} s, $(stat -c %s "$dir/ffmpeg.mp4") bytes"
echo "raw_to_mp4: cp ${best[cp]} s; dd conv=fsync ${best[dd]} s"
ratio() { printf '%.2f' "$(echo "scale=4; $1 / $2" | bc)"; }
printf 'TABLE\t%s\t%s\t%s\t%s\n' "raw-to-mp4, $minutes min 12 Mbit/s H.265" "ffmpeg -c copy ${best[ffmpeg]} s" \
  "${best[tool]} s" "$(ratio "${best[tool]}" "${best[ffmpeg]}")"
printf 'TABLE\t%s\t%s\t%s\t%s\n' "raw-to-mp4, $minutes min 12 Mbit/s H.265" "dd conv=fsync ${best[dd]} s" \
  "${best[tool]} s" "$(ratio "${best[tool]}" "${best[dd]}")"
printf 'TABLE\t%s\t%s\t%s\t%s\n' "raw-to-mp4, $minutes min 12 Mbit/s H.265" "cp ${best[cp]} s" "${best[tool]} s" \
  "$(ratio "${best[tool]}" "${best[cp]}")"
