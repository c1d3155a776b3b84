#!/usr/bin/env bash
# usage.sh: sourced first by every script in scripts/ with the script's arguments
# (source "$(dirname "$0")/usage.sh" "$@"): for -h or --help as the first argument it prints the script's
# opening comment, its usage, and ends it there, before it does anything else.
case ${1:-} in
-h | --help)
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
esac
