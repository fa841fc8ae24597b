#!/usr/bin/env python3
"""Refuses an #include that points from an area to one at its own or a higher layer.

The layer order is the numbered list under "## Layers" in docs/ARCHITECTURE.md:
each item names one or more folders in backticks; an area may use only the
folders of items with a lower number. Includes are bare file names resolved
through each area's include folder, so a header is found by its name (or by
the tail of its path when the include spells one).

One rule more keeps the transports folder whole: the transport layers'
headers (every header in QVNetKit/transports but QVTransportStack.h, the
errors, the key schedule, the ECH configuration parser and the AnyTLS
session, stream and padding scheme) are
included only inside that folder and by tests, fuzz targets and their
support headers; any other file gets its stack from QVTransportStack.h, so a
layer is assembled in one place.

Known offending includes that are still being moved are listed, one
`path: header` a line, in scripts/layer-exceptions.txt. The list may only
shrink: an entry that no longer matches an offending include is an error
too, so a fixed include takes its exception with it.

Usage: check-layers.py [--root DIR] [--list-upward]
  exit 0 clean, 1 on a broken rule, 2 on bad input; --list-upward prints every
  offending include in the exceptions file's format (to start or trim the list).
"""
import argparse
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LAYER_ITEM = re.compile(r"^(\d+)\.\s+(.*)$")
FOLDER = re.compile(r"`([A-Za-z0-9_./-]+)/?`")

TRANSPORTS = "QVNetKit/transports"
TRANSPORT_BUILDER = "QVTransportStack.h"
# What else of the folder every area may read: the errors its TLS layers
# report, the TLS 1.3 key schedule that QUIC's packet protection shares, and
# the ECH configuration parser the resolver checks HTTPS records with; and the
# AnyTLS session, its streams and padding scheme, which carry streams over a
# stream they are given and stack nothing, for the AnyTLS pool and adapters;
# and the HTTP/2 client session, which does no I/O and stacks nothing, for the
# DNS-over-HTTPS connections.
TRANSPORT_PUBLIC = {TRANSPORT_BUILDER, "QVTransportErrors.h", "tls13_hkdf.h", "QVECHConfig.h",
                    "QVAnyTLSSession.h", "QVAnyTLSStream.h", "QVAnyTLSPaddingScheme.h",
                    "QVHTTP2ClientSession.h"}
# Tests, fuzz targets and the headers they share may reach a single layer.
TEST_NAMES = ("*_test.cpp", "*_fuzz.cpp", "*TestSupport*.h", "*FuzzSupport*.h",
              "*Fixture*.h", "*TestPeers*.h", "*test_peers*.h", "*_test_*.h")


def is_test_file(relpath):
    name = os.path.basename(relpath)
    return any(fnmatch.fnmatchcase(name, pattern) for pattern in TEST_NAMES)


def is_transport_layer(relpath):
    return (os.path.dirname(relpath) == TRANSPORTS and relpath.endswith((".h", ".hpp"))
            and os.path.basename(relpath) not in TRANSPORT_PUBLIC)


class InputError(Exception):
    pass


def read_layers(root):
    """[(rank, folder)] from the numbered list of the Layers section."""
    path = os.path.join(root, "docs", "ARCHITECTURE.md")
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}")
    section = re.search(r"^## Layers\s*$(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        raise InputError(f"{path}: no '## Layers' section")
    layers = []
    for line in section.group(1).splitlines():
        m = LAYER_ITEM.match(line)
        if not m:
            continue
        rank = int(m.group(1))
        # Only the item's lead (before the dash) names folders; the prose after
        # it may mention files in backticks.
        lead = re.split(r"\s[—-]\s", m.group(2), maxsplit=1)[0]
        for folder in FOLDER.findall(lead):
            folder = folder.rstrip("/")
            if not os.path.isdir(os.path.join(root, folder)):
                raise InputError(f"{path}: layer {rank} names `{folder}`, which is not a folder")
            layers.append((rank, folder))
    if not layers:
        raise InputError(f"{path}: the Layers section lists no folders")
    return layers


def area_of(relpath, layers):
    """The deepest listed folder holding relpath, or None."""
    best = None
    for rank, folder in layers:
        if relpath == folder or relpath.startswith(folder + "/"):
            if best is None or len(folder) > len(best[1]):
                best = (rank, folder)
    return best


def source_files(root, layers):
    for _, folder in layers:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if d not in ("corpus", "build"))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def read_exceptions(root):
    path = os.path.join(root, "scripts", "layer-exceptions.txt")
    entries = {}
    if not os.path.exists(path):
        return entries
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        source, sep, header = line.partition(":")
        if not sep or not header.strip():
            raise InputError(f"{path}:{number}: expected 'path: header'")
        entries[(source.strip(), header.strip())] = number
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--list-upward", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    try:
        layers = read_layers(root)
        exceptions = read_exceptions(root)
    except InputError as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2

    files = list(dict.fromkeys(source_files(root, layers)))
    headers = {}
    for rel in files:
        if rel.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(rel), []).append(rel)

    broken = []
    used_exceptions = set()
    for rel in files:
        rank, folder = area_of(rel, layers)
        try:
            lines = open(os.path.join(root, rel), encoding="utf-8", errors="replace").readlines()
        except OSError as e:
            print(f"check-layers: {rel}: {e.strerror}", file=sys.stderr)
            return 2
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            spelled = m.group(1)
            candidates = [h for h in headers.get(os.path.basename(spelled), [])
                          if h.endswith("/" + spelled) or h == spelled]
            own = [h for h in candidates if area_of(h, layers)[1] == folder]
            if own or not candidates:
                continue  # the area's own header, or a system/third-party one
            target = candidates[0]
            target_rank, target_folder = area_of(target, layers)
            problems = []
            if target_rank >= rank:
                where = "its own layer" if target_rank == rank else "a higher layer"
                problems.append(f"{rel}:{number}: includes \"{spelled}\" of {target_folder} "
                                f"({where}, {target_rank}); {folder} (layer {rank}) may use only "
                                f"layers below {rank}")
            if (is_transport_layer(target) and folder != TRANSPORTS
                    and not is_test_file(rel)):
                problems.append(f"{rel}:{number}: includes \"{spelled}\", a transport layer; "
                                f"outside {TRANSPORTS} a stack comes from {TRANSPORT_BUILDER}")
            if not problems:
                continue
            if args.list_upward:
                print(f"{rel}: {spelled}")
                continue
            if (rel, spelled) in exceptions:
                used_exceptions.add((rel, spelled))
                continue
            broken.extend(problems)

    if args.list_upward:
        return 0
    for key, number in sorted(exceptions.items(), key=lambda kv: kv[1]):
        if key not in used_exceptions:
            broken.append(f"scripts/layer-exceptions.txt:{number}: '{key[0]}: {key[1]}' "
                          f"no longer breaks a layer rule; remove the entry")

    for message in broken:
        print(message)
    if broken:
        print(f"check-layers: {len(broken)} broken layer rule(s); the order is in "
              f"docs/ARCHITECTURE.md", file=sys.stderr)
        return 1
    print(f"check-layers: {len(files)} files follow the layer order"
          + (f" ({len(exceptions)} listed exceptions)" if exceptions else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
