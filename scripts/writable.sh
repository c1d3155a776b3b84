#!/usr/bin/env bash
# writable.sh: sourced by the scripts that write into the checkout. check_writable PATH... ends the script
# with status 1 when a file or folder under the PATHs (those that exist) is not the user's to write: a run as
# root in a user's checkout leaves build/, .cache/ and the root folder root's, and the user's next run would
# fail deep inside with "Permission denied". The line names the file, its owner and the command that gives the
# folders back. Run on its own (not sourced), it prints this text.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
check_writable() { # PATH...
  local paths=() p bad me
  for p in "$@"; do [ -e "$p" ] && paths+=("$p"); done
  ((${#paths[@]})) || return 0
  bad=$(find "${paths[@]}" ! -writable -print -quit 2>/dev/null || true)
  [ -n "$bad" ] || return 0
  # The user as the machine knows it, also inside the user namespace of unshare -r (where id -u says 0).
  me=$(awk -v u="$(id -u)" '$1 <= u && u < $1 + $3 { print $2 + u - $1 }' /proc/self/uid_map)
  echo "$(basename "$0"): $(printf %q "$bad") is not writable by you (owner: $(stat -c %U "$bad"); a run as root in this checkout leaves its files root's)." \
    "Give them back, as root: chown -R $me:$(id -g "$me" 2>/dev/null || id -g) $(printf '%q ' "${paths[@]}")" >&2
  exit 1
}
