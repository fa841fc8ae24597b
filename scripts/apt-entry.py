#!/usr/bin/env python3
"""Plans one apt source entry.

Prints "present" when an enabled entry of KIND (deb or deb-src) already serves
SUITE's main component; otherwise the entry to add, in the format of the
release's binary entry (bookworm's for bookworm-backports) with its mirror and
options: apt refuses a deb-src whose Signed-By differs from its deb's.

Usage: apt-entry.py KIND SUITE SOURCELIST PARTS_DIR
"""
import glob, os, re, sys

kind, suite, sourcelist, parts = sys.argv[1:5]
base = suite.split("-")[0]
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

def serves(e, types, suite):
    return e[5] and types in e[1] and suite in e[3] and "main" in e[4]

if any(serves(e, kind, suite) for e in entries):
    print("present")
    sys.exit(0)
# The model is the binary entry of the release the suite belongs to
# (bookworm for bookworm-backports).
binary = next((e for e in entries if serves(e, "deb", base)), None)
if binary is None:
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    print("Types: %s\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main" % (kind, suite))
    if os.path.exists(keyring):
        print("Signed-By: " + keyring)
elif binary[0] == "list":
    print("%s %s%s %s main" % (kind, "[%s] " % binary[6] if binary[6] else "", binary[2][0], suite))
else:
    print("Types: %s\nURIs: %s\nSuites: %s\nComponents: main" % (kind, binary[2][0], suite))
    if binary[6]:
        print(binary[6])
