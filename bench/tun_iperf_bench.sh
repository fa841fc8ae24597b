#!/usr/bin/env bash
# Single-stream TCP throughput through the TUN device, the engine's
# user-space stack, the relay and DIRECT, beside the same transfer straight
# over the link the engine's own sockets use, in one run; then the resident
# memory per idle connection held open through the TUN path.
#
# The driver (tun_bench_driver) owns a fresh network namespace: its TUN
# device is the route to everything there, and a veth leads to a second
# namespace where iperf3 -s and an echo run (QVNetKit/tun/TunTopology.h).
# Nothing leaves the machine. Needs root, network namespaces, /dev/net/tun
# and iperf3; skips (exit 0, with the reason) without them.
#
#   bench/tun_iperf_bench.sh BUILD_FOLDER [SECONDS] [IDLE_CONNECTIONS]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-10}
idle=${3:-1000}
driver="$build/bench/tun_bench_driver"
if [[ ! -x "$driver" ]]; then
  echo "tun_iperf_bench: no $driver (a bench build with the TUN stack)"; exit 0
fi
for tool in iperf3 unshare ip; do
  if ! command -v "$tool" >/dev/null; then echo "tun_iperf_bench: skipped, no $tool"; exit 0; fi
done
if [[ $(id -u) -ne 0 || ! -e /dev/net/tun ]]; then
  echo "tun_iperf_bench: skipped, needs root and /dev/net/tun"; exit 0
fi
# The descriptors of the idle connections (client, TUN leg, outbound).
ulimit -n "$(( idle * 4 + 1024 ))" 2>/dev/null || true
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
VEYRA_TUN_E2E_INNER=1 unshare --net -- "$driver" "$seconds" "$idle" >"$out" || status=$?
if [[ $status -eq 2 ]]; then echo "tun_iperf_bench: skipped"; cat "$out"; exit 0; fi
awk '
  { v[$1] = $2 }
  END {
    printf "single stream, Gbit/s      TUN+engine   veth   ratio\n"
    printf "  client -> server         %10.2f %6.2f %7.2f\n", v["tun_client_to_server_gbps"], v["veth_client_to_server_gbps"], v["ratio_client_to_server"]
    printf "  server -> client         %10.2f %6.2f %7.2f\n", v["tun_server_to_client_gbps"], v["veth_server_to_client_gbps"], v["ratio_server_to_client"]
    printf "idle connections %s (%s failed): RSS %s -> %s KiB, %.1f KiB per connection\n", v["idle_connections"], v["idle_failed"], v["rss_kib_before"], v["rss_kib_after"], v["kib_per_idle_connection"]
  }' "$out"
exit "$status"
