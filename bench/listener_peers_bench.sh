#!/usr/bin/env bash
# The program's listeners and protocol clients beside real peers on loopback,
# as ratios of the same round (the machine may be shared: each row runs in
# rounds with its contenders' order rotated, and the median of the rounds'
# ratios is printed beside each round's own):
#   - new connections per second: SOCKS5 listener to DIRECT vs danted and
#     microsocks (8 clients: connect, 1 KiB GET, close); the HTTP listener
#     under wrk with `Connection: close` vs tinyproxy and nginx direct, and
#     with keep-alive vs nginx direct; time to first byte (p50) of 500
#     parallel 4 MiB downloads through either listener vs direct;
#   - one 1 GiB download through each listener to DIRECT vs direct;
#   - Trojan, Shadowsocks (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305),
#     VMess and VLESS: download throughput through the program vs through
#     the peer's own client (trojan, ss-local, v2ray), and the client
#     process's CPU (user+sys) per GiB vs the peer client's;
#   - idle memory with 2,000 connections open, KiB per connection, through
#     SOCKS5 to DIRECT (vs microsocks, danted) and through a Shadowsocks
#     policy (vs ss-local), and the time to open them vs ss-local's.
# Servers: nginx (origin), danted, microsocks, tinyproxy, ss-server, trojan,
# v2ray; all on 127.0.0.x, targets are IP literals, nothing is resolved.
#
#   bench/listener_peers_bench.sh BUILD_FOLDER
#   QUICK=1 for a smoke run (smaller sizes, one round); ROUNDS=N to override;
#   LISTENER_BENCH_TIMEOUT (seconds, default 2400) bounds the whole run;
#   KEEP=1 keeps the work folder (peers' logs and configurations);
#   SECTIONS=conn,big,proto,mem picks the groups of rows to run.
set -euo pipefail
build=${1:?build folder}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BENCH_TIMEOUT=${LISTENER_BENCH_TIMEOUT:-2400} bench_python "$build" <<'PY'
import atexit, json, os, re, resource, signal, socket, statistics, subprocess, sys, tempfile
import threading, time

build = os.path.abspath(sys.argv[1])
veyra = os.path.join(build, "app", "veyra")
driver = os.path.join(build, "bench", "listener_load_driver")
for f in (veyra, driver):
    if not os.access(f, os.X_OK):
        sys.exit("listener_peers_bench: %s is missing (build the veyra and "
                 "listener_load_driver targets)" % f)

QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "3"))
SECTIONS = os.environ.get("SECTIONS", "conn,big,proto,mem").split(",")
RATE_SECONDS = 1 if QUICK else 3
TTFB_COUNT = 50 if QUICK else 500
BIG_MIB = 64 if QUICK else 1024      # every download, listeners and protocols alike
HOLD = 200 if QUICK else 2000
ORIGINS = 8           # nginx listens on 127.0.0.1 .. 127.0.0.8
CLK = os.sysconf("SC_CLK_TCK")
UUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc"
PASSWORD = "bench-pass-1"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if hard < 3 * HOLD + 1000:
    sys.exit("listener_peers_bench: descriptor limit %d is too low for %d connections" % (
        hard, HOLD))

T = tempfile.mkdtemp(prefix="veyra-peers-bench-")
os.chmod(T, 0o755)  # tinyproxy and danted children run as nobody
LOGS = os.path.join(T, "logs")
os.makedirs(LOGS)
os.chmod(LOGS, 0o777)

procs = []

stop = stop_group

def cleanup():
    for p in reversed(procs):
        stop(p)
    if os.environ.get("KEEP") != "1":
        subprocess.run(["rm", "-rf", T])

atexit.register(cleanup)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
signal.signal(signal.SIGINT, lambda *_: sys.exit(1))

def write(name, text):
    path = os.path.join(T, name)
    with open(path, "w") as f:
        f.write(text)
    return path

def accepts(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False

def start(name, argv, port=None, env=None):
    """A peer in a process group of its own (stopped by that id), logging
    to LOGS/name.log; waits (at most 15 s) until it accepts on `port`."""
    log = open(os.path.join(LOGS, name + ".log"), "ab")
    p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True, env=env, cwd=T)
    procs.append(p)
    deadline = time.time() + 15
    while port and not accepts(port):
        if p.poll() is not None or time.time() > deadline:
            sys.exit("listener_peers_bench: %s did not start (see its log: %s)\n%s" % (
                name, os.path.join(LOGS, name + ".log"),
                open(os.path.join(LOGS, name + ".log"), errors="replace").read()[-2000:]))
        time.sleep(0.05)
    return p

def Veyra(name, proxy_line=None):
    """The program on a profile that sends every connection DIRECT, or to
    the one proxy of proxy_line."""
    v = VeyraProcess(veyra, T, name, proxy_line, os.path.join(LOGS, "veyra-%s.log" % name))
    procs.append(v.proc)
    return v

# ---------------------------------------------------------------- fixtures
www = os.path.join(T, "www")
os.makedirs(www)
with open(os.path.join(www, "1k"), "wb") as f:
    f.write(b"k" * 1024)
with open(os.path.join(www, "1b"), "wb") as f:
    f.write(b"x")
with open(os.path.join(www, "4m"), "wb") as f:
    f.write(os.urandom(4 << 20))
# Sparse: nginx sends zero pages, nothing touches the disk.
with open(os.path.join(www, "big"), "wb") as f:
    f.truncate(BIG_MIB << 20)
subprocess.run(["chmod", "-R", "a+rX", www], check=True)

pki = os.path.join(T, "pki")
os.makedirs(pki)
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", os.path.join(pki, "srv.key"),
                "-out", os.path.join(pki, "srv.crt"),
                "-days", "30", "-subj", "/CN=bench.veyra.test",
                "-addext", "subjectAltName=DNS:bench.veyra.test,IP:127.0.0.1"],
               check=True, capture_output=True, timeout=30)

ORIGIN = free_port()
listens = "".join("    listen 127.0.0.%d:%d;\n" % (i, ORIGIN) for i in range(1, ORIGINS + 1))
nginx_conf = write("nginx.conf", """
user root root;
worker_processes 2;
worker_rlimit_nofile 20000;
pid %(T)s/nginx.pid;
error_log %(T)s/logs/nginx-error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 600;
  keepalive_requests 100000000;
  client_body_temp_path %(T)s/nginx-body;
  proxy_temp_path %(T)s/nginx-proxy;
  fastcgi_temp_path %(T)s/nginx-fastcgi;
  uwsgi_temp_path %(T)s/nginx-uwsgi;
  scgi_temp_path %(T)s/nginx-scgi;
  default_type application/octet-stream;
  server {
%(listens)s    root %(T)s/www;
  }
}
""" % {"T": T, "listens": listens})
start("nginx", ["nginx", "-p", T, "-c", nginx_conf, "-g", "daemon off;"], ORIGIN)

# -------------------------------------------------------------------- peers
DANTE = free_port()
def dante_conf(port):
    return write("danted-%d.conf" % port, """
logoutput: %s/logs/danted-%d.log
internal: 127.0.0.1 port = %d
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    log: error
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    log: error
}
""" % (T, port, port))

def start_danted(name):
    port = free_port()
    argv = ["danted", "-f", dante_conf(port), "-p", os.path.join(T, name + ".pid")]
    return start(name, argv, port), port

def start_microsocks(name):
    port = free_port()
    return start(name, ["microsocks", "-i", "127.0.0.1", "-p", str(port)], port), port

TINY = free_port()
write("tinyproxy.filter", "^127\\.0\\.0\\.[0-9]+$\n")
tiny_conf = write("tinyproxy.conf", """User nobody
Group nogroup
Port %d
Listen 127.0.0.1
Timeout 60
MaxClients 1024
Allow 127.0.0.0/8
LogLevel Error
Filter "%s/tinyproxy.filter"
FilterType ere
FilterDefaultDeny Yes
""" % (TINY, T))

SS_METHODS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]

def ss_server(method):
    port = free_port()
    conf = write("ss-server-%s.json" % method, json.dumps({
        "server": "127.0.0.1", "server_port": port, "password": PASSWORD, "method": method,
        "mode": "tcp_only", "nameserver": "127.0.0.1", "timeout": 600}))
    start("ss-server-" + method, ["ss-server", "-c", conf], port)
    return port

def start_ss_local(name, method, server_port):
    port = free_port()
    conf = write("%s.json" % name, json.dumps({
        "server": "127.0.0.1", "server_port": server_port, "local_address": "127.0.0.1",
        "local_port": port, "password": PASSWORD, "method": method, "mode": "tcp_only",
        "timeout": 600}))
    return start(name, ["ss-local", "-c", conf], port), port

def trojan_pair():
    server_port, client_port = free_port(), free_port()
    server = write("trojan-server.json", json.dumps({
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": server_port,
        "remote_addr": "127.0.0.1", "remote_port": ORIGIN, "password": [PASSWORD], "log_level": 3,
        "ssl": {"cert": os.path.join(pki, "srv.crt"), "key": os.path.join(pki, "srv.key")}}))
    start("trojan-server", ["trojan", "-c", server], server_port)
    client = write("trojan-client.json", json.dumps({
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": client_port,
        "remote_addr": "127.0.0.1", "remote_port": server_port, "password": [PASSWORD],
        "log_level": 3, "ssl": {"verify": False, "verify_hostname": False,
                                "sni": "bench.veyra.test"}}))
    p = start("trojan-client", ["trojan", "-c", client], client_port)
    return server_port, p, client_port

def v2ray_pair():
    vmess, vless = free_port(), free_port()
    loopback = {"rules": [{"type": "field", "ip": ["127.0.0.0/8"], "outboundTag": "direct"}]}
    server = write("v2ray-server.json", json.dumps({
        "log": {"loglevel": "warning"},
        "inbounds": [
            {"listen": "127.0.0.1", "port": vmess, "protocol": "vmess",
             "settings": {"clients": [{"id": UUID, "alterId": 0}]}},
            {"listen": "127.0.0.1", "port": vless, "protocol": "vless",
             "settings": {"clients": [{"id": UUID}], "decryption": "none"}}],
        "outbounds": [{"tag": "block", "protocol": "blackhole"},
                      {"tag": "direct", "protocol": "freedom"}],
        "routing": loopback}))
    start("v2ray-server", ["v2ray", "-config", server], vless)
    clients = {}
    for name, out in (("vmess", {"protocol": "vmess", "settings": {"vnext": [
                          {"address": "127.0.0.1", "port": vmess, "users": [
                              {"id": UUID, "alterId": 0, "security": "aes-128-gcm"}]}]}}),
                      ("vless", {"protocol": "vless", "settings": {"vnext": [
                          {"address": "127.0.0.1", "port": vless, "users": [
                              {"id": UUID, "encryption": "none"}]}]}})):
        port = free_port()
        conf = write("v2ray-client-%s.json" % name, json.dumps({
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks",
                          "settings": {"auth": "noauth", "udp": False}}],
            "outbounds": [out]}))
        clients[name] = (start("v2ray-client-" + name, ["v2ray", "-config", conf], port), port)
    return vmess, vless, clients

# ---------------------------------------------------------------- measures
def run(argv, timeout):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return r.stdout + r.stderr

def fields(text):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-0-9.]+)", text)}

def driver_rate(via, proxy):
    out = run([driver, "rate", "--via", via, "--proxy", str(proxy), "--origin", str(ORIGIN),
               "--origin-count", str(ORIGINS), "--path", "/1k", "--min-body", "1024",
               "--clients", "8", "--seconds", str(RATE_SECONDS)], RATE_SECONDS + 60)
    f = fields(out)
    return f.get("conn_per_s", 0.0), int(f.get("failed", -1))

def driver_ttfb(via, proxy):
    out = run([driver, "ttfb", "--via", via, "--proxy", str(proxy), "--origin", str(ORIGIN),
               "--origin-count", str(ORIGINS), "--path", "/4m", "--min-body", str(4 << 20),
               "--count", str(TTFB_COUNT), "--sources", "4"], 180)
    f = fields(out)
    return f.get("p50_ms", -1.0), int(f.get("failed", -1))

WRK_LUA = write("proxy.lua", """
-- Absolute-form requests, as a client of a forward proxy sends them.
local n = 0
local port = os.getenv("ORIGIN_PORT")
local extra = os.getenv("EXTRA_HEADER") or ""
request = function()
  n = n + 1
  local host = "127.0.0." .. (1 + n %% %d) .. ":" .. port
  return "GET http://" .. host .. "/1k HTTP/1.1\\r\\nHost: " .. host .. "\\r\\n"
         .. extra .. "\\r\\n"
end
""" % ORIGINS)

def wrk(proxy_port, close):
    argv = ["wrk", "-t", "2", "-c", "8", "-d", "%ds" % RATE_SECONDS, "--timeout", "5s"]
    env = dict(os.environ, ORIGIN_PORT=str(ORIGIN),
               EXTRA_HEADER="Connection: close\r\n" if close else "")
    if proxy_port:
        argv += ["-s", WRK_LUA, "http://127.0.0.1:%d/" % proxy_port]
    else:
        if close:
            argv += ["-H", "Connection: close"]
        argv += ["http://127.0.0.1:%d/1k" % ORIGIN]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=RATE_SECONDS + 60, env=env)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", r.stdout)
    # A proxy that answers `Connection: close` but drops that header (it is
    # hop-by-hop) leaves wrk to see the close as a read error after a whole
    # answer; only with keep-alive is a read error a failure.
    kinds = "connect|write|timeout" if close else "connect|read|write|timeout"
    errors = sum(int(x) for x in re.findall(r"(?:%s) (\d+)" % kinds, r.stdout))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    return (float(m.group(1)) if m else 0.0), errors + (int(bad.group(1)) if bad else 0)

def answers_close(proxy_port):
    """Whether the HTTP proxy on proxy_port ends a keep-alive exchange."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(b"GET http://127.0.0.1:%d/1b HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
            ORIGIN, ORIGIN))
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = s.recv(4096)
            if not chunk:
                return True
            head += chunk
    return re.search(rb"(?im)^connection:\s*close", head.split(b"\r\n\r\n")[0]) is not None

def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                parts = f.read().rsplit(")", 1)[1].split()
            total += int(parts[11]) + int(parts[12])  # utime, stime
        except OSError:
            pass
    return total

def download(path, via, port, pids=()):
    """One download with curl; answers (MiB/s, CPU seconds per GiB of pids)."""
    argv = ["curl", "-sS", "--noproxy", "", "-o", "/dev/null", "--max-time", "300",
            "-w", "%{size_download} %{time_total} %{http_code}"]
    if via == "socks5":
        argv += ["--socks5", "127.0.0.1:%d" % port]
    elif via == "http":
        argv += ["-x", "http://127.0.0.1:%d" % port]
    argv.append("http://127.0.0.1:%d%s" % (ORIGIN, path))
    before = cpu_ticks(pids)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=330).stdout.split()
    cpu = (cpu_ticks(pids) - before) / CLK
    size, seconds, code = int(out[0]), float(out[1]), out[2]
    if code != "200" or size == 0:
        return 0.0, 0.0
    return size / seconds / (1 << 20), cpu / (size / float(1 << 30))

def tree(pid):
    """pid and its descendants."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out

def pss_kib(pid):
    # Proportional set size summed over the process tree: danted forks
    # children that share pages, for the others it is the resident size.
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

def hold(pid, via_port):
    """Opens HOLD connections through the SOCKS5 server on via_port; answers
    (KiB per connection, seconds to open them, failures)."""
    for _ in range(20):
        run([driver, "hold", "--via", "socks5", "--proxy", str(via_port), "--origin", str(ORIGIN),
             "--path", "/1b", "--count", "1"], 30)
    time.sleep(0.5)
    before = pss_kib(pid)
    p = subprocess.Popen([driver, "hold", "--via", "socks5", "--proxy", str(via_port),
                          "--origin", str(ORIGIN), "--origin-count", str(ORIGINS), "--path", "/1b",
                          "--count", str(HOLD)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    line = [""]
    reader = threading.Thread(target=lambda: line.__setitem__(0, p.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout=300)
    f = fields(line[0])
    time.sleep(1.0)
    after = pss_kib(pid)
    p.stdin.close()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    opened = f.get("opened", 0)
    kib = (after - before) / opened if opened else 0.0
    return kib, f.get("seconds", 0.0), int(f.get("failed", -1))

# ------------------------------------------------------------------ rounds
results = []  # (section, row, unit, better, {contender: [per round]}, [notes])

def rounds(section, row, unit, better, contenders, measure, versus, notes=None):
    """Runs measure(name) for every contender in each round, order rotated;
    versus lists (name, baseline) pairs whose ratio name/baseline is kept."""
    per = {name: [] for name, _ in contenders}
    notes = list(notes or [])
    for r in range(ROUNDS):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for name, arg in order:
            value, failed = measure(arg)
            per[name].append(value)
            if failed:
                notes.append("%s round %d: %d failed" % (name, r + 1, failed))
    results.append((section, row, unit, better, per, versus, notes))
    show(results[-1])

def ratio_list(per, a, b):
    return [x / y if y else float("nan") for x, y in zip(per[a], per[b])]

def show(res):
    section, row, unit, better, per, versus, notes = res
    print("  %s [%s, %s is better]" % (row, unit, better), flush=True)
    for name, values in per.items():
        print("    %-26s median %10.1f   rounds %s" % (
            name, statistics.median(values), " ".join("%.1f" % v for v in values)), flush=True)
    for a, b in versus:
        rs = ratio_list(per, a, b)
        print("    %-26s ratio  %10.2f   rounds %s" % (
            a + " / " + b, statistics.median(rs), " ".join("%.2f" % x for x in rs)), flush=True)
    for n in notes:
        print("    note: " + n, flush=True)

def section_conn(direct, dante, micro):
    print("\n== new connections per second (8 clients, 1 KiB GET, close)", flush=True)
    rounds("conn", "SOCKS5 listener -> DIRECT vs danted, microsocks", "conn/s", "higher",
           [("veyra-socks5", ("socks5", direct.socks)), ("danted", ("socks5", dante)),
            ("microsocks", ("socks5", micro)), ("nginx-direct", ("none", 0))],
           lambda a: driver_rate(*a),
           [("veyra-socks5", "danted"), ("veyra-socks5", "microsocks"),
            ("veyra-socks5", "nginx-direct")])
    rounds("conn", "HTTP listener, wrk Connection: close vs tinyproxy, nginx direct", "req/s",
           "higher", [("veyra-http", direct.http), ("tinyproxy", TINY), ("nginx-direct", None)],
           lambda port: wrk(port, True),
           [("veyra-http", "tinyproxy"), ("veyra-http", "nginx-direct")])
    notes = []
    if answers_close(direct.http):
        notes.append("veyra-http answers a keep-alive request with `Connection: close`: "
                     "wrk opens a new connection for every request")
    rounds("conn", "HTTP listener, wrk keep-alive vs nginx direct", "req/s", "higher",
           [("veyra-http", direct.http), ("nginx-direct", None)],
           lambda port: wrk(port, False), [("veyra-http", "nginx-direct")], notes)
    rounds("conn", "time to first byte p50, %d parallel 4 MiB downloads" % TTFB_COUNT, "ms",
           "lower",
           [("veyra-socks5", ("socks5", direct.socks)), ("veyra-http", ("http", direct.http)),
            ("direct", ("none", 0))],
           lambda a: driver_ttfb(*a),
           [("veyra-socks5", "direct"), ("veyra-http", "direct")])

def section_big(direct):
    print("\n== one %d MiB download to DIRECT" % BIG_MIB, flush=True)
    def big(a):
        mib_s, _ = download("/big", *a)
        return mib_s, 0 if mib_s > 0 else 1
    rounds("big", "%d MiB download through each listener vs direct" % BIG_MIB, "MiB/s", "higher",
           [("veyra-socks5", ("socks5", direct.socks)), ("veyra-http", ("http", direct.http)),
            ("direct", ("none", 0))],
           big, [("veyra-socks5", "direct"), ("veyra-http", "direct")])

def section_proto():
    print("\n== protocol clients: %d MiB download, throughput and client CPU per GiB" % BIG_MIB,
          flush=True)
    cases = []  # (label, veyra instance, peer client pid, peer client's SOCKS5 port, peer)
    for method in SS_METHODS:
        port = ss_server(method)
        local, local_port = start_ss_local("ss-local-" + method, method, port)
        v = Veyra("ss-" + method, "ss, 127.0.0.1, %d, encrypt-method=%s, password=%s" % (
            port, method, PASSWORD))
        cases.append(("Shadowsocks " + method, v, local.pid, local_port, "ss-local"))
    tport, tclient, tclient_port = trojan_pair()
    trojan = ("trojan, 127.0.0.1, %d, password=%s, tls=true, sni=bench.veyra.test, "
              "skip-cert-verify=true" % (tport, PASSWORD))
    cases.append(("Trojan", Veyra("trojan", trojan), tclient.pid, tclient_port, "trojan"))
    vmess, vless, v2clients = v2ray_pair()
    cases.append(("VMess aes-128-gcm", Veyra("vmess", "vmess, 127.0.0.1, %d, uuid=%s, "
                                             "encrypt-method=aes-128-gcm" % (vmess, UUID)),
                  v2clients["vmess"][0].pid, v2clients["vmess"][1], "v2ray"))
    cases.append(("VLESS", Veyra("vless", "vless, 127.0.0.1, %d, uuid=%s" % (vless, UUID)),
                  v2clients["vless"][0].pid, v2clients["vless"][1], "v2ray"))
    for label, v, peer_pid, peer_port, peer in cases:
        cpu = {}
        def measure(a):
            name, port, pid = a
            mib_s, cpu_gib = download("/big", "socks5", port, [pid])
            cpu.setdefault(name, []).append(cpu_gib)
            return mib_s, 0 if mib_s > 0 else 1
        rounds("proto", label + ": throughput vs " + peer, "MiB/s", "higher",
               [("veyra", ("veyra", v.socks, v.pid)), (peer, (peer, peer_port, peer_pid))],
               measure, [("veyra", peer)])
        results.append(("proto", label + ": client CPU s/GiB vs " + peer, "cpu-s/GiB", "lower",
                        {"veyra": cpu["veyra"], peer: cpu[peer]}, [("veyra", peer)], []))
        show(results[-1])

def section_mem():
    print("\n== idle memory with %d connections open (fresh servers each round)" % HOLD,
          flush=True)
    # A Shadowsocks server of its own, so that earlier rows leave nothing in it.
    ss_port = free_port()
    start("ss-server-hold", ["ss-server", "-c", write("ss-server-hold.json", json.dumps({
        "server": "127.0.0.1", "server_port": ss_port, "password": PASSWORD,
        "method": "aes-128-gcm", "mode": "tcp_only", "nameserver": "127.0.0.1",
        "timeout": 600}))], ss_port)
    times = {}
    def fresh(kind, n):
        if kind == "veyra-socks5":
            v = Veyra("hold-%d" % n)
            return v.proc, v.socks
        if kind == "microsocks":
            return start_microsocks("hold-microsocks-%d" % n)
        if kind == "danted":
            return start_danted("hold-danted-%d" % n)
        if kind == "veyra-ss":
            v = Veyra("hold-ss-%d" % n, "ss, 127.0.0.1, %d, encrypt-method=aes-128-gcm, "
                      "password=%s" % (ss_port, PASSWORD))
            return v.proc, v.socks
        return start_ss_local("hold-ss-local-%d" % n, "aes-128-gcm", ss_port)
    def measure(kind):
        p, port = fresh(kind, len(procs))
        try:
            kib, seconds, failed = hold(p.pid, port)
        finally:
            stop(p)
        times.setdefault(kind, []).append(seconds)
        return kib, failed
    rounds("mem", "KiB per connection, SOCKS5 -> DIRECT vs microsocks, danted", "KiB/conn",
           "lower",
           [("veyra-socks5", "veyra-socks5"), ("microsocks", "microsocks"), ("danted", "danted")],
           measure, [("veyra-socks5", "microsocks"), ("veyra-socks5", "danted")])
    rounds("mem", "KiB per connection, Shadowsocks policy vs ss-local", "KiB/conn", "lower",
           [("veyra-ss", "veyra-ss"), ("ss-local", "ss-local")],
           measure, [("veyra-ss", "ss-local")])
    results.append(("mem", "time to open %d connections, Shadowsocks vs ss-local" % HOLD, "s",
                    "lower", {"veyra-ss": times["veyra-ss"], "ss-local": times["ss-local"]},
                    [("veyra-ss", "ss-local")], []))
    show(results[-1])

print("listener_peers_bench: %s, %d round(s), sections %s, work folder %s" % (
    "QUICK" if QUICK else "full", ROUNDS, ",".join(SECTIONS), T), flush=True)
if "conn" in SECTIONS or "big" in SECTIONS:
    direct = Veyra("direct")
if "conn" in SECTIONS:
    _, dante = start_danted("danted")
    _, micro = start_microsocks("microsocks")
    start("tinyproxy", ["tinyproxy", "-d", "-c", tiny_conf], TINY)
    section_conn(direct, dante, micro)
if "big" in SECTIONS:
    section_big(direct)
if "proto" in SECTIONS:
    section_proto()
if "mem" in SECTIONS:
    section_mem()

print("\n== summary: median ratio of the same round (veyra / peer)", flush=True)
for section, row, unit, better, per, versus, notes in results:
    for a, b in versus:
        rs = ratio_list(per, a, b)
        print("  %-66s %-28s %6.2f  (%s, %s is better)" % (
            row, a + " / " + b, statistics.median(rs), unit, better), flush=True)
PY
