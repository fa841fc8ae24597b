#!/usr/bin/env bash
# Puts the official BLAKE3 C sources into a fixed folder outside any build
# folder (default /var/cache/veyra/blake3), where CMake reads them. They ship
# inside Debian's librust-blake3-dev; only that one package is fetched (without
# its Rust dependencies) and unpacked in a temporary folder. Run by
# `make deps` (scripts/install-deps.sh), so that configuring needs no network.
set -euo pipefail
out=${1:-/var/cache/veyra/blake3}
if [ -f "$out/blake3.h" ] && [ -f "$out/blake3.c" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "fetch-blake3: fetching librust-blake3-dev for the BLAKE3 C sources into $out"
if ! apt-get download librust-blake3-dev >/dev/null 2>&1; then
  # A fresh machine may not have the package lists yet.
  "${sudo_cmd[@]}" apt-get update -qq
  apt-get download librust-blake3-dev >/dev/null
fi
dpkg-deb -x librust-blake3-dev_*.deb root
src=$(find root/usr/share/cargo/registry -maxdepth 2 -type d -name c -path '*blake3-*' | head -n1)
if [ -z "$src" ] || [ ! -f "$src/blake3.h" ]; then
  echo "fetch-blake3: no C sources in librust-blake3-dev" >&2
  exit 1
fi
# Copied into a sibling folder first and renamed, so that an interrupted run
# never leaves a half-filled folder that looks complete.
stage=root/blake3
mkdir -p "$stage"
cp "$src"/blake3.h "$src"/blake3_impl.h "$src"/blake3.c "$src"/blake3_dispatch.c \
   "$src"/blake3_portable.c "$src"/blake3_sse2.c "$src"/blake3_sse41.c "$src"/blake3_avx2.c \
   "$src"/blake3_avx512.c "$stage"/
cp "$src"/../LICENSE "$stage"/LICENSE 2>/dev/null || true
chmod -R a+rX "$stage"
write_cmd=()
parent=$(dirname "$out")
if ! mkdir -p "$parent" 2>/dev/null || [ ! -w "$parent" ]; then write_cmd=("${sudo_cmd[@]}"); fi
"${write_cmd[@]}" mkdir -p "$parent"
"${write_cmd[@]}" rm -rf "$out.tmp"
"${write_cmd[@]}" cp -r "$stage" "$out.tmp"
"${write_cmd[@]}" rm -rf "$out"
"${write_cmd[@]}" mv "$out.tmp" "$out"
