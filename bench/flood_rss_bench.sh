#!/usr/bin/env bash
# Resident memory of the program before, during and after connection floods
# against both local listeners: each round holds up to 20,000 connections
# (as many as this shell's descriptor limit allows) from 40 loopback
# addresses, checks that a client from another address still gets through,
# then releases them and waits (at most 60 s) for the memory to come back.
# The goal is within 20% of the level before the first flood.
#
#   bench/flood_rss_bench.sh BUILD_FOLDER [CONNECTIONS] [ROUNDS]
set -euo pipefail
build=${1:?build folder}
connections=${2:-20000}
rounds=${3:-2}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_python "$build" "$connections" "$rounds" <<'PY'
import os, re, resource, selectors, socket, subprocess, sys, tempfile, threading, time

build, wanted, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
veyra = os.path.join(build, "app", "veyra")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = min(wanted, hard - 200)
work = tempfile.mkdtemp(prefix="veyra-flood-")
veyra_run = VeyraProcess(veyra, work, "flood")
proc = veyra_run.proc
ports = veyra_run.http, veyra_run.socks

# A tiny origin the proxied requests go to.
origin = socket.socket()
origin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
origin.bind(("127.0.0.1", 0))
origin.listen(64)
def serve():
    while True:
        c, _ = origin.accept()
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
        finally:
            c.close()
threading.Thread(target=serve, daemon=True).start()
url = "http://127.0.0.1:%d/" % origin.getsockname()[1]

def rss_mb():
    return veyra_run.rss_kib() / 1024.0

def breakdown():
    # Where the resident memory sits: the main heap, other malloc arenas
    # (64 MB reservations), thread stacks (8 MB plus a guard page) and the
    # rest, from the process's mappings.
    kinds = {}
    with open("/proc/%d/smaps" % proc.pid) as f:
        size = 0
        name = ""
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                size = hi - lo
                name = head[5] if len(head) > 5 else ""
            elif head[0] == "Rss:":
                kb = int(head[1])
                if name == "[heap]":
                    kind = "main heap"
                elif name.startswith("["):
                    kind = name
                elif name:
                    kind = "files"
                elif size == 8 << 20 or size == (8 << 20) + 4096:
                    kind = "thread stacks"
                elif size <= 64 << 20 and (lo % (64 << 20)) == 0:
                    kind = "malloc arenas"
                else:
                    kind = "other anonymous"
                kinds[kind] = kinds.get(kind, 0) + kb
    return ", ".join("%s %.1f MB" % (k, v / 1024.0)
                     for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]) if v >= 1024)

def threads():
    return len(os.listdir("/proc/%d/task" % proc.pid))

def request(proxy, source="127.0.0.200"):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "--noproxy", "", "--interface", source,
                        "-x", proxy, url], capture_output=True)
    return r.returncode == 0 and r.stdout == b"ok\n"

http, socks = "http://127.0.0.1:%d" % ports[0], "socks5://127.0.0.1:%d" % ports[1]
for _ in range(20):
    request(http), request(socks)
before = rss_mb()
print("descriptor limit %d: %d connections a round" % (hard, count))
print("RSS before: %.1f MB (%d threads; %s)" % (before, threads(), breakdown()))

def flood():
    held = []
    sources = ["127.0.0.%d" % (2 + i) for i in range(40)]
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.bind((sources[i % len(sources)], 0))
        try:
            s.connect(("127.0.0.1", ports[i % 2]))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            continue
        held.append(s)
        if len(held) % 128 == 0:
            # Let the batch finish its handshake before the backlog fills.
            sel = selectors.DefaultSelector()
            for t in held[-128:]:
                sel.register(t, selectors.EVENT_WRITE)
            deadline = time.time() + 10
            left = 128
            while left and time.time() < deadline:
                left -= len(sel.select(timeout=0.1))
            sel.close()
    return held

peak = before
for r in range(1, rounds + 1):
    begin = time.time()
    held = flood()
    during = rss_mb()
    t0 = time.time()
    ok = request(http) and request(socks)
    took = time.time() - t0
    print("round %d: held %d, RSS during %.1f MB, other client %s (%.2f s)" %
          (r, len(held), during, "served" if ok else "FAILED", took))
    print("  during: %d threads; %s" % (threads(), breakdown()))
    for s in held:
        s.close()
    released = time.time()
    after = rss_mb()
    while time.time() - released < 60 and after > before * 1.2:
        time.sleep(0.5)
        after = rss_mb()
    print("round %d: RSS after %.1f MB (%.1f s after release, %+.0f%% of before)" %
          (r, after, time.time() - released, (after / before - 1) * 100))
    print("  after: %d threads; %s" % (threads(), breakdown()))
ok = after <= before * 1.2
print("RSS within 20%% of before: %s" % ("yes" if ok else "NO"))
veyra_run.stop(timeout=30)
PY
