#!/usr/bin/env bash
# soak.sh [DURATION]: the camera in host mode, as scripts/run-host.sh starts it, in a private network
# namespace (needs root), under load for DURATION seconds (default 3600; env DURATION works too):
#   - 8 RTSP clients (ffmpeg over TCP, copying to nowhere),
#   - the camera-SDK client with the video stream on and 100 small-protocol requests a second over UDP
#     (build/bin/soak-load).
# Prints a progress line a minute: frames per RTSP client, RSS and the CPU share over that minute, and the
# camera-SDK frames and UDP answers as totals since the load started (the load program's line of that minute).
# Reports: camera start -> first RTSP frame (and whether clips were encoded first), RSS at rest, RSS after a minute of load and at the end, the
# camera's CPU share under load, frames lost per client, and the error and warning lines of its log.
# Ends with status 1, naming what is missing, when a part of the load did not run (an RTSP client without
# frames, no camera-SDK video, no UDP answers), the camera ended early or gave no RTSP frame within 300 s;
# however it ends, it ends the run it started (the camera in order, then the run's helpers).
# Not part of the test command. Its files stay in SOAK_DIR (default a fresh folder under /tmp); WARMUP
# (default 60) is the load time before the RSS and CPU figures start.
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
[ -z "${SOAK_DIR:-}" ] || export SOAK_DIR=$(realpath -m -- "$SOAK_DIR")
cd "$(dirname "$0")/.."
DURATION=${1:-${DURATION:-3600}}
[[ $DURATION =~ ^[1-9][0-9]*$ ]] && [ $# -le 1 ] || {
  echo "usage: scripts/soak.sh [DURATION] (seconds; --help for more)" >&2
  exit 2
}
RTSP_CLIENTS=8
WARMUP=${WARMUP:-60}

if [ -z "${SOAK_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "soak: needs root for a private network namespace" >&2; exit 1; }
  command -v ffmpeg >/dev/null || { echo "soak: needs ffmpeg for its RTSP clients (apt-get install ffmpeg)" >&2; exit 1; }
  # The load program; scripts/run-host.sh builds the camera and its helpers into the same folder.
  env -u CC -u CXX BUILD_TARGETS=soak-load scripts/build.sh build
  exec unshare -n env SOAK_IN_NAMESPACE=1 DURATION="$DURATION" "$0"
fi

# Loopback, and an eth0 with an address for the camera's address lookups and discovery.
ip link set lo up
ip link add eth0 type veth peer name peer0
ip addr add 10.40.0.2/24 dev eth0
ip link set peer0 up
ip link set eth0 up

dir=${SOAK_DIR:-$(mktemp -d /tmp/camera-soak-XXXXXX)}
mkdir -p "$dir/root/emu"
export CAMERA_ROOT=$dir/root
# The clips of the video emulation come from the build's cache: the start is not spent encoding them.
echo "cache_dir=$PWD/build-cache/emu-cache" >"$CAMERA_ROOT/emu/emu.conf"
url=rtsp://127.0.0.1:8554/main.264
hz=$(getconf CLK_TCK)

host_pid=
client_pids=()
# What the soak started ends with it, however it ends: the clients, then the run (its camera stops in order,
# then run-host.sh's helpers; a run still in its start ends there), waited for up to the camera's own stop
# bound and a margin, then killed; then its helpers.
finish() {
  local _
  for p in "${client_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$host_pid" ] || return 0
  kill -TERM "$host_pid" 2>/dev/null || true
  for _ in $(seq 1200); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  # Its helpers end after the camera; the root folder's lock, which they hold, says when.
  flock -w 30 "$CAMERA_ROOT/run-host.pid" true 2>/dev/null || echo "soak: the run's helpers still hold $CAMERA_ROOT/run-host.pid" >&2
}
trap finish EXIT
trap 'exit 1' TERM INT HUP

# The camera takes the run command's place: it is the run command's own pid once that runs the camera
# program.
scripts/run-host.sh >"$dir/camera.log" 2>&1 &
host_pid=$!
cam=
for _ in $(seq 6000); do
  kill -0 "$host_pid" 2>/dev/null || { echo "soak: run-host.sh ended:" >&2; tail -20 "$dir/camera.log" >&2; exit 1; }
  [ "$(cat "/proc/$host_pid/comm" 2>/dev/null)" != camera ] || { cam=$host_pid && break; }
  sleep 0.05
done
[ -n "$cam" ] || { echo "soak: the camera did not start within 300 s" >&2; tail -20 "$dir/camera.log" >&2; exit 1; }

# Seconds since boot, and the camera's start in the same clock (field 22 of its stat, in clock ticks).
uptime_s() { cut -d' ' -f1 /proc/uptime; }
started=$(awk -v hz="$hz" '{ sub(/.*\) /, ""); print $20 / hz }' "/proc/$cam/stat")
first_limit=$((SECONDS + 300))
until timeout 30 ffmpeg -nostdin -v quiet -rtsp_transport tcp -i "$url" -frames:v 1 -f null - 2>/dev/null; do
  kill -0 "$cam" 2>/dev/null || { echo "soak: the camera ended" >&2; exit 1; }
  ((SECONDS < first_limit)) || { echo "soak: no RTSP frame within 300 s of the camera's start" >&2; exit 1; }
  sleep 0.05
done
first_frame=$(awk -v a="$(uptime_s)" -v b="$started" 'BEGIN { printf "%.2f", a - b }')

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$cam/status"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$cam/stat"; }
sleep 5
rss_rest=$(rss)

for i in $(seq "$RTSP_CLIENTS"); do
  ffmpeg -nostdin -v error -rtsp_transport tcp -i "$url" -c copy -copyinkf -f null -t "$DURATION" \
    -stats_period 10 -progress "$dir/rtsp$i.progress" - >"$dir/rtsp$i.log" 2>&1 &
  client_pids+=($!)
done
build/bin/soak-load "$DURATION" 100 >"$dir/sdk-load.log" 2>&1 &
load_pid=$!
client_pids+=("$load_pid")

# A line a minute while the load runs: frames per RTSP client, RSS, the camera's CPU share over that minute,
# and the camera-SDK and UDP client's totals of the same minute (the load program, started a moment later,
# writes its line a moment later: waited for, a few seconds at most).
progress() { # MINUTE
  local frames i line _
  frames=$(for i in $(seq "$RTSP_CLIENTS"); do
    awk -F= '/^frame=/ { f = $2 } END { printf "%d ", f }' "$dir/rtsp$i.progress" 2>/dev/null || printf '0 '
  done)
  for _ in $(seq 50); do
    line=$(sed -n "s/^minute $1: //p" "$dir/sdk-load.log")
    [ -z "$line" ] && kill -0 "$load_pid" 2>/dev/null || break
    sleep 0.1
  done
  awk -v m="$1" -v f="$frames" -v r="$(rss)" -v d="$(($(cpu_ticks) - minute_ticks))" -v hz="$hz" \
    -v a="$minute_t" -v b="$(uptime_s)" -v l="${line:-no count of the load program for minute $1}" \
    'BEGIN { printf "minute %d: rtsp frames per client %s| RSS %d kB | CPU %.1f%% of one core | %s\n",
             m, f, r, 100 * d / hz / (b - a), l }'
}
load_start=$SECONDS
minute=1 ticks0=
minute_ticks=$(cpu_ticks) minute_t=$(uptime_s)
# The load's own time, whatever part of it ends early; the camera's end cuts it short.
while ((SECONDS - load_start < DURATION)); do
  sleep 1
  kill -0 "$cam" 2>/dev/null || break
  if [ -z "$ticks0" ] && ((SECONDS - load_start >= WARMUP)); then
    rss_warm=$(rss) ticks0=$(cpu_ticks) t0=$(uptime_s)
  fi
  if ((SECONDS - load_start >= 60 * minute)); then
    progress "$minute"
    minute=$((minute + 1))
    minute_ticks=$(cpu_ticks) minute_t=$(uptime_s)
  fi
done
missing=()
kill -0 "$cam" 2>/dev/null || { missing+=("the camera (it ended after $((SECONDS - load_start)) s of load)"); cam=; }
load_status=0
[ -n "$cam" ] || kill "$load_pid" 2>/dev/null || true
wait "$load_pid" || load_status=$?
if [ -n "$cam" ]; then
  [ -n "$ticks0" ] || { rss_warm=$(rss) ticks0=$(cpu_ticks) t0=$(uptime_s); }
  ticks1=$(cpu_ticks)
  t1=$(uptime_s)
  rss_end=$(rss)
fi
for p in "${client_pids[@]}"; do
  [ -n "$cam" ] || kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
done
client_pids=()

echo "soak: $DURATION s, $RTSP_CLIENTS RTSP clients, camera-SDK video client, 100 UDP requests a second; files in $dir"
# A start that encoded clips first measures the encoder, not the camera.
encoded=$(grep -ac 'emulation: encoding the clip' "$dir/camera.log" || true)
if [ "$encoded" -gt 0 ]; then
  echo "camera start -> first RTSP frame: $first_frame s ($encoded clips were encoded first: not a start-up figure)"
else
  echo "camera start -> first RTSP frame: $first_frame s (every clip came from the cache)"
fi
if [ -n "$cam" ]; then
  echo "RSS at rest: $rss_rest kB; under load after $WARMUP s: $rss_warm kB; at the end: $rss_end kB (growth $((rss_end - rss_warm)) kB)"
  awk -v d="$((ticks1 - ticks0))" -v hz="$hz" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "camera CPU under load: %.1f%% of one core\n", 100 * d / hz / (b - a) }'
fi
# Frames lost by an RTSP client: the stream's own time says how many 30 fps frames should have come.
for i in $(seq "$RTSP_CLIENTS"); do
  awk -F= -v i="$i" '/^frame=/ { f = $2 } /^out_time_us=/ { t = $2 }
    END { e = int(t / 1e6 * 30 + 0.5) + 1; printf "rtsp client %d: frames %d, stream time %.1f s, lost %d\n", i, f, t / 1e6, (e > f ? e - f : 0) }' \
    "$dir/rtsp$i.progress" 2>/dev/null || echo "rtsp client $i: no progress file"
  [ -s "$dir/rtsp$i.log" ] && sed "s/^/  rtsp client $i: /" "$dir/rtsp$i.log" | head -5
  frames=$(awk -F= '/^frame=/ { f = $2 } END { print f + 0 }' "$dir/rtsp$i.progress" 2>/dev/null || echo 0)
  [ "$frames" -gt 0 ] || missing+=("RTSP client $i (no frames)")
done
cat "$dir/sdk-load.log"
# The camera-SDK and UDP load counts from soak-load's last lines.
sdk_frames=$(sed -n 's/^sdk video: frames \([0-9]*\).*/\1/p' "$dir/sdk-load.log")
udp_answers=$(sed -n 's/^udp: sent [0-9]* answered \([0-9]*\)/\1/p' "$dir/sdk-load.log")
[ "$load_status" -eq 0 ] && [ "${sdk_frames:-0}" -gt 0 ] ||
  missing+=("the camera-SDK video client (status $load_status, ${sdk_frames:-no} frames)")
[ "${udp_answers:-0}" -gt 0 ] || missing+=("the UDP requests (${udp_answers:-no} answers)")
errors=$(grep -c '\[ERROR\]' "$dir/camera.log" || true)
warnings=$(grep -c '\[WARNING\]' "$dir/camera.log" || true)
echo "camera log: $errors error lines, $warnings warning lines"
# The distinct error lines, numbers and colours taken out.
grep -a '\[ERROR\]\|\[WARNING\]' "$dir/camera.log" | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/[0-9]\+/N/g' |
  sort | uniq -c | sort -rn | head -10
if ((${#missing[@]})); then
  echo "soak: FAILED, missing from the load: $(printf '%s; ' "${missing[@]}")" >&2
  exit 1
fi
