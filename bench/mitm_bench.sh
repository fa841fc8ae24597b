#!/usr/bin/env bash
# What HTTPS interception costs through the HTTP listener: HTTPS GETs of a
# 1 KiB file from a local nginx TLS origin (www.test.local), each on a new
# connection, made one after another by one curl and 50 at once by curl
# --parallel, through
#   - the program with the origin on its [MITM] host list (intercepted),
#   - the program with the origin not on the list (an opaque CONNECT tunnel),
#   - mitmproxy's mitmdump as a regular intercepting proxy,
#   - and straight to nginx as the baseline of added latency,
# in rounds with the order rotated (the machine is shared, so the figures
# that count are the ratios of the same round). Also the first request to a
# new origin through a fresh process (the program issues a leaf into an empty
# certificate folder; mitmdump issues one into its empty memory cache) beside
# the second one, which finds the leaf stored. Goal: intercepted requests per
# second at least 3x those of mitmdump.
#
#   bench/mitm_bench.sh BUILD_FOLDER
#       REQUESTS=N (2000)  PARALLEL=N (50)  ROUNDS=N (3)  FIRST_RUNS=N (3)
#       QUICK=1 (200 requests, one round, one fresh start)  KEEP=1 (keep files)
#
# Exit status 1 when a path failed (such as the intercepted one while the
# listener does not intercept yet); the paths that worked are still reported.
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$here/lib.sh"
BENCH_PARTS="$here/mitm_common.py" BENCH_TIMEOUT=${MITM_BENCH_TIMEOUT:-2400} \
    bench_python "$build" "$here/mitm_bench_addon.py" <<'PY'
import os, statistics, subprocess, sys, time

build = os.path.abspath(sys.argv[1])
lab = MitmLab("mitm_bench", os.path.join(build, "app", "veyra"), sys.argv[2])
lab.require("nginx", "curl", "openssl", "mitmdump")
QUICK = os.environ.get("QUICK") == "1"
REQUESTS = int(os.environ.get("REQUESTS", "200" if QUICK else "2000"))
PARALLEL = int(os.environ.get("PARALLEL", "50"))
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "3"))
FIRST_RUNS = int(os.environ.get("FIRST_RUNS", "1" if QUICK else "3"))
NAME = lab.NAME
path, write, stop = lab.path, lab.write, lab.stop
failed = []

# --- the origin and the proxies (mitm_common.py) ---------------------------------
lab.make_certificates()
os.makedirs(path("www"))
with open(path("www/1k"), "wb") as f:
    f.write(b"k" * 1024)
lab.start_nginx()
ORIGIN = lab.origin_port
URL = "https://%s:%d/1k" % (NAME, ORIGIN)
start_veyra = lab.start_veyra

def start_mitmdump():
    return lab.start_mitmdump()

# --- the client ---------------------------------------------------------------
# Every request gets a connection of its own in every path, since the
# intercepted path closes each decrypted connection after one request:
# "Connection: close" makes nginx (or the interceptor) close it after the
# answer, and curl then opens the next one anew, CONNECT included.
# (--no-keepalive would not do it: it only turns off TCP keep-alive probes.)
# --no-sessionid keeps curl from resuming TLS sessions, so each request is a
# full handshake in every path whatever the proxies' session caches do.
# --http1.1 keeps all paths on the same protocol. -q: no ~/.curlrc.
CURL_ENV = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
FORMAT = "%{http_code} %{num_connects} %{time_total}\\n"

def curl_argv(proxy_port, cacert):
    argv = ["curl", "-q", "--silent", "--show-error", "--http1.1", "--no-sessionid",
            "-H", "Connection: close", "--cacert", cacert, "--max-time", "30",
            "-w", FORMAT]
    if proxy_port:
        # curl hands the name to the proxy and never resolves it itself.
        argv += ["-x", "http://127.0.0.1:%d" % proxy_port, "--noproxy", ""]
    else:
        argv += ["--noproxy", "*", "--resolve", "%s:%d:127.0.0.1" % (NAME, ORIGIN)]
    return argv

def one(proxy_port, cacert):
    """One request: (seconds, None) or (None, curl's complaint)."""
    r = subprocess.run(curl_argv(proxy_port, cacert) + ["-o", "/dev/null", URL],
                       capture_output=True, text=True, timeout=60, env=CURL_ENV)
    fields = r.stdout.split()
    if r.returncode != 0 or not fields or fields[0] != "200":
        said = r.stderr.strip().splitlines()
        return None, (said[0] if said else "answer %s" % (fields[:1] or ["none"])[0])
    return float(fields[2]), None

LIST = write("urls.conf", "".join('url = "%s"\noutput = "/dev/null"\n' % URL
                                  for _ in range(REQUESTS)))

def run(proxy_port, cacert, parallel):
    """REQUESTS requests: (requests per second, per-request seconds) or None."""
    argv = curl_argv(proxy_port, cacert) + ["--config", LIST]
    if parallel:
        argv += ["--parallel", "--parallel-max", str(PARALLEL)]
    t0 = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=REQUESTS * 2 + 120,
                       env=CURL_ENV)
    wall = time.monotonic() - t0
    rows = [line.split() for line in r.stdout.splitlines() if line.strip()]
    good = [row for row in rows if len(row) == 3 and row[0] == "200"]
    if r.returncode != 0 or len(good) != REQUESTS:
        print("    note: %d of %d answered 200 (curl exit %d) %s" % (
            len(good), REQUESTS, r.returncode, r.stderr.strip().splitlines()[-1:]), flush=True)
        return None
    connects = sum(int(row[1]) for row in good)
    if connects < REQUESTS:
        print("    note: %d connections for %d requests" % (connects, REQUESTS), flush=True)
    return REQUESTS / wall, [float(row[2]) for row in good]

def ms(seconds):
    return seconds * 1000.0

# --- first request to a new origin ----------------------------------------------
# A fresh process each time; the second request finds the leaf stored.
firsts = {}
def first_requests(label, starter, cacert):
    got = []
    for _ in range(FIRST_RUNS):
        proc, port = starter()
        a, err = one(port, cacert)
        b, err2 = one(port, cacert) if a is not None else (None, None)
        stop(proc)
        if a is None or b is None:
            return err or err2
        got.append((a, b))
    firsts[label] = got
    return None

MITM_CA = lab.mitm_ca
ORIGIN_CA = lab.origin_ca
MITMDUMP_CA = lab.mitmdump_ca

def veyra_starter(intercepted):
    def s():
        v = start_veyra(intercepted)
        return v.proc, v.http
    return s

# curl trusts only the interception CA on the intercepted path: an opaque
# tunnel (the listener not intercepting) shows as a certificate error.
err = first_requests("veyra intercepted", veyra_starter(True), MITM_CA)
if err:
    failed.append("veyra intercepted")
    print("mitm_bench: the intercepted path does not work: curl through the HTTP listener "
          "with %s on the [MITM] list, trusting only the interception CA, said:\n    %s\n"
          "  (a certificate error means the listener passed the connection through instead "
          "of intercepting it; the program's logs are veyra-mitm-*.log in the files KEEP=1 keeps)"
          % (NAME, err),
          file=sys.stderr, flush=True)
err = first_requests("veyra not intercepted", veyra_starter(False), ORIGIN_CA)
if err:
    failed.append("veyra not intercepted")
    print("mitm_bench: the not-intercepted path does not work: %s" % err, file=sys.stderr)
err = first_requests("mitmdump", start_mitmdump, MITMDUMP_CA)
if err:
    failed.append("mitmdump")
    print("mitm_bench: the mitmdump path does not work: %s" % err, file=sys.stderr)

# --- throughput and latency -------------------------------------------------------
paths = [("direct (nginx)", None, ORIGIN_CA)]
if "veyra intercepted" not in failed:
    paths.append(("veyra intercepted", start_veyra(True).http, MITM_CA))
if "veyra not intercepted" not in failed:
    paths.append(("veyra not intercepted", start_veyra(False).http, ORIGIN_CA))
if "mitmdump" not in failed:
    paths.append(("mitmdump", start_mitmdump()[1], MITMDUMP_CA))
# One request each, so the throughput runs find the leaves stored.
for label, port, cacert in paths:
    one(port, cacert)

print("mitm_bench: %d HTTPS requests per run, a new connection each, %d rounds" % (
    REQUESTS, ROUNDS), flush=True)
seq = {label: [] for label, _, _ in paths}
par = {label: [] for label, _, _ in paths}
lat = {label: [] for label, _, _ in paths}
for r in range(ROUNDS):
    k = r % len(paths)
    for label, port, cacert in paths[k:] + paths[:k]:
        for parallel in (False, True):
            got = run(port, cacert, parallel)
            if got is None:
                if label not in failed:
                    failed.append(label)
                got = (float("nan"), [])
            (par if parallel else seq)[label].append(got[0])
            if not parallel:
                lat[label] += got[1]
            print("  round %d  %-24s %-10s %9.1f req/s" % (
                r + 1, label, "%d at once" % PARALLEL if parallel else "sequential", got[0]),
                flush=True)

def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")

direct_latency = med(lat["direct (nginx)"])
print()
print("  HTTPS GET of 1 KiB, one connection per request [req/s higher is better; ms lower]")
print("    %-24s %12s %12s %12s %12s" % ("path", "sequential", "%d at once" % PARALLEL,
                                         "median ms", "added ms"))
for label, _, _ in paths:
    m = med(lat[label])
    print("    %-24s %12.1f %12.1f %12.3f %12.3f" % (
        label, med(seq[label]), med(par[label]), ms(m), ms(m - direct_latency)))

if firsts:
    print()
    print("  first request through a fresh process (new origin) and the second one (stored leaf) [ms]")
    for label, got in firsts.items():
        print("    %-24s first %9.1f   second %9.1f   (%d fresh starts)" % (
            label, ms(med([a for a, _ in got])), ms(med([b for _, b in got])), len(got)))

def ratio(a, b, table):
    if a not in table or b not in table:
        return "n/a (%s)" % ", ".join(x for x in (a, b) if x in failed or x not in table)
    rs = [x / y if y else float("nan") for x, y in zip(table[a], table[b])]
    return "%.2f   rounds %s" % (med(rs), " ".join("%.2f" % x for x in rs))

def added(a, b):
    if a not in lat or b not in lat or not lat[a] or not lat[b]:
        return "n/a"
    return "%+.3f ms" % ms(med(lat[a]) - med(lat[b]))

print()
print("  ratios (same round)")
for a, b, note in [("veyra intercepted", "mitmdump", "   goal >= 3"),
                   ("veyra intercepted", "veyra not intercepted", ""),
                   ("veyra not intercepted", "mitmdump", "")]:
    print("    %-46s sequential %s%s" % (a + " / " + b, ratio(a, b, seq), note))
    print("    %-46s %d at once  %s%s" % ("", PARALLEL, ratio(a, b, par), note))
print("  median latency per request, stored leaf")
print("    intercepted - not intercepted   %s" % added("veyra intercepted", "veyra not intercepted"))
print("    intercepted - mitmdump          %s" % added("veyra intercepted", "mitmdump"))
if failed:
    print("mitm_bench: failed paths: %s" % ", ".join(failed), file=sys.stderr)
    sys.exit(1)
PY
