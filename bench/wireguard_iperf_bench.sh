#!/usr/bin/env bash
# Single-stream TCP throughput A -> B through the engine's multi-peer
# WireGuard device, beside the same transfer with wireguard-go at both ends,
# one run each; ratio of the two.
#
# Two network namespaces joined by a veth (10.99.0.1 / 10.99.0.2); the tunnel
# addresses are 10.200.0.1 (A) and 10.200.0.2 (B). B always runs wireguard-go
# and iperf3 -s. A runs the device (wireguard_device_driver on a TUN
# interface) in the first run and wireguard-go in the second, with the same
# key, addresses and MTU. Nothing leaves the machine. Needs root, network
# namespaces, /dev/net/tun, wireguard-go, wg and iperf3; skips (exit 0, with
# the reason) without them.
#
#   bench/wireguard_iperf_bench.sh BUILD_FOLDER [SECONDS]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-10}
driver="$build/bench/wireguard_device_driver"
if [[ ! -x "$driver" ]]; then
  echo "wireguard_iperf_bench: no $driver (a bench build)"; exit 0
fi
for tool in iperf3 wireguard-go wg ip python3; do
  if ! command -v "$tool" >/dev/null; then echo "wireguard_iperf_bench: skipped, no $tool"; exit 0; fi
done
if [[ $(id -u) -ne 0 || ! -e /dev/net/tun ]]; then
  echo "wireguard_iperf_bench: skipped, needs root and /dev/net/tun"; exit 0
fi

tag=$$
A=qvwbenchA$tag
B=qvwbenchB$tag
ifA=wgbA$tag
ifB=wgbB$tag
T=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

if ! ip netns add "$A" 2>/dev/null; then echo "wireguard_iperf_bench: skipped, no network namespaces"; exit 0; fi
ip netns add "$B"
ip -n "$A" link add vA type veth peer name vB netns "$B"
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
ip -n "$A" addr add 10.99.0.1/24 dev vA
ip -n "$B" addr add 10.99.0.2/24 dev vB
ip -n "$A" link set vA up
ip -n "$B" link set vB up

umask 077
wg genkey >"$T/a.key"
wg genkey >"$T/b.key"
pubA=$(wg pubkey <"$T/a.key")
pubB=$(wg pubkey <"$T/b.key")

# wireguard-go on interface $2 in namespace $1; its pid in $go_pid.
start_wireguard_go() {
  local ns=$1 ifname=$2
  ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
    wireguard-go -f "$ifname" >/dev/null 2>&1 &
  go_pid=$!
  pids+=("$go_pid")
  for _ in $(seq 500); do
    [[ -S /var/run/wireguard/$ifname.sock ]] && return 0
    sleep 0.01
  done
  echo "wireguard_iperf_bench: wireguard-go made no control socket" >&2
  return 1
}

# Waits for interface $2 to exist in namespace $1, then gives it $3 and
# brings it up with the MTU wg-quick would pick on this veth.
address_tunnel() {
  local ns=$1 ifname=$2 address=$3
  for _ in $(seq 500); do
    ip -n "$ns" link show "$ifname" >/dev/null 2>&1 && break
    sleep 0.01
  done
  ip -n "$ns" addr add "$address" dev "$ifname"
  ip -n "$ns" link set "$ifname" mtu 1420 up
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

start_wireguard_go "$B" "$ifB"
ip netns exec "$B" wg set "$ifB" private-key "$T/b.key" listen-port 51820 \
  peer "$pubA" endpoint 10.99.0.1:51820 allowed-ips 10.200.0.1/32
address_tunnel "$B" "$ifB" 10.200.0.2/24
ip netns exec "$B" iperf3 -s -B 10.200.0.2 >/dev/null 2>&1 &
pids+=("$!")

# Bits per second received in one single-stream run A -> B.
measure() {
  local report=""
  # The first attempt may meet the server still starting.
  for _ in 1 2 3 4 5; do
    if report=$(ip netns exec "$A" iperf3 -c 10.200.0.2 -t "$seconds" -J 2>/dev/null); then break; fi
    report=""
    sleep 1
  done
  [[ -n $report ]] || { echo 0; return; }
  python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])' <<<"$report"
}

# Run 1: the device in A (ip netns exec becomes the driver, so $! is its pid).
ip netns exec "$A" "$driver" "$ifA" "$T/a.key" 51820 "$pubB" 10.99.0.2:51820 \
  10.200.0.2/32 >"$T/driver.out" 2>&1 &
driver_pid=$!
pids+=("$driver_pid")
address_tunnel "$A" "$ifA" 10.200.0.1/24
ours=$(measure)
stop "$driver_pid"
ip -n "$A" link del "$ifA" 2>/dev/null || true

# Run 2: wireguard-go in A, the same key and addresses.
start_wireguard_go "$A" "$ifA"
ip netns exec "$A" wg set "$ifA" private-key "$T/a.key" listen-port 51820 \
  peer "$pubB" endpoint 10.99.0.2:51820 allowed-ips 10.200.0.2/32
address_tunnel "$A" "$ifA" 10.200.0.1/24
theirs=$(measure)

python3 - "$ours" "$theirs" "$seconds" <<'PY'
import sys
ours, theirs, seconds = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print("single stream A -> B, %s s, Mbit/s" % seconds)
print("  device + wireguard-go      %10.1f" % (ours / 1e6))
print("  wireguard-go at both ends  %10.1f" % (theirs / 1e6))
print("  ratio                      %10.2f" % (ours / theirs if theirs else 0.0))
PY
