#!/usr/bin/env bash
# Configures a fresh build folder with no network at all: after `make deps`
# the configure step must need nothing from outside the machine.
# Exit 77 (ctest's skip) where this machine refuses a private network namespace.
set -uo pipefail
src=${1:?source folder}
if ! unshare -n true 2>/dev/null; then
  echo "check-offline-configure: skipped, unshare -n is refused here" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! unshare -n cmake -S "$src" -B "$work/build" -G Ninja -DVEYRA_TESTS=OFF \
     >"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "check-offline-configure: configure failed without network" >&2
  exit 1
fi
echo "check-offline-configure: configured without network"
