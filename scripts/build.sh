#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project into DIR. BUILD_TARGETS (space-separated)
# builds only those targets and what they need. A folder configured with other options is configured again in
# place with these (options it had and these do not name keep their value). A folder's compilers are those of
# its first configuration: CC or CXX naming others is refused with a message (use another folder, or delete
# this one yourself). The folder is never deleted. The cmake options are -D, -U and -W ones; anything else is
# refused with the usage before anything is configured.
source "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/build.sh DIR [-DNAME=VALUE | -UNAME | -Wflag...] (--help for more)${1:+; $1}" >&2
  exit 2
}
[ $# -ge 1 ] || usage
dir=$1
shift
[[ $dir != -* ]] || usage "$dir is an option, not a build folder"
for option in "$@"; do
  [[ $option == -[DUW]?* ]] || usage "not a cmake option: $option"
done
source scripts/writable.sh
check_writable "$(realpath -m "$dir")"

# The folder's compiler for a language (CMAKE_C_COMPILER, CMAKE_CXX_COMPILER) against the one a variable names.
check_compiler() { # variable cache-entry
  local wanted=${!1:-} had
  [ -n "$wanted" ] || return 0
  had=$(sed -n "s/^$2:[A-Z]*=//p" "$dir/CMakeCache.txt")
  [ -n "$had" ] || return 0
  if [ "$(realpath -q "$(command -v "${wanted%% *}" || echo "$wanted")")" != "$(realpath -q "$had")" ]; then
    echo "build.sh: $dir is configured with the compiler $had; $1=$wanted names another. Use another folder, or delete $dir to change its compiler." >&2
    exit 1
  fi
}

options="$*"
if [ -f "$dir/CMakeCache.txt" ]; then
  check_compiler CC CMAKE_C_COMPILER
  check_compiler CXX CMAKE_CXX_COMPILER
fi
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/configured-options" 2>/dev/null)" != "$options" ]; then
  if [ -f "$dir/configured-options" ]; then
    echo "build.sh: $dir was configured with options '$(cat "$dir/configured-options")'; configuring it again in place with '$options'"
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "$options" >"$dir/configured-options"
fi
# shellcheck disable=SC2086 # the targets are words
cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
