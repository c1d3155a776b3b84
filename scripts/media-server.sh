#!/usr/bin/env bash
# media-server.sh STATE ROOT CGI [PORT...]: starts lighttpd in the background on 127.0.0.1 with the media
# program CGI at /cgi-bin/media.cgi and /mp4, /photo on ROOT/mnt/DCIM, or on the host card's own folder
# ROOT/emu/sdcard/DCIM where that exists (a mounted host card is a link at ROOT/mnt, and the server follows
# no links). Tries the given ports, then free ones; prints the port it got. Its files (configuration, error log, pid) go into the folder STATE; stop it
# with: kill "$(cat STATE/pid)".
set -euo pipefail
state=$(realpath "$1")
root=$(realpath "$2")
cgi=$(realpath "$3")
shift 3
media="$root/mnt/DCIM"
[ -d "$root/emu/sdcard" ] && media="$root/emu/sdcard/DCIM"
conf_in="$(dirname "$0")/lighttpd-media.conf.in"
mkdir -p "$state/htdocs"
for port in "$@" $(shuf -i 20000-60999 -n 20); do
  sed -e "s|@PORT@|$port|g" -e "s|@ROOT@|$root|g" -e "s|@MEDIA@|$media|g" -e "s|@CGI@|$cgi|g" -e "s|@STATE@|$state|g" \
    "$conf_in" >"$state/lighttpd.conf"
  echo "server.pid-file = \"$state/pid\"" >>"$state/lighttpd.conf"
  # Without -D the server returns only once it listens, or fails when the port is taken or not allowed.
  if lighttpd -f "$state/lighttpd.conf" 2>/dev/null; then
    echo "$port"
    exit 0
  fi
done
echo "media-server: lighttpd did not start on loopback" >&2
exit 1
