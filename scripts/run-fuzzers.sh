#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each.
# Seeds come from fuzz/corpus/<target>/ when that folder exists.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t targets < <(find "$build" -type f -executable -name '*_fuzz' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work/log"; failed=1
  fi
  rm -rf "$work"
done
exit $failed
