#!/usr/bin/env bash
# cgi_bench.sh [BUILD_DIR]: times the media program through lighttpd on loopback: getmedialist for a page
# of 50 out of 10,000 photos and getmediacount on the same folder, beside getdirectories, which reads no
# folder (the floor: the server's round trip and the program's start), p50 of 100 requests each; and the
# time the kernel takes to read that folder (getdents64 in one count request, traced with strace, p50 of
# 20), which no request that counts or lists it can avoid.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
[ -x "$build/bin/media.cgi" ] || { echo "cgi_bench: $build/bin/media.cgi is missing" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { [ -f "$work/state/pid" ] && kill "$(cat "$work/state/pid")"; rm -rf "$work"; }
trap cleanup EXIT
photos="$work/root/mnt/DCIM/101TAVO_IMG"
mkdir -p "$photos" "$work/state"
(cd "$photos" && seq -f "IMG_%05g.jpg" 0 9999 | xargs touch)
port=$(scripts/media-server.sh "$work/state" "$work/root" "$build/bin/media.cgi")
api="http://127.0.0.1:$port/cgi-bin/media.cgi/api/v1"

p50() { # label url
  local times
  times=$(for _ in $(seq 100); do curl -s -o /dev/null -w '%{time_total}\n' "$2"; done | sort -n)
  echo "$times" | sed -n 50p | awk -v label="$1" '{printf "%-35s p50 %.2f ms\n", label, $1 * 1000}'
}
count=$(curl -s "$api/getmediacount?media_type=0&path=101TAVO_IMG" | tr -d ' \t\n')
[[ $count == *'"count":10000,'* ]] || { echo "cgi_bench: unexpected answer $count" >&2; exit 1; }
p50 "getdirectories (reads no folder)" "$api/getdirectories?media_type=0"
p50 "getmedialist, 50 of 10000 files" "$api/getmedialist?media_type=0&path=101TAVO_IMG&start=5000&count=50"
p50 "getmediacount, 10000 files" "$api/getmediacount?media_type=0&path=101TAVO_IMG"
for _ in $(seq 20); do
  CAMERA_ROOT="$work/root" REQUEST_METHOD=GET REQUEST_URI=/cgi-bin/media.cgi/api/v1/getmediacount \
    QUERY_STRING="media_type=0&path=101TAVO_IMG" strace -T -e trace=getdents64 "$build/bin/media.cgi" 2>&1 >/dev/null |
    awk -F'<' '/getdents64/ { s += $2 } END { print s }'
done | sort -n | sed -n 10p | awk '{printf "%-35s p50 %.2f ms\n", "folder read alone, 10000 files", $1 * 1000}'
