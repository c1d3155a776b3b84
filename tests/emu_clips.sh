#!/usr/bin/env bash
# emu_clips.sh BIN_DIR CACHE_FOLDER: the tests' first step. Encodes the emulation's clips that the cases use
# (tests/emu_clips.txt: one clip a line, as emu-clip takes it) into the clip cache, those it lacks, so that no
# case's time depends on how long a clip takes to encode. A clip missing from the list is still encoded by
# the case that needs it.
set -euo pipefail
[ $# -eq 2 ] && [[ $1 != -* && $2 != -* ]] || {
  echo "usage: tests/emu_clips.sh BIN_DIR CACHE_FOLDER" >&2
  exit 2
}
bin=$1 cache=$2
mkdir -p "$cache"
start=$SECONDS
awk '!/^#/ && NF' "$(dirname "$0")/emu_clips.txt" |
  xargs -r -P "$(nproc)" -L 1 "$bin/emu-clip" --cache "$cache"
echo "emulation clips ready in $cache ($((SECONDS - start)) s)"
