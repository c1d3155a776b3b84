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
  local paths=() p bad me owner outside
  for p in "$@"; do [ -e "$p" ] && paths+=("$p"); done
  ((${#paths[@]})) || return 0
  # A symbolic link is never written through here (a dead run's link to a terminal that is gone is replaced):
  # -writable would follow it and count a dangling one as not writable.
  bad=$(find "${paths[@]}" ! -type l ! -writable -print -quit 2>/dev/null || true)
  [ -n "$bad" ] || return 0
  # Ids as the machine knows them, also inside the user namespace of unshare -r (where id -u says 0 and an
  # owner the namespace does not map shows as nobody).
  me=$(machine_uid "$(id -u)")
  owner=$(stat -c %u "$bad")
  outside=$(machine_uid "$owner")
  if [ -z "$outside" ]; then
    owner="a user this user namespace does not map, shown here as $(stat -c %U "$bad") (uid $owner); root after a run as root"
  else
    owner="$(getent passwd "$outside" | cut -d: -f1) (uid $outside)"
    owner=${owner# }
  fi
  if [ "$me" = 0 ]; then
    # Root writes any file it owns or not: what stops it is the file system or the file's attributes.
    echo "$(basename "$0"): $(printf %q "$bad") is not writable even by root (owner: $owner): a read-only mount or an immutable file (lsattr)?" >&2
    exit 1
  fi
  echo "$(basename "$0"): $(printf %q "$bad") is not writable by you (owner: $owner; a run as root in this checkout leaves its files root's)." \
    "Give them back, as root: chown -R $me:$(id -g "$me" 2>/dev/null || id -g) $(printf '%q ' "${paths[@]}")" >&2
  exit 1
}
# machine_uid UID: the uid that UID of this user namespace stands for on the machine; empty when unmapped.
machine_uid() {
  awk -v u="$1" '$1 <= u && u < $1 + $3 { print $2 + u - $1; found = 1 } END { exit !found }' /proc/self/uid_map || true
}
