#!/usr/bin/env bash
# Shows that the layer check refuses what it is there to refuse: an include
# that points up, a transport layer reached from outside the transports
# folder, and an exception left behind once its include is gone.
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
grep -qF "'$victim: QVRunManager.h' no longer breaks a layer rule; remove the entry" <<<"$out" ||
  fail "stale exception not named: $out"
sed -i '$d' "$tmp/scripts/layer-exceptions.txt"

# A transport layer from an area above the transports: the order allows it,
# the folder rule does not. The builder's header is the way in.
victim=$(cd "$tmp" && ls QVNetKit/rules/*.cpp | grep -v -e '_test\.cpp$' -e '_fuzz\.cpp$' | head -1)
line=$(( $(wc -l < "$tmp/$victim") + 1 ))
echo '#include "QVWebSocket.h"' >> "$tmp/$victim"
set +e
out=$(python3 "$tmp/scripts/check-layers.py" --root "$tmp" 2>&1); rc=$?
set -e
[[ $rc -eq 1 ]] || fail "a planted transport-layer include exited $rc, not 1"
grep -qF "$victim:$line: includes \"QVWebSocket.h\", a transport layer; outside QVNetKit/transports a stack comes from QVTransportStack.h" <<<"$out" ||
  fail "the transport-layer report does not name the file, line and rule: $out"
sed -i '$d' "$tmp/$victim"
echo '#include "QVTransportStack.h"' >> "$tmp/$victim"
python3 "$tmp/scripts/check-layers.py" --root "$tmp" >/dev/null || fail "the builder's header was refused"
sed -i '$d' "$tmp/$victim"

# Tests, fuzz targets and test-support headers may reach a single layer.
for name in QVNetKit/rules/Planted_test.cpp QVNetKit/rules/Planted_fuzz.cpp \
            QVNetKit/rules/PlantedTestSupport.h QVNetKit/rules/PlantedFixture.h \
            QVNetKit/rules/planted_test_peers.h; do
  echo '#include "QVuTLSSocket.h"' > "$tmp/$name"
  set +e
  out=$(python3 "$tmp/scripts/check-layers.py" --root "$tmp" 2>&1); rc=$?
  set -e
  [[ $rc -eq 0 ]] || fail "$name may include a transport layer, yet: $out"
  rm "$tmp/$name"
done

echo "check-layers-selftest: upward include, transport layer outside its folder and stale exception refused"
