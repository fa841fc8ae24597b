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

# The configured sources, in both formats apt reads: one-line entries in
# sources.list and *.list, deb822 stanzas in *.sources. Prints "present" when
# an enabled deb-src entry serves the suite's main component; otherwise the
# entry to add, in the format of the suite's binary entry with the same
# options (apt refuses a deb-src whose Signed-By differs from its deb's).
plan_deb_src() {
  local sourcelist=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
  eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  python3 - "$suite" "$sourcelist" "$parts" <<'PY'
import glob, os, re, sys

suite, sourcelist, parts = sys.argv[1:4]
entries = []  # (format, types, uris, suites, components, enabled, options)

def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""

def one_line(path):
    for line in read(path).splitlines():
        line = line.split("#", 1)[0].strip()
        m = re.match(r"(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if m:
            entries.append(("list", {m.group(1)}, [m.group(3)], [m.group(4)],
                            m.group(5).split(), True, m.group(2) or ""))

def deb822(path):
    for stanza in re.split(r"\n[ \t]*\n", read(path)):
        fields, raw, key = {}, {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
                raw[key].append(line)
                continue
            if ":" in line:
                name, value = line.split(":", 1)
                key = name.strip().lower()
                fields[key] = value.strip()
                raw[key] = [line]
        if "types" in fields:
            enabled = fields.get("enabled", "yes").lower() not in ("no", "false", "0")
            entries.append(("sources", set(fields["types"].split()),
                            fields.get("uris", "").split(), fields.get("suites", "").split(),
                            fields.get("components", "").split(), enabled,
                            "\n".join(raw.get("signed-by", []))))

if os.path.isfile(sourcelist):
    one_line(sourcelist)
for path in sorted(glob.glob(os.path.join(parts, "*.list"))):
    one_line(path)
for path in sorted(glob.glob(os.path.join(parts, "*.sources"))):
    deb822(path)

def serves(e, kind):
    return e[5] and kind in e[1] and suite in e[3] and "main" in e[4]

if any(serves(e, "deb-src") for e in entries):
    print("present")
    sys.exit(0)
binary = next((e for e in entries if serves(e, "deb")), None)
if binary is None:
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    print("Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main" % suite)
    if os.path.exists(keyring):
        print("Signed-By: " + keyring)
elif binary[0] == "list":
    print("deb-src %s%s %s main" % ("[%s] " % binary[6] if binary[6] else "", binary[2][0], suite))
else:
    print("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main" % (binary[2][0], suite))
    if binary[6]:
        print(binary[6])
PY
}

plan=$(plan_deb_src)
if [ "$plan" != present ]; then
  parts=/etc/apt/sources.list.d/
  eval "$(apt-config shell parts Dir::Etc::sourceparts/d)"
  case "$plan" in
    Types:*) file=${parts%/}/veyra-deb-src.sources ;;
    *) file=${parts%/}/veyra-deb-src.list ;;
  esac
  echo "fetch-lwip: adding a $suite deb-src entry in $file"
  printf '%s\n' "$plan" | "${sudo_cmd[@]}" tee "$file.tmp" >/dev/null
  "${sudo_cmd[@]}" mv "$file.tmp" "$file"
fi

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
