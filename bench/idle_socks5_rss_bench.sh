#!/usr/bin/env bash
# Resident memory per idle relayed connection through the SOCKS5 listener to
# DIRECT: the program runs with a loopback-only profile, a client opens N
# SOCKS5 connections (2,000 by default) to a loopback echo origin, moves
# PRIMER bytes each way on each (16 by default; a larger primer leaves the
# connection idle after bulk), and leaves them all open. The program's
# resident memory is read before the connections are opened and once they
# are all idle; the difference over N is the cost of one idle connection.
# Kernel socket buffers are not part of the process's resident memory.
#
#   bench/idle_socks5_rss_bench.sh BUILD_FOLDER [CONNECTIONS] [PRIMER_BYTES]
set -euo pipefail
build=${1:?build folder}
connections=${2:-2000}
primer=${3:-16}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_python "$build" "$connections" "$primer" <<'PY'
import os, resource, selectors, socket, struct, sys, tempfile, threading, time

build, count, primer = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
veyra = os.path.join(build, "app", "veyra")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if 3 * count + 200 > hard:
    sys.exit("descriptor limit %d is too low for %d connections" % (hard, count))
work = tempfile.mkdtemp(prefix="veyra-idle-")
veyra_run = VeyraProcess(veyra, work, "idle")
socks_port = veyra_run.socks

# An echo origin on one thread: every accepted connection echoes what it gets.
origin = socket.socket()
origin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
origin.bind(("127.0.0.1", 0))
origin.listen(4096)
origin.setblocking(False)
origin_port = origin.getsockname()[1]
held = []
def serve():
    sel = selectors.DefaultSelector()
    sel.register(origin, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is origin:
                try:
                    c, _ = origin.accept()
                except BlockingIOError:
                    continue
                c.setblocking(True)
                held.append(c)
                sel.register(c, selectors.EVENT_READ)
            else:
                c = key.fileobj
                data = c.recv(262144)
                if not data:
                    sel.unregister(c)
                    continue
                c.sendall(data)
threading.Thread(target=serve, daemon=True).start()

def recv_exact(s, n):
    got = b""
    while len(got) < n:
        part = s.recv(n - len(got))
        if not part:
            raise IOError("closed")
        got += part
    return got

def socks_connect():
    s = socket.create_connection(("127.0.0.1", socks_port))
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise IOError("greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
    reply = recv_exact(s, 10)
    if reply[1] != 0:
        raise IOError("connect refused %d" % reply[1])
    payload = os.urandom(primer)
    s.sendall(payload)
    if recv_exact(s, len(payload)) != payload:
        raise IOError("echo differs")
    return s

def settle():
    # Resident memory once it stops moving (the engine's own queues drain).
    last = veyra_run.rss_kib()
    for _ in range(20):
        time.sleep(0.5)
        now = veyra_run.rss_kib()
        if abs(now - last) < 64:
            return now
        last = now
    return last

# A few connections first, so lazily made pools and threads are counted
# before the baseline, not per connection.
for s in [socks_connect() for _ in range(16)]:
    s.close()
time.sleep(1.0)
before = settle()
clients = [socks_connect() for _ in range(count)]
after = settle()
per = (after - before) * 1024.0 / count
print("connections=%d primer=%d rss_before=%.1fMiB rss_idle=%.1fMiB per_connection=%.0fB"
      % (count, primer, before / 1024.0, after / 1024.0, per))
for s in clients:
    s.close()
veyra_run.stop()
PY
