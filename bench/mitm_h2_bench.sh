#!/usr/bin/env bash
# What HTTPS interception costs on one large HTTP/2 download: curl --http2
# fetches a 1 GiB file (sparse, so the disk plays no part) from a local nginx
# TLS origin speaking HTTP/2 (www.test.local), through
#   - the program with the origin on its [MITM] host list (intercepted: the
#     connection is HTTP/2 toward curl and toward nginx, the stream decided
#     by the interception processor and its body streamed under flow control),
#   - the program with the origin not on the list (an opaque CONNECT tunnel),
#   - mitmproxy's mitmdump as a regular intercepting proxy (streaming bodies
#     past 1 MiB, as it would otherwise hold the whole file in memory),
#   - and straight to nginx as the ceiling,
# in rounds with the order rotated (the machine is shared, so the figures
# that count are the ratios of the same round). For each: throughput (MiB/s)
# and the CPU seconds per GiB the proxy process spent (utime + stime of
# /proc/PID/stat, all its threads); for the intercepted path also the
# program's peak resident memory during the transfer (VmHWM, reset before
# each transfer through /proc/PID/clear_refs). Each transfer must be HTTP/2
# on both sides: curl's negotiated version and nginx's log are checked.
# Goal: intercepted HTTP/2 at least 0.5 of the non-intercepted throughput.
#
#   bench/mitm_h2_bench.sh BUILD_FOLDER
#       SIZE_MIB=N (1024)  ROUNDS=N (3)
#       QUICK=1 (128 MiB, one round)  KEEP=1 (keep files)
#
# Exit status 1 when a path failed or was not HTTP/2 on both sides (such as
# the intercepted one while interception falls back to HTTP/1.1); the paths
# that worked are still reported.
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
BENCH_PARTS="$here/mitm_common.py" BENCH_TIMEOUT=${MITM_H2_BENCH_TIMEOUT:-5400} \
    bench_python "$build" "$here/mitm_bench_addon.py" <<'PY'
import os, statistics, subprocess, sys, time

build = os.path.abspath(sys.argv[1])
lab = MitmLab("mitm_h2_bench", os.path.join(build, "app", "veyra"), sys.argv[2])
lab.require("nginx", "curl", "openssl", "mitmdump")
QUICK = os.environ.get("QUICK") == "1"
SIZE_MIB = int(os.environ.get("SIZE_MIB", "128" if QUICK else "1024"))
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "3"))
SIZE = SIZE_MIB << 20
MIB = float(1 << 20)
GIB = float(1 << 30)
TICK = os.sysconf("SC_CLK_TCK")
NAME = lab.NAME

r = subprocess.run(["curl", "--version"], capture_output=True, text=True)
if "HTTP2" not in r.stdout:
    sys.exit("mitm_h2_bench: this curl has no HTTP/2")

# --- the origin and the proxies (mitm_common.py) ---------------------------------
lab.make_certificates()
os.makedirs(lab.path("www"))
with open(lab.path("www/big.bin"), "wb") as f:
    f.truncate(SIZE)
with open(lab.path("www/warm.bin"), "wb") as f:
    f.write(b"w" * 65536)
# The protocol nginx served each request with, and how much it sent.
lab.start_nginx(http="  log_format served '$request_uri|$server_protocol|$body_bytes_sent';",
                server="    access_log %s served;" % lab.path("served.log"), http2=True)
URL = "https://%s:%d/" % (NAME, lab.origin_port)

def served(tag):
    """nginx's (protocol, bytes) for the request tagged `tag`, or None."""
    try:
        with open(lab.path("served.log")) as f:
            for line in f:
                uri, protocol, sent = line.rstrip("\n").split("|")
                if uri.endswith("?" + tag):
                    return protocol, int(sent)
    except (OSError, ValueError):
        pass
    return None

def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return float("nan")

def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def reset_peak(pid):
    """VmHWM starts again from the present resident size (Linux 4.0+)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

# curl trusts only the CA of the path's interceptor (nginx's own CA for the
# tunnel and the direct path): a path that passes the connection on
# undecrypted, or decrypts one it should not, shows as a certificate error.
# -q: no ~/.curlrc; proxy settings of the environment are dropped.
CURL_ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
FORMAT = "%{http_code} %{http_version} %{size_download} %{time_total}"

def fetch(proxy_port, cacert, name, tag):
    """(seconds, curl's HTTP version, nginx's protocol) or (None, complaint)."""
    argv = ["curl", "-q", "--silent", "--show-error", "--http2", "--cacert", cacert,
            "--max-time", "900", "-o", "/dev/null", "-w", FORMAT]
    if proxy_port:
        # curl hands the name to the proxy and never resolves it itself.
        argv += ["-x", "http://127.0.0.1:%d" % proxy_port, "--noproxy", ""]
    else:
        argv += ["--noproxy", "*", "--resolve", "%s:%d:127.0.0.1" % (NAME, lab.origin_port)]
    r = subprocess.run(argv + [URL + name + "?" + tag], capture_output=True, text=True,
                       timeout=960, env=CURL_ENV)
    fields = r.stdout.split()
    if r.returncode != 0 or len(fields) != 4 or fields[0] != "200":
        said = r.stderr.strip().splitlines()
        return None, (said[-1] if said else "answer %s" % (fields[:1] or ["none"])[0])
    size = os.path.getsize(lab.path("www/" + name))
    if int(fields[2]) != size:
        return None, "%s of %d bytes arrived" % (fields[2], size)
    got = None
    deadline = time.time() + 5
    while got is None and time.time() < deadline:
        got = served(tag)
        if got is None:
            time.sleep(0.05)
    return (float(fields[3]), fields[1], got[0] if got else "not logged"), None

failed = []
paths = [("direct (nginx)", None, None, lab.origin_ca)]
veyra_mitm = lab.start_veyra(True)
paths.append(("veyra intercepted", veyra_mitm.http, veyra_mitm.pid, lab.mitm_ca))
veyra_tunnel = lab.start_veyra(False)
paths.append(("veyra CONNECT", veyra_tunnel.http, veyra_tunnel.pid, lab.origin_ca))
mitmdump, mitmdump_port = lab.start_mitmdump(["stream_large_bodies=1m"])
paths.append(("mitmdump", mitmdump_port, mitmdump.pid, lab.mitmdump_ca))

# A small transfer first through each path: the leaves are issued and the
# paths known to work before anything is timed.
usable = []
for label, port, pid, cacert in paths:
    got, err = fetch(port, cacert, "warm.bin", "warm-" + label.replace(" ", "-"))
    if got is None:
        failed.append(label)
        print("mitm_h2_bench: the %s path does not work: %s" % (label, err), file=sys.stderr,
              flush=True)
        if label == "veyra intercepted":
            print("  (a certificate error means the listener passed the connection through "
                  "instead of intercepting it; the program's logs are veyra-mitm-*.log in the "
                  "files KEEP=1 keeps)", file=sys.stderr)
    else:
        usable.append((label, port, pid, cacert))

not_h2 = set()
speed = {label: [] for label, _, _, _ in paths}
cpu = {label: [] for label, _, _, _ in paths}
peaks = []
rest_kib = status_kib(veyra_mitm.pid, "VmRSS")
print("mitm_h2_bench: a %d MiB download over HTTP/2 per transfer, %d round%s" % (
    SIZE_MIB, ROUNDS, "" if ROUNDS == 1 else "s"), flush=True)
for n in range(ROUNDS):
    k = n % len(usable) if usable else 0
    for label, port, pid, cacert in usable[k:] + usable[:k]:
        peak_reset = pid == veyra_mitm.pid and reset_peak(pid)
        before = cpu_seconds(pid) if pid else float("nan")
        got, err = fetch(port, cacert, "big.bin", "r%d-%s" % (n + 1, label.replace(" ", "-")))
        after = cpu_seconds(pid) if pid else float("nan")
        if got is None:
            if label not in failed:
                failed.append(label)
            speed[label].append(float("nan"))
            cpu[label].append(float("nan"))
            print("  round %d  %-20s failed: %s" % (n + 1, label, err), flush=True)
            continue
        seconds, client_version, origin_protocol = got
        mibs = SIZE / MIB / seconds
        per_gib = (after - before) / (SIZE / GIB)
        speed[label].append(mibs)
        cpu[label].append(per_gib)
        h2 = client_version == "2" and origin_protocol == "HTTP/2.0"
        if not h2:
            not_h2.add(label)
        extra = ""
        if pid == veyra_mitm.pid:
            peak = status_kib(pid, "VmHWM")
            peaks.append(peak)
            extra = "  peak RSS %.1f MiB%s" % (peak / 1024.0, "" if peak_reset else " (since start)")
        print("  round %d  %-20s %8.1f MiB/s  %s  curl HTTP/%s, nginx %s%s" % (
            n + 1, label, mibs,
            "cpu %6.2f s/GiB" % per_gib if pid else "               ",
            client_version, origin_protocol, extra), flush=True)

def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")

print()
print("  %d MiB HTTP/2 download [MiB/s higher is better; proxy CPU s/GiB lower is better]" % SIZE_MIB)
print("    %-20s %10s %14s  %s" % ("path", "MiB/s", "CPU s/GiB", "HTTP/2 both sides"))
for label, _, pid, _ in paths:
    if label not in speed or not speed[label]:
        print("    %-20s %10s %14s  %s" % (label, "failed", "", ""))
        continue
    print("    %-20s %10.1f %14s  %s" % (
        label, med(speed[label]), "%.2f" % med(cpu[label]) if pid else "-",
        "no" if label in not_h2 else "yes"))

def ratio(a, b, table):
    if not table.get(a) or not table.get(b):
        return "n/a (%s)" % ", ".join(x for x in (a, b) if not table.get(x))
    rs = [x / y if y else float("nan") for x, y in zip(table[a], table[b])]
    return "%.2f   rounds %s" % (med(rs), " ".join("%.2f" % x for x in rs))

print()
print("  ratios (same round)")
print("    throughput intercepted / CONNECT    %s   goal >= 0.5" % ratio(
    "veyra intercepted", "veyra CONNECT", speed))
print("    throughput intercepted / mitmdump   %s" % ratio("veyra intercepted", "mitmdump", speed))
print("    CPU/GiB    intercepted / CONNECT    %s" % ratio("veyra intercepted", "veyra CONNECT", cpu))
print("    CPU/GiB    intercepted / mitmdump   %s" % ratio("veyra intercepted", "mitmdump", cpu))
if peaks:
    print("  the program's peak resident memory during the intercepted transfers: %.1f MiB "
          "(rounds %s; resident before them %.1f MiB, after them %.1f MiB)" % (
              max(peaks) / 1024.0, " ".join("%.1f" % (p / 1024.0) for p in peaks),
              rest_kib / 1024.0, status_kib(veyra_mitm.pid, "VmRSS") / 1024.0))
if not_h2:
    print("mitm_h2_bench: not HTTP/2 on both sides: %s" % ", ".join(sorted(not_h2)),
          file=sys.stderr)
if failed:
    print("mitm_h2_bench: failed paths: %s" % ", ".join(failed), file=sys.stderr)
if failed or not_h2:
    sys.exit(1)
PY
