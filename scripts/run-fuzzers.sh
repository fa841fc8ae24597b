#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each, as
# many at a time as there are processors (FUZZ_JOBS overrides): the total
# stays near the targets' count times the seconds over the processors.
# Seeds come from fuzz/corpus/<target>/ when that folder exists.
# One input that runs longer than FUZZ_INPUT_TIMEOUT seconds fails the target
# (libFuzzer's own default is 20 minutes), and undefined behaviour stops the
# run like a crash.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-10}
input_timeout=${FUZZ_INPUT_TIMEOUT:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-$(nproc)}
mapfile -t targets < <(find "$build" -type f -executable -name '*_fuzz' | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local t=$1 name work seeds=()
  name=$(basename "$t")
  work="$results/$name"
  mkdir -p "$work/corpus" "$work/tmp"
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  # Extra libFuzzer flags of one target, on one line of fuzz/options/<target>.
  local extra=()
  [ -f "$root/fuzz/options/$name" ] && read -ra extra <"$root/fuzz/options/$name"
  # Targets that write files do so under a folder removed with the results.
  if TMPDIR="$work/tmp" LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
     "$t" -max_total_time="$seconds" -timeout="$input_timeout" -rss_limit_mb=2048 \
       -print_final_stats=0 -artifact_prefix="$work/" "${extra[@]}" "$work/corpus" "${seeds[@]}" \
       >"$work/log" 2>&1; then
    echo ok >"$work/status"
  else
    echo failed >"$work/status"
  fi
}
export -f run_one
export root seconds input_timeout results
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

failed=0
for t in "${targets[@]}"; do
  name=$(basename "$t")
  if [ "$(cat "$results/$name/status" 2>/dev/null)" = ok ]; then
    echo "fuzz: $name ok (${seconds}s)"
  else
    echo "fuzz: $name FAILED"
    tail -n 40 "$results/$name/log" || true
    failed=1
  fi
done
exit $failed
