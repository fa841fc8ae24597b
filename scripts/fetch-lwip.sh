#!/usr/bin/env bash
# Puts Debian's lwIP 2.1.3 source tree, unpacked with Debian's patches
# applied, into a fixed folder outside any build folder (default
# /var/cache/veyra/lwip), where CMake copies and patches it. Debian's binary
# lwIP is a fixed threaded build, so the engine compiles its own from the
# source package: `apt-get source` in a temporary folder, `dpkg-source -x`,
# then a rename into place. Run by `make deps` (scripts/install-deps.sh), so
# that configuring needs no network. Adds a bookworm deb-src entry when apt
# has none.
set -euo pipefail
out=${1:-/var/cache/veyra/lwip}
want=2.1.3
suite=bookworm

version_of() {
  local h=$1/src/include/lwip/init.h major minor rev
  major=$(sed -n 's/^#define LWIP_VERSION_MAJOR[[:space:]]*\([0-9]*\).*/\1/p' "$h")
  minor=$(sed -n 's/^#define LWIP_VERSION_MINOR[[:space:]]*\([0-9]*\).*/\1/p' "$h")
  rev=$(sed -n 's/^#define LWIP_VERSION_REVISION[[:space:]]*\([0-9]*\).*/\1/p' "$h")
  echo "$major.$minor.$rev"
}

if [ -f "$out/src/include/lwip/init.h" ] && [ -f "$out/src/core/tcp_in.c" ]; then
  have=$(version_of "$out")
  if [ "$have" = "$want" ]; then
    exit 0
  fi
  echo "fetch-lwip: $out holds lwIP $have, not $want; fetching it again" >&2
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

bash "$(dirname "$0")/add-apt-entry.sh" deb-src "$suite"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

if ! apt-cache showsrc lwip 2>/dev/null | grep -q "^Version: $want"; then
  # Source lists not fetched yet (or stale).
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
fi
echo "fetch-lwip: fetching the lwip source package ($want) into $out"
version=$(apt-cache showsrc lwip | sed -n "s/^Version: \($want[^ ]*\)$/\1/p" | head -n1)
if [ -z "$version" ]; then
  echo "fetch-lwip: no lwip $want source package in the configured deb-src entries" >&2
  exit 1
fi
# Their chatter (an unsandboxed download as root, a .dsc signature whose key
# is not installed: apt has checked the files against the signed index
# already) is shown only when a step fails.
if ! apt-get source --download-only -qq "lwip=$version" >log 2>&1 ||
   ! dpkg-source -x lwip_*.dsc lwip >>log 2>&1; then
  cat log >&2
  echo "fetch-lwip: could not fetch and unpack the lwip source package" >&2
  exit 1
fi
have=$(version_of lwip)
if [ "$have" != "$want" ]; then
  echo "fetch-lwip: the unpacked source is lwIP $have, not $want" >&2
  exit 1
fi
chmod -R a+rX lwip

# Copied into a sibling folder first and renamed, so that an interrupted run
# never leaves a half-filled folder that looks complete.
write_cmd=()
parent=$(dirname "$out")
if ! mkdir -p "$parent" 2>/dev/null || [ ! -w "$parent" ]; then write_cmd=("${sudo_cmd[@]}"); fi
"${write_cmd[@]}" mkdir -p "$parent"
"${write_cmd[@]}" rm -rf "$out.tmp"
"${write_cmd[@]}" cp -a lwip "$out.tmp"
"${write_cmd[@]}" rm -rf "$out"
"${write_cmd[@]}" mv "$out.tmp" "$out"
