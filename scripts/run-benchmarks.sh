#!/usr/bin/env bash
# Runs every benchmark binary of a bench build, then the bench scripts that
# time whole programs (bench/*_bench.sh; listener_peers_bench.sh, which puts
# the listeners and protocol clients beside real peers, and the interception
# benchmarks mitm_bench.sh and mitm_h2_bench.sh take QUICK=1 for a short
# smoke run).
set -euo pipefail
build=${1:?build folder}
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in $(find bench -maxdepth 1 -type f -name '*_bench.sh' | sort); do
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
