#!/usr/bin/env bash
# Download throughput of the control API's debug file route: curl fetches a
# 1 GiB file from the program's share folder in 128 MiB ranges (the
# per-request limit; a whole-file request is refused), with the session
# token, beside curl fetching the same file (a hard link, so the same cached
# pages) from nginx with the same ranges; rounds with the order alternated,
# ratio of the same round. Goal: the debug route moves at least half as many
# bytes per second as nginx.
#
#   bench/debug_download_bench.sh BUILD_FOLDER
#       (QUICK=1, ROUNDS=N, KEEP=1; SIZE_MIB=N for another file size)
set -euo pipefail
build=${1:?build folder}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BENCH_TIMEOUT=${DEBUG_BENCH_TIMEOUT:-900} bench_python "$build" <<'PY'
import hashlib, os, statistics, subprocess, sys, tempfile, time, urllib.parse

build = os.path.abspath(sys.argv[1])
veyra = os.path.join(build, "app", "veyra")
if not os.access(veyra, os.X_OK):
    sys.exit("debug_download_bench: %s is missing (build the veyra target)" % veyra)
QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "3"))
SIZE = int(os.environ.get("SIZE_MIB", "1024")) * 1048576
RANGE = 134217728
GOAL = 0.5

T = tempfile.mkdtemp(prefix="veyra-debug-bench-")
procs = []

def cleanup():
    for p in reversed(procs):
        stop_group(p)
    if os.environ.get("KEEP") != "1":
        subprocess.run(["rm", "-rf", T])
_atexit.register(cleanup)

def wait_port(name, port, deadline=30):
    end = time.time() + deadline
    while True:
        try:
            _socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.time() > end:
                sys.exit("debug_download_bench: %s did not start (logs in %s)" % (name, T))
            time.sleep(0.05)

CONTROL = free_port()
v = VeyraProcess(veyra, T, "debug", log=os.path.join(T, "veyra.log"),
                 general="external-http-controller = 127.0.0.1:%d\n" % CONTROL)
wait_port("veyra control API", CONTROL)
share = os.path.join(v.home, "Veyra", "Share")
token_path = os.path.join(share, "control-token")
end = time.time() + 10
while not (os.path.exists(token_path) and os.path.getsize(token_path) > 0):
    if time.time() > end:
        sys.exit("debug_download_bench: no token file at %s" % token_path)
    time.sleep(0.05)
with open(token_path) as f:
    token = f.read().strip()

# The file, in the share root and, hard-linked, in nginx's folder.
blob = os.path.join(share, "bench.bin")
digest = hashlib.sha256()
with open(blob, "wb") as f:
    block = os.urandom(16 * 1048576)
    for i in range(SIZE // len(block)):
        chunk = bytes([i & 0xFF]) + block[1:]
        digest.update(chunk)
        f.write(chunk)
os.makedirs(os.path.join(T, "www"))
os.link(blob, os.path.join(T, "www", "bench.bin"))

NGINX = free_port()
conf = os.path.join(T, "nginx.conf")
with open(conf, "w") as f:
    f.write("""
user root root;
worker_processes 2;
pid %(T)s/nginx.pid;
error_log %(T)s/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path %(T)s/nb; proxy_temp_path %(T)s/np; fastcgi_temp_path %(T)s/nf;
  uwsgi_temp_path %(T)s/nu; scgi_temp_path %(T)s/ns;
  default_type application/octet-stream;
  server { listen 127.0.0.1:%(port)d; root %(T)s/www; }
}
""" % {"T": T, "port": NGINX})
ng = subprocess.Popen(["nginx", "-p", T, "-c", conf, "-g", "daemon off;"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                      stdin=subprocess.DEVNULL, start_new_session=True, cwd=T)
procs.append(ng)
wait_port("nginx", NGINX)

debug_url = "http://127.0.0.1:%d/api/debug/file?root=share&path=bench.bin" % CONTROL
nginx_url = "http://127.0.0.1:%d/bench.bin" % NGINX
ranges = [(s, min(s + RANGE, SIZE) - 1) for s in range(0, SIZE, RANGE)]

def curl(url, first, last, out="/dev/null"):
    argv = ["curl", "-s", "--noproxy", "*", "--max-time", "120", "-r", "%d-%d" % (first, last),
            "-H", "Authorization: Bearer " + token, "-o", out, "-w", "%{http_code} %{size_download}",
            url]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=180)
    status, size = (r.stdout.split() + ["0", "0"])[:2]
    if status != "206" or int(size) != last - first + 1:
        sys.exit("debug_download_bench: %s range %d-%d answered %s with %s bytes" % (
            url, first, last, status, size))

def download(url):
    start = time.perf_counter()
    for first, last in ranges:
        curl(url, first, last)
    return SIZE / (time.perf_counter() - start) / 1048576

# Whole requests of the large file are refused; the ranges reassemble it.
whole = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                        "-H", "Authorization: Bearer " + token, debug_url],
                       capture_output=True, text=True, timeout=60).stdout
if whole != "413":
    sys.exit("debug_download_bench: a whole-file request answered %s, not 413" % whole)
check = hashlib.sha256()
part = os.path.join(T, "part.bin")
for first, last in ranges:
    curl(debug_url, first, last, part)
    with open(part, "rb") as f:
        check.update(f.read())
os.unlink(part)
if check.hexdigest() != digest.hexdigest():
    sys.exit("debug_download_bench: the ranges do not reassemble the file")

contenders = [("veyra-debug-file", debug_url), ("nginx", nginx_url)]
per = {name: [] for name, _ in contenders}
for name, url in contenders:
    download(url)  # warm-up
for r in range(ROUNDS):
    order = contenders if r % 2 == 0 else contenders[::-1]
    for name, url in order:
        per[name].append(download(url))

print("  %d MiB file in %d ranges of %d MiB, curl -r, one range at a time [MiB/s, higher is "
      "better]" % (SIZE // 1048576, len(ranges), RANGE // 1048576))
for name, values in per.items():
    print("    %-40s median %10.1f   rounds %s" % (
        name, statistics.median(values), " ".join("%.1f" % x for x in values)))
rs = [a / b if b else float("nan") for a, b in zip(per["veyra-debug-file"], per["nginx"])]
ratio = statistics.median(rs)
print("    %-40s ratio  %10.2f   rounds %s" % (
    "veyra-debug-file / nginx", ratio, " ".join("%.2f" % x for x in rs)))
print("    goal: veyra-debug-file / nginx >= %.1f: %s" % (GOAL, "met" if ratio >= GOAL else "NOT met"))
PY
