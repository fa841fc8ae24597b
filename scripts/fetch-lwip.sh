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

# apt's own view of the configured sources covers both the one-line
# sources.list format and deb822 .sources files.
targets() {
  apt-get indextargets --format '$(IDENTIFIER) $(CODENAME) $(COMPONENT) $(REPO_URI) $(SOURCESENTRY)' 2>/dev/null || true
}
has_deb_src() {
  targets | awk -v s="$suite" '$1 == "Sources" && $2 == s && $3 == "main" { f = 1 } END { exit !f }'
}

# The Signed-By of the existing binary entry for the same archive: apt
# refuses two entries for one archive whose keyrings differ.
signed_by_of_entry() {
  local entry=$1 file line
  file=${entry%:*}
  line=${entry##*:}
  [ -f "$file" ] || return 0
  case "$file" in
    *.sources)
      # The stanza holding `line`: from the blank line before it to the next.
      awk -v want="$line" '
        /^[[:space:]]*$/ { if (NR > want) exit; sb = ""; next }
        tolower($1) == "signed-by:" { sb = $2 }
        END { print sb }' "$file"
      ;;
    *)
      sed -n "${line}p" "$file" | sed -n 's/.*\[[^]]*signed-by=\([^] ]*\).*/\1/p'
      ;;
  esac
}

if ! has_deb_src; then
  entry=$(targets | awk -v s="$suite" '$1 == "Packages" && $2 == s && $3 == "main" { print $4, $5; exit }')
  uri=${entry%% *}
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  uri=${uri%/}
  signed_by=""
  if [ -n "$entry" ]; then
    signed_by=$(signed_by_of_entry "${entry#* }")
  fi
  file=/etc/apt/sources.list.d/veyra-deb-src.sources
  echo "fetch-lwip: adding the deb-src entry $uri $suite main to $file"
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    if [ -n "$signed_by" ]; then echo "Signed-By: $signed_by"; fi
  } | "${sudo_cmd[@]}" tee "$file.tmp" >/dev/null
  "${sudo_cmd[@]}" mv "$file.tmp" "$file"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download sandbox user writes here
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
apt-get source --download-only -qq "lwip=$version" >/dev/null
dpkg-source -x lwip_*.dsc lwip >/dev/null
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
