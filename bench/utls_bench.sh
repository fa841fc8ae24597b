#!/usr/bin/env bash
# The engine's own TLS 1.3 client (uTLS socket, fingerprint "chrome", run by
# utls_driver) beside OpenSSL's, against the same nginx on loopback (TLS 1.3
# only, TLS_AES_128_GCM_SHA256 for every client, an ECDSA P-256 certificate
# from a test CA):
#   - throughput: one 1 GiB download (a sparse file) through the driver and
#     through `curl -k` (OpenSSL), after one unmeasured warm-up download by
#     curl, each timed from the start of its connection to the last byte,
#     with the client process's CPU (user+sys) per GiB;
#   - handshakes per second: full handshakes back to back (connect,
#     handshake, close) from the driver, which checks the chain against the
#     test CA, and from `openssl s_time -new` with the same CA.
# Every round runs each pair once, the order alternated from round to round
# (the machine may be shared); printed are each round's figures, the ratios
# driver / OpenSSL of the same round and their median. Goal: throughput
# ratio at least 0.8.
#
#   bench/utls_bench.sh BUILD_FOLDER
#       (QUICK=1 for a smoke run: 64 MiB, one round, 1 s of handshakes;
#        ROUNDS=N, SIZE_MIB=N, HANDSHAKE_SECONDS=N to override; KEEP=1 keeps
#        the work folder with nginx's log)
set -euo pipefail
build=${1:?build folder}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BENCH_TIMEOUT=${UTLS_BENCH_TIMEOUT:-1200} bench_python "$build" <<'PY'
import os, resource, statistics, subprocess, sys, tempfile, time

build = os.path.abspath(sys.argv[1])
driver = os.path.join(build, "bench", "utls_driver")
if not os.access(driver, os.X_OK):
    sys.exit("utls_bench: %s is missing (build the utls_driver target)" % driver)
for tool in ("nginx", "curl", "openssl"):
    if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode:
        sys.exit("utls_bench: %s is not installed" % tool)

QUICK = os.environ.get("QUICK") == "1"
ROUNDS = int(os.environ.get("ROUNDS", "1" if QUICK else "5"))
SIZE = int(os.environ.get("SIZE_MIB", "64" if QUICK else "1024")) * 1048576
HS_SECONDS = int(os.environ.get("HANDSHAKE_SECONDS", "1" if QUICK else "5"))
GOAL = 0.8
NAME = "bench.veyra.test"
STEP_LIMIT = 300  # seconds for any one client run

T = tempfile.mkdtemp(prefix="veyra-utls-bench-")
os.chmod(T, 0o755)
procs = []

def cleanup():
    for p in reversed(procs):
        stop_group(p)
    if os.environ.get("KEEP") != "1":
        subprocess.run(["rm", "-rf", T])
_atexit.register(cleanup)
_signal.signal(_signal.SIGTERM, lambda *_: sys.exit(1))
_signal.signal(_signal.SIGINT, lambda *_: sys.exit(1))

def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60, cwd=T)

# A test CA and a server certificate of it, both ECDSA P-256.
ca_key, ca_crt = os.path.join(T, "ca.key"), os.path.join(T, "ca.crt")
srv_key, srv_csr, srv_crt = (os.path.join(T, n) for n in ("srv.key", "srv.csr", "srv.crt"))
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_crt, "-days", "30", "-subj", "/CN=Veyra bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", srv_key, "-out", srv_csr, "-subj", "/CN=" + NAME)
with open(os.path.join(T, "srv.ext"), "w") as f:
    f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % NAME)
openssl("x509", "-req", "-in", srv_csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
        "-out", srv_crt, "-days", "30", "-extfile", os.path.join(T, "srv.ext"))

# Sparse: nginx reads zero pages, nothing touches the disk.
www = os.path.join(T, "www")
os.makedirs(www)
with open(os.path.join(www, "big"), "wb") as f:
    f.truncate(SIZE)
subprocess.run(["chmod", "-R", "a+rX", www], check=True)

PORT = free_port()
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
  client_body_temp_path %(T)s/nb; proxy_temp_path %(T)s/np; fastcgi_temp_path %(T)s/nf;
  uwsgi_temp_path %(T)s/nu; scgi_temp_path %(T)s/ns;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%(port)d ssl;
    server_name %(name)s;
    ssl_protocols TLSv1.3;
    # One suite for every client, so the clients, not the ciphers, differ.
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    ssl_certificate %(T)s/srv.crt;
    ssl_certificate_key %(T)s/srv.key;
    root %(T)s/www;
  }
}
""" % {"T": T, "port": PORT, "name": NAME})
ng = subprocess.Popen(["nginx", "-p", T, "-c", conf, "-e", os.path.join(T, "nginx-error.log"),
                       "-g", "daemon off;"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                      stdin=subprocess.DEVNULL, start_new_session=True, cwd=T)
procs.append(ng)
end = time.time() + 30
while True:
    try:
        _socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        break
    except OSError:
        if ng.poll() is not None or time.time() > end:
            log = open(os.path.join(T, "nginx-error.log"), errors="replace").read()[-2000:]
            sys.exit("utls_bench: nginx did not start\n" + log)
        time.sleep(0.05)

# CPU of each finished client: the growth of the children's accounting, read
# right after that child was reaped (one client runs at a time).
_children = [resource.getrusage(resource.RUSAGE_CHILDREN)]
def cpu_of_last_child():
    now = resource.getrusage(resource.RUSAGE_CHILDREN)
    before = _children[0]
    _children[0] = now
    return (now.ru_utime - before.ru_utime) + (now.ru_stime - before.ru_stime)

def run(name, argv):
    """Runs one client to its end: (its standard output, wall seconds, CPU
    seconds user+sys of the process)."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, start_new_session=True, cwd=T)
    procs.append(p)
    killer = _threading.Timer(STEP_LIMIT, lambda: stop_group(p, 2))
    killer.start()
    try:
        out, err = p.communicate()
    finally:
        killer.cancel()
        procs.remove(p)
    wall = time.perf_counter() - start
    usage = cpu_of_last_child()
    if p.returncode != 0:
        sys.exit("utls_bench: %s failed (%s):\n%s%s" % (
            name, p.returncode, out.decode(errors="replace")[-1000:],
            err.decode(errors="replace")[-2000:]))
    return out.decode(errors="replace"), wall, usage

auth = ["--ca", ca_crt, "--name", NAME]

def driver_download():
    out, _, cpu = run("utls_driver download",
                      [driver] + auth + ["download", "127.0.0.1", str(PORT), "/big", str(SIZE)])
    fields = out.split()
    if len(fields) != 4 or fields[0] != "bytes" or int(fields[1]) != SIZE:
        sys.exit("utls_bench: utls_driver printed %r" % out)
    return SIZE / float(fields[3]) / 1048576, cpu / (SIZE / 1073741824)

def curl_download():
    out, _, cpu = run("curl", ["curl", "-k", "-s", "--http1.1", "--noproxy", "*", "--max-time",
                               str(STEP_LIMIT), "-o", "/dev/null", "-w",
                               "%{http_code} %{size_download} %{time_total}",
                               "--resolve", "%s:%d:127.0.0.1" % (NAME, PORT),
                               "https://%s:%d/big" % (NAME, PORT)])
    fields = out.split()
    if len(fields) != 3 or fields[0] != "200" or int(fields[1]) != SIZE:
        sys.exit("utls_bench: curl printed %r" % out)
    return SIZE / float(fields[2]) / 1048576, cpu / (SIZE / 1073741824)

def driver_handshakes():
    out, wall, _ = run("utls_driver handshakes",
                       [driver] + auth + ["handshakes", "127.0.0.1", str(PORT), str(HS_SECONDS)])
    fields = out.split()
    if len(fields) != 4 or fields[0] != "handshakes":
        sys.exit("utls_bench: utls_driver printed %r" % out)
    return int(fields[1]) / wall

_S_TIME = _re.compile(r"(\d+) connections in [0-9.]+s;")
def openssl_handshakes():
    out, wall, _ = run("openssl s_time",
                       ["openssl", "s_time", "-connect", "127.0.0.1:%d" % PORT, "-new",
                        "-tls1_3", "-CAfile", ca_crt, "-time", str(HS_SECONDS)])
    m = _S_TIME.search(out)
    if not m:
        sys.exit("utls_bench: openssl s_time printed %r" % out[-1000:])
    return int(m.group(1)) / wall

def ordered(first_is_driver, driver_run, openssl_run):
    if first_is_driver:
        a = driver_run()
        return a, openssl_run()
    b = openssl_run()
    return driver_run(), b

print("utls_bench: %d MiB per download, %d s of handshakes, %d round(s)" % (
    SIZE >> 20, HS_SECONDS, ROUNDS))
rows = []
for r in range(ROUNDS):
    driver_first = r % 2 == 0
    # The first download after a start or after the handshake runs was
    # markedly slower for whichever client came first; an unmeasured one
    # takes that cost.
    curl_download()
    (d_rate, d_cpu), (c_rate, c_cpu) = ordered(driver_first, driver_download, curl_download)
    d_hs, o_hs = ordered(driver_first, driver_handshakes, openssl_handshakes)
    row = dict(d_rate=d_rate, c_rate=c_rate, rate=d_rate / c_rate,
               d_cpu=d_cpu, c_cpu=c_cpu, cpu=d_cpu / c_cpu if c_cpu > 0 else float("nan"),
               d_hs=d_hs, o_hs=o_hs, hs=d_hs / o_hs if o_hs > 0 else float("nan"))
    rows.append(row)
    print("round %d (%s first): download %.0f MiB/s vs curl %.0f MiB/s (ratio %.2f); "
          "CPU %.2f s/GiB vs %.2f (ratio %.2f); handshakes %.0f/s vs s_time %.0f/s "
          "(ratio %.2f)" % (r + 1, "driver" if driver_first else "OpenSSL", d_rate, c_rate,
                            row["rate"], d_cpu, c_cpu, row["cpu"], d_hs, o_hs, row["hs"]),
          flush=True)

def med(key):
    return statistics.median(r[key] for r in rows)

print()
print("%-44s %10s %10s %7s" % ("figure (median of rounds)", "uTLS", "OpenSSL", "ratio"))
print("%-44s %10.0f %10.0f %7.2f" % ("download throughput, MiB/s", med("d_rate"),
                                     med("c_rate"), med("rate")))
print("%-44s %10.2f %10.2f %7.2f" % ("client CPU per GiB downloaded, s", med("d_cpu"),
                                     med("c_cpu"), med("cpu")))
print("%-44s %10.0f %10.0f %7.2f" % ("full handshakes per second", med("d_hs"), med("o_hs"),
                                     med("hs")))
print("throughput goal (ratio >= %.1f): %s" % (GOAL, "met" if med("rate") >= GOAL else "NOT met"))
PY
