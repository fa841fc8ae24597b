#!/usr/bin/env bash
# Start-up time of the program with a profile of 100,000 rules: from process
# start until both listeners accept a connection, beside the time a process
# takes to read the same profile (the file, then its parse) in the same run.
# The difference is what the engine start adds beyond reading the file; the
# goal is below 100 ms.
#
#   bench/startup_bench.sh BUILD_FOLDER [RULES] [ROUNDS]
set -euo pipefail
build=${1:?build folder}
rules=${2:-100000}
rounds=${3:-7}
python3 - "$build" "$rules" "$rounds" <<'PY'
import os, re, signal, socket, statistics, subprocess, sys, tempfile, time

build, rules, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
veyra = os.path.join(build, "app", "veyra")
reader = os.path.join(build, "bench", "profile_read_driver")
work = tempfile.mkdtemp(prefix="veyra-startup-")
profile = os.path.join(work, "startup.conf")
with open(profile, "w") as f:
    f.write("[General]\nloglevel = notify\ninterface = 127.0.0.1\nport = 0\n"
            "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = 127.0.0.1\n\n[Rule]\n")
    kinds = ("DOMAIN-SUFFIX,site{0}.example,DIRECT", "DOMAIN,host{0}.example.net,REJECT",
             "DOMAIN-KEYWORD,kw{0}x,DIRECT", "IP-CIDR,10.{1}.{2}.0/24,DIRECT,no-resolve")
    for i in range(rules):
        f.write(kinds[i % 4].format(i, (i >> 8) & 255, i & 255) + "\n")
    f.write("FINAL,DIRECT\n")
env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"))
pattern = re.compile(rb"Listening: HTTP proxy on [0-9.]+:(\d+), SOCKS5 proxy on [0-9.]+:(\d+)")

def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False

def start_once():
    begin = time.perf_counter()
    proc = subprocess.Popen([veyra, "--profile", profile], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    ports = None
    deadline = begin + 60
    for line in proc.stderr:
        m = pattern.search(line)
        if m:
            ports = int(m.group(1)), int(m.group(2))
            break
        if time.perf_counter() > deadline:
            break
    while ports and not all(accepts(p) for p in ports) and time.perf_counter() < deadline:
        time.sleep(0.001)
    elapsed = time.perf_counter() - begin
    proc.send_signal(signal.SIGTERM)
    try:
        proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
    if not ports:
        sys.exit("the program did not report its listeners")
    return elapsed * 1000

def read_once():
    begin = time.perf_counter()
    out = subprocess.run([reader, profile], check=True, capture_output=True, text=True).stdout
    elapsed = (time.perf_counter() - begin) * 1000
    fields = dict(kv.split("=") for kv in out.split())
    return (elapsed - float(fields["sha1_ms"]), float(fields["read_ms"]), float(fields["parse_ms"]),
            int(fields["rules"]), float(fields["sha1_ms"]))

start_once()  # warm the page cache and the file system
starts, reads = [], []
for _ in range(rounds):
    reads.append(read_once())
    starts.append(start_once())
start = statistics.median(starts)
read_process = statistics.median(r[0] for r in reads)
raw_read = statistics.median(r[1] for r in reads)
parse = statistics.median(r[2] for r in reads)
sha1 = statistics.median(r[4] for r in reads)
beyond = start - read_process
print(f"profile: {reads[0][3]} rules, {os.path.getsize(profile)} bytes; medians of {rounds} rounds")
print(f"program start to both listeners accepting : {start:8.1f} ms")
print(f"baseline: process that reads the profile   : {read_process:8.1f} ms "
      f"(file read {raw_read:.1f} ms, parse {parse:.1f} ms)")
print(f"start-up beyond reading the profile       : {beyond:8.1f} ms "
      f"(goal < 100 ms: {'met' if beyond < 100 else 'NOT met'}); "
      f"ratio start/read {start / read_process:.2f}")
print(f"  of which the profile's SHA-1 identity (one rendering of the whole profile): {sha1:.1f} ms")
subprocess.run(["rm", "-rf", work])
PY
