#!/usr/bin/env bash
# UDP through the TUN device: fake-DNS queries per second beside dnsmasq
# queried directly over the veth, and 512-byte datagrams per second echoed
# through the TUN (DIRECT) beside the same echo over the veth directly; 64
# requests in flight each. Needs root (network namespaces, a TUN device) and
# dnsmasq; skips without them.
#
#   bench/tun_udp_bench.sh BUILD_FOLDER [SECONDS]
set -euo pipefail
build=${1:?build folder}
seconds=${2:-5}
driver="$build/bench/tun_udp_driver"
if [ ! -x "$driver" ]; then echo "skipped: no $driver"; exit 0; fi
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 0; fi
command -v dnsmasq >/dev/null || { echo "skipped: no dnsmasq"; exit 0; }
out=$(unshare --net -- "$driver" "$seconds")
echo "$out"
awk '
  $1 == "fake_dns_qps" { f = $2 } $1 == "dnsmasq_qps" { d = $2 }
  $1 == "tun_udp_dps" { t = $2 } $1 == "veth_udp_dps" { v = $2 }
  END {
    if (d > 0) printf "fake DNS / dnsmasq: %.2f\n", f / d
    if (v > 0) printf "TUN UDP / veth: %.2f\n", t / v
  }' <<<"$out"
