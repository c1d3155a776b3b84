#!/usr/bin/env bash
# build_dir.sh: sourced by the benchmark scripts with their arguments, [BUILD_DIR] (default build): sets
# build, prints the script's opening comment for -h or --help, and ends the script with its usage and status 2
# for anything else (an option, a second argument, a folder without the programs) before anything runs.
case ${1:-} in
-h | --help)
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
  ;;
esac
build=${1:-build}
if (($# > 1)) || [[ $build == -* ]] || [ ! -d "$build/bin" ]; then
  echo "usage: $0 [BUILD_DIR] (a build folder with bin/; default build)" >&2
  exit 2
fi
