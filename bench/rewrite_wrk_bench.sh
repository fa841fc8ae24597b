#!/usr/bin/env bash
# What the profile's rewrite lines cost a plain HTTP request through the HTTP
# listener: wrk (keep-alive on the client side, one request per proxied
# connection) through the program with no rewrite lines, and with 1,000 URL
# rewrite lines that never match plus one header rewrite that does, beside
# wrk straight to nginx and through tinyproxy, in rounds with the order
# rotated; ratios of the same round. Goal: the 1,000 lines cost at most 10%
# of the requests per second of the run without lines.
#
#   bench/rewrite_wrk_bench.sh BUILD_FOLDER     (QUICK=1, ROUNDS=N, KEEP=1)
set -euo pipefail
build=${1:?build folder}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BENCH_TIMEOUT=${REWRITE_BENCH_TIMEOUT:-900} bench_python "$build" <<'PY'
import os, re, socket, statistics, subprocess, sys, tempfile, time

build = os.path.abspath(sys.argv[1])
veyra = os.path.join(build, "app", "veyra")
if not os.access(veyra, os.X_OK):
    sys.exit("rewrite_wrk_bench: %s is missing (build the veyra target)" % veyra)
QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "5"))
SECONDS = 2 if QUICK else 5
LINES = 1000

T = tempfile.mkdtemp(prefix="veyra-rewrite-bench-")
os.chmod(T, 0o755)  # tinyproxy runs as nobody
procs = []

def cleanup():
    for p in reversed(procs):
        stop_group(p)
    if os.environ.get("KEEP") != "1":
        subprocess.run(["rm", "-rf", T])
_atexit.register(cleanup)

def write(name, text):
    path = os.path.join(T, name)
    with open(path, "w") as f:
        f.write(text)
    return path

def start(name, argv, port):
    log = open(os.path.join(T, name + ".log"), "ab")
    p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True, cwd=T)
    procs.append(p)
    deadline = time.time() + 15
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p
        except OSError:
            if p.poll() is not None or time.time() > deadline:
                sys.exit("rewrite_wrk_bench: %s did not start" % name)
            time.sleep(0.05)

os.makedirs(os.path.join(T, "www"))
with open(os.path.join(T, "www", "1k"), "wb") as f:
    f.write(b"k" * 1024)
ORIGIN = free_port()
start("nginx", ["nginx", "-p", T, "-c", write("nginx.conf", """
user root root;
worker_processes 2;
pid %(T)s/nginx.pid;
error_log %(T)s/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path %(T)s/nb; proxy_temp_path %(T)s/np; fastcgi_temp_path %(T)s/nf;
  uwsgi_temp_path %(T)s/nu; scgi_temp_path %(T)s/ns;
  default_type application/octet-stream;
  server { listen 127.0.0.1:%(port)d; root %(T)s/www; }
}
""" % {"T": T, "port": ORIGIN}), "-g", "daemon off;"], ORIGIN)

TINY = free_port()
start("tinyproxy", ["tinyproxy", "-d", "-c", write("tinyproxy.conf", """User nobody
Group nogroup
Port %d
Listen 127.0.0.1
Timeout 60
MaxClients 1024
Allow 127.0.0.0/8
LogLevel Error
""" % TINY)], TINY)

url_lines = "".join("^http://never-%d\\.invalid/path/%d http://127.0.0.1/ 302\n" % (i, i)
                    for i in range(LINES))
extra = ("\n[URL Rewrite]\n" + url_lines + "\n[Header Rewrite]\n"
         "^http://127\\.0\\.0\\.1:%d/1k header-add X-Bench 1\n" % ORIGIN)
plain = VeyraProcess(veyra, T, "plain", log=os.path.join(T, "veyra-plain.log"))
lined = VeyraProcess(veyra, T, "lines", log=os.path.join(T, "veyra-lines.log"), extra=extra)
procs += [plain.proc, lined.proc]

LUA = write("proxy.lua", """
request = function()
  local host = "127.0.0.1:" .. os.getenv("ORIGIN_PORT")
  return "GET http://" .. host .. "/1k HTTP/1.1\\r\\nHost: " .. host .. "\\r\\n\\r\\n"
end
""")

def wrk(proxy_port):
    argv = ["wrk", "-t", "2", "-c", "8", "-d", "%ds" % SECONDS, "--timeout", "5s"]
    if proxy_port:
        argv += ["-s", LUA, "http://127.0.0.1:%d/" % proxy_port]
    else:
        argv += ["http://127.0.0.1:%d/1k" % ORIGIN]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=SECONDS + 60,
                       env=dict(os.environ, ORIGIN_PORT=str(ORIGIN)))
    m = re.search(r"Requests/sec:\s+([0-9.]+)", r.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    if bad:
        print("    note: %d non-2xx answers" % int(bad.group(1)), flush=True)
    return float(m.group(1)) if m else 0.0

# The header rewrite must really act, or the lines were never loaded.
with socket.create_connection(("127.0.0.1", lined.http), timeout=10) as s:
    s.sendall(b"GET http://127.0.0.1:%d/1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
        ORIGIN, ORIGIN))
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
if not reply.startswith(b"HTTP/1.1 200"):
    sys.exit("rewrite_wrk_bench: the program with lines did not answer 200:\n%r" % reply[:300])

contenders = [("veyra-no-lines", plain.http), ("veyra-1000-lines", lined.http),
              ("tinyproxy", TINY), ("nginx-direct", None)]
per = {name: [] for name, _ in contenders}
for r in range(ROUNDS):
    for name, port in contenders[r % 4:] + contenders[:r % 4]:
        per[name].append(wrk(port))

print("  plain HTTP GET of 1 KiB through the HTTP listener [req/s, higher is better]")
for name, values in per.items():
    print("    %-34s median %10.1f   rounds %s" % (
        name, statistics.median(values), " ".join("%.1f" % v for v in values)))
for a, b in [("veyra-1000-lines", "veyra-no-lines"), ("veyra-no-lines", "tinyproxy"),
             ("veyra-no-lines", "nginx-direct"), ("veyra-1000-lines", "tinyproxy")]:
    rs = [x / y if y else float("nan") for x, y in zip(per[a], per[b])]
    print("    %-34s ratio  %10.2f   rounds %s" % (
        a + " / " + b, statistics.median(rs), " ".join("%.2f" % x for x in rs)))
PY
