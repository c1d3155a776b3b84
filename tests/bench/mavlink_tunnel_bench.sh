#!/usr/bin/env bash
# mavlink_tunnel_bench.sh [BUILD_DIR]: COMMAND_LONG to COMMAND_ACK round trips of a node-mavlink ground
# station through the board simulator's 0x3F tunnel to the camera program in host mode, p50 and p99 over
# MAVLINK_BENCH_COUNT (default 200). Runs in a private network namespace (needs root).
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/bench/build_dir.sh "$@"
. tests/bench/private_net.sh "$0" "$@"

root=$(mktemp -d)
# Each program is ended however the script ends (a TERM too): the ground station first, whose timeout runs it
# in a process group of its own that a signal to the script's group does not reach.
sim= camera= peer=
trap 'for p in $peer $camera $sim; do kill $p 2>/dev/null || true; wait $p 2>/dev/null || true; done; rm -rf "$root"' EXIT
cp -r scripts/host-root/. "$root"/
mkdir -p "$root/emu" "$root/dev"
echo "cache_dir=$PWD/build-cache/emu-cache" >"$root/emu/emu.conf"
port=37350
"$build/bin/gimbal-sim" --link "$root/dev/ttyS1" --mavlink-port $port >"$root/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -L "$root/dev/ttyS1" ] && break; sleep 0.1; done
CAMERA_ROOT=$root "$build/bin/camera" >"$root/camera.log" 2>&1 &
camera=$!
NODE_PATH=$PWD/.cache/npm/node_modules timeout 120 node tests/mavlink/mavlink_peer.js rtt $port \
  "${MAVLINK_BENCH_COUNT:-200}" &
peer=$!
wait $peer
