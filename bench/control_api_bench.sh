#!/usr/bin/env bash
# Requests per second of the control API: wrk (8 connections, the session
# token from the token file in an Authorization header) on one API route of
# the program, beside wrk on nginx serving a static JSON file of the same
# size, in rounds with the order rotated; ratio of the same round. Goal: the
# control API answers at least half as many requests per second as nginx.
#
# The control API closes each connection after its answer, nginx keeps them
# open; nginx with keep-alive turned off is measured too, to show what the
# connection per request costs on its own.
#
#   bench/control_api_bench.sh BUILD_FOLDER
#       (QUICK=1, ROUNDS=N, BENCH_SECONDS=N, KEEP=1; API_PATH=/api/... to measure
#        another route; by default /api/status, or /api/mitm/hosts where the
#        program has no status route)
set -euo pipefail
build=${1:?build folder}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BENCH_TIMEOUT=${CONTROL_BENCH_TIMEOUT:-600} bench_python "$build" <<'PY'
import http.client, os, re, socket, statistics, subprocess, sys, tempfile, time

build = os.path.abspath(sys.argv[1])
veyra = os.path.join(build, "app", "veyra")
if not os.access(veyra, os.X_OK):
    sys.exit("control_api_bench: %s is missing (build the veyra target)" % veyra)
QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "5"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "2" if QUICK else "5"))
GOAL = 0.5

T = tempfile.mkdtemp(prefix="veyra-control-bench-")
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

def wait_port(name, p, port, deadline=30):
    end = time.time() + deadline
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if p.poll() is not None or time.time() > end:
                sys.exit("control_api_bench: %s did not start (logs in %s)" % (name, T))
            time.sleep(0.05)

# The program, with the controller on a port of its own and no secret: it
# makes a session token and writes it to its token file.
CONTROL = free_port()
home = os.path.join(T, "home")
os.makedirs(home)
profile = write("veyra.conf", """[General]
loglevel = notify
interface = 127.0.0.1
port = 0
socks-interface = 127.0.0.1
socks-port = 0
dns-server = 127.0.0.1
external-http-controller = 127.0.0.1:%d

[Rule]
FINAL,DIRECT
""" % CONTROL)
veyra_log = open(os.path.join(T, "veyra.log"), "ab")
vp = subprocess.Popen([veyra, "--profile", profile], stdout=subprocess.DEVNULL, stderr=veyra_log,
                      stdin=subprocess.DEVNULL, start_new_session=True, cwd=home,
                      env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config")))
procs.append(vp)
wait_port("veyra", vp, CONTROL)
token_path = os.path.join(home, "Veyra", "Share", "control-token")
end = time.time() + 10
while not (os.path.exists(token_path) and os.path.getsize(token_path) > 0):
    if time.time() > end:
        sys.exit("control_api_bench: no token file at %s" % token_path)
    time.sleep(0.05)
with open(token_path) as f:
    token = f.read().strip()

def ask(path):
    c = http.client.HTTPConnection("127.0.0.1", CONTROL, timeout=10)
    c.request("GET", path, headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body

path = os.environ.get("API_PATH")
if not path:
    path = "/api/status"
    if ask(path)[0] == 404:
        path = "/api/mitm/hosts"
status, body = ask(path)
if status != 200:
    sys.exit("control_api_bench: GET %s answered %d: %r" % (path, status, body[:300]))

# nginx: the same bytes as a static file, once with keep-alive (its
# default) and once closing each connection as the control API does.
os.makedirs(os.path.join(T, "www"))
with open(os.path.join(T, "www", "api.json"), "wb") as f:
    f.write(body)
KEEP_ALIVE, CLOSE = free_port(), free_port()
ng = subprocess.Popen(["nginx", "-p", T, "-c", write("nginx.conf", """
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
  default_type application/json;
  server { listen 127.0.0.1:%(keep)d; root %(T)s/www; }
  server { listen 127.0.0.1:%(close)d; root %(T)s/www; keepalive_timeout 0; }
}
""" % {"T": T, "keep": KEEP_ALIVE, "close": CLOSE}), "-g", "daemon off;"],
    stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
    start_new_session=True, cwd=T)
procs.append(ng)
wait_port("nginx", ng, KEEP_ALIVE)
wait_port("nginx", ng, CLOSE)

def wrk(name, port, target):
    argv = ["wrk", "-t", "2", "-c", "8", "-d", "%ds" % SECONDS, "--timeout", "5s",
            "-H", "Authorization: Bearer " + token, "http://127.0.0.1:%d%s" % (port, target)]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=SECONDS + 60)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", r.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    if bad:
        print("    note: %s: %d non-2xx answers" % (name, int(bad.group(1))), flush=True)
    errors = re.search(r"Socket errors: connect (\d+), read \d+, write (\d+), timeout (\d+)",
                       r.stdout)
    if errors and any(int(x) for x in errors.groups()):
        print("    note: %s: %s" % (name, errors.group(0)), flush=True)
    return float(m.group(1)) if m else 0.0

contenders = [("veyra-control-api", CONTROL, path), ("nginx-keep-alive", KEEP_ALIVE, "/api.json"),
              ("nginx-close", CLOSE, "/api.json")]
per = {name: [] for name, _, _ in contenders}
for r in range(ROUNDS):
    n = r % len(contenders)
    for name, port, target in contenders[n:] + contenders[:n]:
        per[name].append(wrk(name, port, target))

print("  GET %s with the session token, %d-byte JSON answer, 8 connections "
      "[req/s, higher is better]" % (path, len(body)))
for name, values in per.items():
    print("    %-40s median %10.1f   rounds %s" % (
        name, statistics.median(values), " ".join("%.1f" % v for v in values)))
ratios = {}
for a, b in [("veyra-control-api", "nginx-keep-alive"), ("veyra-control-api", "nginx-close")]:
    rs = [x / y if y else float("nan") for x, y in zip(per[a], per[b])]
    ratios[b] = statistics.median(rs)
    print("    %-40s ratio  %10.2f   rounds %s" % (
        a + " / " + b, ratios[b], " ".join("%.2f" % x for x in rs)))
print("    goal: veyra-control-api / nginx-keep-alive >= %.1f: %s" % (
    GOAL, "met" if ratios["nginx-keep-alive"] >= GOAL else "NOT met"))
PY
