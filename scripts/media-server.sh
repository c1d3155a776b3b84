#!/usr/bin/env bash
# media-server.sh [--foreground] STATE ROOT CGI [PORT...]: starts lighttpd on 127.0.0.1 with the media program
# CGI at /cgi-bin/media.cgi and /mp4, /photo on ROOT/mnt/DCIM, or on the host card's own folder
# ROOT/emu/sdcard/DCIM where that exists (a mounted host card is a link at ROOT/mnt, and the server follows no
# links). Tries the given ports, then free ones; its files (configuration, error log, pid) go into the folder
# STATE. Without --foreground lighttpd runs in the background on its own: this prints the port it got and
# ends; stop the server with: kill "$(cat STATE/pid)". With --foreground lighttpd stays this script's child
# (lighttpd -D, in the caller's process group, so whatever ends the group ends it): the port goes to
# STATE/port once it listens, and this script ends with the server (a TERM, INT or HUP to it ends both).
# When lighttpd cannot start, the reason is printed and the status is 1.
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
usage() {
  echo "usage: scripts/media-server.sh [--foreground] STATE ROOT CGI [PORT...] (--help for more)${1:+; $1}" >&2
  exit 2
}
foreground=
[ "${1:-}" = --foreground ] && foreground=1 && shift
[ $# -ge 3 ] || usage
for arg in "$1" "$2" "$3"; do [[ $arg != -* ]] || usage "unknown option $arg"; done
for port in "${@:4}"; do [[ $port =~ ^[1-9][0-9]{0,4}$ ]] && ((port < 65536)) || usage "not a port: $port"; done
# Debian installs lighttpd in /usr/sbin, which is not on an ordinary user's PATH.
PATH=$PATH:/usr/sbin:/sbin
command -v lighttpd >/dev/null || {
  echo "media-server: lighttpd is not installed (Debian package lighttpd; scripts/setup.sh run installs it)" >&2
  exit 1
}
state=$(realpath "$1")
root=$(realpath "$2")
cgi=$(realpath "$3")
shift 3
media="$root/mnt/DCIM"
[ -d "$root/emu/sdcard" ] && media="$root/emu/sdcard/DCIM"
conf_in="$(dirname "$0")/lighttpd-media.conf.in"
mkdir -p "$state/htdocs"
rm -f "$state/pid" "$state/port"

server=
stop_server() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; }
# A second signal (a closed terminal sends the run's group SIGHUP twice: from its shell and from the kernel)
# must not cut the stop short before lighttpd is stopped.
on_exit() {
  trap '' TERM INT HUP
  stop_server
}
trap on_exit EXIT
trap 'exit 1' TERM INT HUP

# Starts lighttpd -D on the configuration and waits until it listens (it writes its pid file once its socket is
# bound) or ends (port taken or not allowed): 0 when it listens.
start_foreground() {
  lighttpd -D -f "$state/lighttpd.conf" </dev/null 2>>"$state/start.log" &
  server=$!
  local _
  for _ in $(seq 100); do
    [ -s "$state/pid" ] && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$state/pid" ] && return 0
  stop_server
  wait "$server" 2>/dev/null || true
  server=
  return 1
}

: >"$state/start.log"
# Writes standard input into FILE whole or not at all (a temporary name, then a rename): a full disk leaves
# no cut configuration for lighttpd, nor a cut port. One that fails is named with its reason; status 1.
write_whole() { # file
  local error
  if ! error=$({ cat >"$1.tmp" && mv -f -- "$1.tmp" "$1"; } 2>&1); then
    rm -f -- "$1.tmp" 2>/dev/null
    error=${error##*$'\n'}
    echo "media-server: cannot write $1: ${error##*: }" >&2
    exit 1
  fi
}
for port in "$@" $(shuf -i 20000-60999 -n 20); do
  {
    sed -e "s|@PORT@|$port|g" -e "s|@ROOT@|$root|g" -e "s|@MEDIA@|$media|g" -e "s|@CGI@|$cgi|g" -e "s|@STATE@|$state|g" \
      "$conf_in"
    echo "server.pid-file = \"$state/pid\""
  } | write_whole "$state/lighttpd.conf"
  if [ -n "$foreground" ]; then
    if start_foreground; then
      write_whole "$state/port" <<<"$port"
      status=0
      wait "$server" || status=$?
      server=
      exit "$status"
    fi
  # Without -D the server returns only once it listens, or fails when the port is taken or not allowed.
  elif lighttpd -f "$state/lighttpd.conf" 2>>"$state/start.log"; then
    echo "$port"
    exit 0
  fi
done
echo "media-server: lighttpd did not start on 127.0.0.1; its last words: $(tail -n 1 "$state/start.log")" >&2
exit 1
