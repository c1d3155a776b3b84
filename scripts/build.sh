#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project into DIR. A folder configured with other
# options or another compiler (CC, CXX) is configured afresh. BUILD_TARGETS (space-separated) builds only
# those targets and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
key="CC=${CC:-} CXX=${CXX:-} $*"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/configured-with" 2>/dev/null)" != "$key" ]; then
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  echo "$key" >"$dir/configured-with"
fi
# shellcheck disable=SC2086 # the targets are words
cmake --build "$dir" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
