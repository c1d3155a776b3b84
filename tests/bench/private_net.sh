# Sourced by the benchmark scripts: runs the calling script again in a private network namespace with its
# loopback up, so its servers and clients reach nothing outside (needs root or user namespaces).
# Usage, first thing after the script's cd: . tests/bench/private_net.sh "$0" "$@"
if [ "${BENCH_PRIVATE_NET:-}" != 1 ]; then
  BENCH_PRIVATE_NET=1 exec unshare -n "$@"
fi
ip link set lo up
