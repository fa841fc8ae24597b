#!/usr/bin/env bash
# The protocol clients whose sockets the transport stack assembles, each
# against its peer's own client to the same server, as ratios of the same
# round (the machine may be shared): VMess (aes-128-gcm) and VLESS over TCP
# and Trojan over TLS and over WebSocket under TLS, the engine vs v2ray as
# client of a v2ray server (upstream_proxy_bench); Shadowsocks aes-128-gcm
# over TCP and over WebSocket with Mux.Cool, the engine vs ss-tunnel (behind
# the WebSocket plug-in's client) to ss-server (behind the plug-in's server)
# (shadowsocks_client_bench). Prints each round's ratios veyra / peer
# (throughput; for Shadowsocks also client CPU per GiB) and their median.
#
#   bench/stack_ratios.sh BUILD_FOLDER [ROUNDS]     (ROUNDS defaults to 5)
#
# Needs the upstream_proxy_bench, shadowsocks_client_bench and
# ss_client_driver targets of a Release bench build. Transfer sizes follow
# VEYRA_UPSTREAM_BENCH_BYTES and VEYRA_SS_BENCH_BYTES (VMess carries at
# most 64 MiB).
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
bin=$build/bench
for b in upstream_proxy_bench shadowsocks_client_bench ss_client_driver; do
  [[ -x $bin/$b ]] || { echo "stack_ratios: $bin/$b is missing" >&2; exit 2; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
  echo "round $r/$rounds" >&2
  "$bin/upstream_proxy_bench" --benchmark_filter='_v2ray_' --benchmark_format=json \
    >"$out/upstream-$r.json"
  "$bin/shadowsocks_client_bench" --benchmark_filter='/aes_128_gcm/' --benchmark_format=json \
    >"$out/ss-$r.json"
done
python3 - "$out" "$rounds" <<'PY'
import json, os, statistics, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
rows = {}  # (row, figure) -> [per round]
for r in range(1, rounds + 1):
    for kind, figures in (("upstream", (("ratio", "throughput veyra / v2ray client"),)),
                          ("ss", (("rate_ratio", "throughput veyra / ss-tunnel"),
                                  ("cpu_ratio", "client CPU per GiB veyra / ss-tunnel")))):
        with open(os.path.join(folder, "%s-%d.json" % (kind, r))) as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"].split("/iterations")[0]
                for key, label in figures:
                    value = b.get(key) if not b.get("error_occurred") else None
                    rows.setdefault((name, label), []).append(value)
print("%-52s %-38s %7s   rounds" % ("benchmark", "figure", "median"))
for (name, label), values in rows.items():
    got = [v for v in values if v is not None]
    median = "%7.2f" % statistics.median(got) if got else "  error"
    print("%-52s %-38s %s   %s" % (name, label, median,
                                   " ".join("%.2f" % v if v is not None else "err"
                                            for v in values)))
PY
