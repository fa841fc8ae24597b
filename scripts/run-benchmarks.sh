#!/usr/bin/env bash
# Runs every benchmark binary of a bench build, then the bench scripts that
# time whole programs.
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
