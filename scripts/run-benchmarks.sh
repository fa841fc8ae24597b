#!/usr/bin/env bash
# Runs every benchmark binary of a bench build.
set -euo pipefail
build=${1:?build folder}
for b in $(find "$build/bench" -type f -executable -name '*_bench' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
