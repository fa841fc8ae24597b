#!/usr/bin/env bash
# Shows that the layer check refuses what it is there to refuse: an include
# that points up, and an exception left behind once its include is gone.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/scripts" "$tmp/docs"
cp "$src/scripts/check-layers.py" "$tmp/scripts/"
[[ -f $src/scripts/layer-exceptions.txt ]] && cp "$src/scripts/layer-exceptions.txt" "$tmp/scripts/"
cp "$src/docs/ARCHITECTURE.md" "$tmp/docs/"
(cd "$src" && find platform QVNetKit testsupport app \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) -print0 |
   tar --null -T - -cf -) | tar -xf - -C "$tmp"

fail() { echo "check-layers-selftest: $*" >&2; exit 1; }

python3 "$tmp/scripts/check-layers.py" --root "$tmp" >/dev/null || fail "the untouched tree does not pass"

# An upward include from the lowest engine area to the top one.
victim=$(cd "$tmp" && ls QVNetKit/foundation/*.cpp | head -1)
line=$(( $(wc -l < "$tmp/$victim") + 1 ))
echo '#include "QVRunManager.h"' >> "$tmp/$victim"
set +e
out=$(python3 "$tmp/scripts/check-layers.py" --root "$tmp" 2>&1); rc=$?
set -e
[[ $rc -eq 1 ]] || fail "a planted upward include exited $rc, not 1"
grep -qF "$victim:$line: includes \"QVRunManager.h\" of QVNetKit/engine" <<<"$out" ||
  fail "the report does not name the file, line and rule: $out"
sed -i '$d' "$tmp/$victim"

# An exception whose include is gone must be removed, not kept as a licence.
echo "$victim: QVRunManager.h" >> "$tmp/scripts/layer-exceptions.txt"
set +e
out=$(python3 "$tmp/scripts/check-layers.py" --root "$tmp" 2>&1); rc=$?
set -e
[[ $rc -eq 1 ]] || fail "a stale exception exited $rc, not 1"
grep -qF "no longer includes upward; remove the entry" <<<"$out" || fail "stale exception not named: $out"

echo "check-layers-selftest: upward include and stale exception refused"
