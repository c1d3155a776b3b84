#!/usr/bin/env bash
# cgi_bench.sh [BUILD_DIR]: times the media program through lighttpd on loopback: getmedialist for a page
# of 50 out of 10,000 photos, getmediacount on the same folder and deletemedialist of one file each time,
# beside getdirectories, which reads no folder (the floor: the server's round trip and the program's
# start), p50 of CGI_BENCH_REQUESTS requests each (default 100, at most 999); the time the kernel takes to
# read that folder (getdents64 in one count request, traced with strace, p50 of 20, or of CGI_BENCH_REQUESTS
# if fewer), which no request that counts or lists it can avoid; and the shared libraries and the peak memory
# of one request beside a program that only starts (true). The list, the delete and the memory are TABLE lines.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
[ -x "$build/bin/media.cgi" ] || { echo "cgi_bench: $build/bin/media.cgi is missing" >&2; exit 1; }
requests=${CGI_BENCH_REQUESTS:-100}
[[ $requests =~ ^[1-9][0-9]{0,2}$ ]] || { echo "cgi_bench: CGI_BENCH_REQUESTS is 1 to 999: $requests" >&2; exit 2; }
traces=$((requests < 20 ? requests : 20))

work=$(mktemp -d)
cleanup() { [ -f "$work/state/pid" ] && kill "$(cat "$work/state/pid")"; rm -rf "$work"; }
trap cleanup EXIT
photos="$work/root/mnt/DCIM/101TAVO_IMG"
mkdir -p "$photos" "$work/state"
(cd "$photos" && seq -f "IMG_%05g.jpg" 0 9999 | xargs touch)
port=$(scripts/media-server.sh "$work/state" "$work/root" "$build/bin/media.cgi")
api="http://127.0.0.1:$port/cgi-bin/media.cgi/api/v1"

# The p50 of the numbers on standard input (the lower middle one of an even count).
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# p50 in ms of $requests requests: curl's arguments for request i are printed by the command given (args i).
p50_ms() {
  local i
  for i in $(seq "$requests"); do
    mapfile -t args < <("$@" "$i")
    curl -s -o /dev/null -w '%{time_total}\n' "${args[@]}"
  done | median | awk '{printf "%.2f", $1 * 1000}'
}
report() { # label ms
  printf '%-35s p50 %s ms\n' "$1" "$2"
}
get_request() { echo "$api/$1"; }
delete_request() { # i: removes the i-th of the files made for it, which the check below counts
  echo "$api/deletemedialist"
  echo "--data-binary"
  printf '{"media_type":0,"paths":["http://127.0.0.1:%s/photo/101TAVO_IMG/DEL_%03d.jpg"]}\n' "$port" "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

count=$(curl -s "$api/getmediacount?media_type=0&path=101TAVO_IMG" | tr -d ' \t\n')
[[ $count == *'"count":10000,'* ]] || { echo "cgi_bench: unexpected answer $count" >&2; exit 1; }
floor=$(p50_ms get_request "getdirectories?media_type=0")
list=$(p50_ms get_request "getmedialist?media_type=0&path=101TAVO_IMG&start=5000&count=50")
report "getdirectories (reads no folder)" "$floor"
report "getmedialist, 50 of 10000 files" "$list"
report "getmediacount, 10000 files" "$(p50_ms get_request "getmediacount?media_type=0&path=101TAVO_IMG")"
(cd "$photos" && seq -f "DEL_%03g.jpg" 1 "$requests" | xargs touch)
delete=$(p50_ms delete_request)
report "deletemedialist, one file" "$delete"
left=$(find "$photos" -name 'DEL_*' | wc -l)
[ "$left" = 0 ] || { echo "cgi_bench: $left of the $requests deleted files are still there" >&2; exit 1; }
printf 'TABLE\t%s\t%s\t%s\t%s\n' "media request: list 50 of 10000" "no folder read $floor ms" "$list ms" \
  "$(ratio "$list" "$floor")"
printf 'TABLE\t%s\t%s\t%s\t%s\n' "media request: delete one file" "no folder read $floor ms" "$delete ms" \
  "$(ratio "$delete" "$floor")"

for _ in $(seq "$traces"); do
  CAMERA_ROOT="$work/root" REQUEST_METHOD=GET REQUEST_URI=/cgi-bin/media.cgi/api/v1/getmediacount \
    QUERY_STRING="media_type=0&path=101TAVO_IMG" strace -T -e trace=getdents64 "$build/bin/media.cgi" 2>&1 >/dev/null |
    awk -F'<' '/getdents64/ { s += $2 } END { print s }'
done | median | awk '{printf "%-35s p50 %.2f ms\n", "folder read alone, 10000 files", $1 * 1000}'

# One list request run directly: its shared libraries and peak memory beside a program that only starts.
libs=$(ldd "$build/bin/media.cgi" | wc -l)
echo "media.cgi shared libraries (ldd)     $libs"
true_kb=$(/usr/bin/time -f %M true 2>&1)
cgi_kb=$(CAMERA_ROOT="$work/root" REQUEST_METHOD=GET REQUEST_URI=/cgi-bin/media.cgi/api/v1/getmedialist \
  QUERY_STRING="media_type=0&path=101TAVO_IMG&start=5000&count=50" \
  /usr/bin/time -f %M "$build/bin/media.cgi" 2>&1 >/dev/null | tail -1)
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f MB", kb / 1024 }'; }
printf 'TABLE\t%s\t%s\t%s\t%s\n' "media request: peak memory, list" "true $(mb "$true_kb")" "$(mb "$cgi_kb")" \
  "$(ratio "$cgi_kb" "$true_kb")"
