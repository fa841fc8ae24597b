#!/usr/bin/env bash
# Conversion time of a large Clash/Mihomo YAML profile (10,000 proxies, 500
# groups, 50,000 rules) into a native profile, beside the time PyYAML's
# libyaml loader takes only to parse the same file, in the same run, the two
# alternating round by round. Each is a whole process, timed from start to
# exit, with its peak resident memory. The goal is the whole conversion
# within 2x of the plain parse.
#
#   bench/import_yaml_bench.sh BUILD_FOLDER [ROUNDS]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
# The reference parse must be Debian's PyYAML with its libyaml loader, not
# whatever python3 comes first on PATH.
exec /usr/bin/python3 - "$build" "$rounds" <<'PY'
import json, os, random, re, shutil, statistics, subprocess, sys, tempfile, time

build, rounds = sys.argv[1], int(sys.argv[2])
driver = os.path.join(build, "bench", "import_yaml_driver")
if not os.access(driver, os.X_OK):
    sys.exit("import_yaml_bench: %s is missing (build with -DVEYRA_BENCH=ON, `make bench`)" % driver)
try:
    import yaml
    yaml.CSafeLoader
except (ImportError, AttributeError):
    sys.exit("import_yaml_bench: PyYAML with libyaml is missing (python3-yaml, scripts/install-deps.sh)")

PROXIES, GROUPS, RULES = 10000, 500, 50000
rng = random.Random(20261216)

PLAIN = re.compile(r"[A-Za-z0-9_./][A-Za-z0-9_./@-]*")
NOT_TEXT = re.compile(r"(?i)(~|null|true|false|yes|no|on|off|[-+]?[0-9._]+([eE][-+]?[0-9]+)?|0x.*|0o.*)")

def scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if PLAIN.fullmatch(v) and not NOT_TEXT.fullmatch(v) and ": " not in v:
        return v
    return json.dumps(v, ensure_ascii=False)

def flow(v):
    if isinstance(v, dict):
        return "{" + ", ".join("%s: %s" % (k, flow(x)) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(flow(x) for x in v) + "]"
    return scalar(v)

def block_item(d, indent="  "):
    # One list item in block style; nested mappings one level down, lists in flow.
    lines, first = [], True
    for k, v in d.items():
        head = indent + ("- " if first else "  ")
        first = False
        if isinstance(v, dict):
            lines.append("%s%s:" % (head, k))
            lines.extend("%s    %s: %s" % (indent, kk, flow(vv)) for kk, vv in v.items())
        else:
            lines.append("%s%s: %s" % (head, k, flow(v)))
    return "\n".join(lines)

REGIONS = [("HK", "\U0001F1ED\U0001F1F0"), ("JP", "\U0001F1EF\U0001F1F5"),
           ("SG", "\U0001F1F8\U0001F1EC"), ("US", "\U0001F1FA\U0001F1F8"),
           ("TW", "\U0001F1F9\U0001F1FC"), ("KR", "\U0001F1F0\U0001F1F7"),
           ("DE", "\U0001F1E9\U0001F1EA"), ("GB", "\U0001F1EC\U0001F1E7")]
KINDS = ["ss", "vmess", "vless", "trojan", "hysteria2", "socks5"]

def uuid():
    h = "%032x" % rng.getrandbits(128)
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])

def secret(n=16):
    return "".join(rng.choice("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789")
                   for _ in range(n))

def host(i):
    return "n%05d.%s.example.test" % (i, rng.choice(["edge", "relay", "cdn", "node"]))

def proxy(i):
    code, flag = REGIONS[i % len(REGIONS)]
    kind = KINDS[i % len(KINDS)]
    p = {"name": "%s %s %05d %s" % (flag, code, i, kind), "type": kind,
         "server": host(i) if i % 3 else "198.51.%d.%d" % ((i >> 8) & 255, i & 255),
         "port": rng.choice([443, 8443, 2053, 8388, 10000 + i % 50000])}
    if kind == "ss":
        p.update(cipher=rng.choice(["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                    "2022-blake3-aes-128-gcm"]), password=secret(), udp=True)
        if i % 4 == 0:
            p.update(plugin="obfs", **{"plugin-opts": {"mode": "tls", "host": "cdn.example.test"}})
    elif kind == "vmess":
        p.update(uuid=uuid(), alterId=0, cipher="auto", tls=True, servername=p["server"]
                 if not p["server"][0].isdigit() else "vm.example.test", udp=True)
        if i % 2:
            p.update(network="ws", **{"ws-opts": {"path": "/%s" % secret(8),
                                                  "headers": {"Host": "vm.example.test"}}})
        else:
            p.update(network="grpc", **{"grpc-opts": {"grpc-service-name": secret(6)}})
    elif kind == "vless":
        p.update(uuid=uuid(), network="tcp", tls=True, udp=True, flow="xtls-rprx-vision",
                 servername="www.example.test", **{"client-fingerprint": "chrome",
                 "reality-opts": {"public-key": secret(43), "short-id": "%08x" % rng.getrandbits(32)}})
    elif kind == "trojan":
        p.update(password=secret(), sni="t.example.test", udp=True, alpn=["h2", "http/1.1"],
                 **{"skip-cert-verify": False})
    elif kind == "hysteria2":
        p.update(password=secret(), sni="h.example.test", up="30 Mbps", down="200 Mbps",
                 obfs="salamander", **{"obfs-password": secret(12)})
    else:
        p.update(username="user%d" % i, password=secret(10), udp=True)
    return p

def group(i, names):
    kind = ["select", "url-test", "fallback", "load-balance"][i % 4]
    g = {"name": "G%03d %s" % (i, kind), "type": kind,
         "proxies": rng.sample(names, rng.randint(20, 50))}
    if kind != "select":
        g.update(url="https://cp.example.test/generate_204", interval=300)
    if kind == "url-test":
        g.update(tolerance=50, lazy=True)
    if kind == "load-balance":
        g.update(strategy=rng.choice(["consistent-hashing", "round-robin"]))
    return g

WORDS = ["alpha", "bravo", "cdn", "delta", "echo", "media", "video", "static", "api", "img"]
TLDS = ["com", "net", "org", "io", "cn", "jp", "test"]

def rule(i, targets):
    target = rng.choice(targets)
    pick = rng.random()
    if pick < 0.40:
        return "DOMAIN-SUFFIX,s%d.%s.%s,%s" % (i, rng.choice(WORDS), rng.choice(TLDS), target)
    if pick < 0.60:
        return "DOMAIN,www%d.%s.%s,%s" % (i, rng.choice(WORDS), rng.choice(TLDS), target)
    if pick < 0.80:
        return "IP-CIDR,%d.%d.%d.0/24,%s,no-resolve" % (
            rng.randint(1, 223), (i >> 8) & 255, i & 255, target)
    if pick < 0.90:
        return "DOMAIN-KEYWORD,kw%d%s,%s" % (i, rng.choice(WORDS), target)
    return "GEOIP,%s,%s" % (rng.choice(["CN", "JP", "US", "DE", "SG", "LAN"]), target)

def generate(path):
    proxies = [proxy(i) for i in range(PROXIES)]
    names = [p["name"] for p in proxies]
    groups = [group(i, names) for i in range(GROUPS)]
    targets = [g["name"] for g in groups] + ["DIRECT", "REJECT"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nipv6: false\n"
                "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                "  nameserver: [223.5.5.5, 'https://doh.example.test/dns-query']\n\nproxies:\n")
        for i, p in enumerate(proxies):
            f.write((block_item(p) if i % 7 == 0 else "  - " + flow(p)) + "\n")
        f.write("\nproxy-groups:\n")
        for i, g in enumerate(groups):
            f.write((block_item(g) if i % 5 == 0 else "  - " + flow(g)) + "\n")
        f.write("\nrules:\n")
        for i in range(RULES - 1):
            f.write("  - %s\n" % rule(i, targets))
        f.write("  - MATCH,%s\n" % groups[0]["name"])

def run(argv):
    """Wall time (ms) from start to exit, peak RSS (KiB) and standard output."""
    with tempfile.TemporaryFile() as err:
        begin = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = (time.perf_counter() - begin) * 1000
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        if proc.returncode != 0:
            err.seek(0)
            sys.exit("import_yaml_bench: %s failed (%d): %s" % (
                argv[0], proc.returncode, err.read().decode(errors="replace")[-2000:]))
        err.seek(0)
        return elapsed, usage.ru_maxrss, out.decode(), err.read().decode(errors="replace")

work = tempfile.mkdtemp(prefix="veyra-import-yaml-")
try:
    profile = os.path.join(work, "profile.yaml")
    generate(profile)
    # Warm-up of both, and a check that the file is what it claims to be.
    check = ("import yaml,sys; d=yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader); "
             "print(len(d['proxies']), len(d['proxy-groups']), len(d['rules']))")
    counts = run(["/usr/bin/python3", "-c", check, profile])[2].split()
    if counts != [str(PROXIES), str(GROUPS), str(RULES)]:
        sys.exit("import_yaml_bench: the generated profile reads as %s" % counts)
    run([driver, profile])

    reference = ["/usr/bin/python3", "-c",
                 "import yaml,sys; yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader)", profile]
    converts, parses = [], []
    for r in range(rounds):
        # The order alternates so that neither side always runs on a warmer machine.
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            if side == 0:
                converts.append(run([driver, profile]))
            else:
                parses.append(run(reference))

    fields = dict(kv.split("=", 1) for kv in converts[-1][2].split())
    convert_ms = statistics.median(c[0] for c in converts)
    convert_rss = statistics.median(c[1] for c in converts)
    inner_ms = statistics.median(float(dict(kv.split("=", 1) for kv in c[2].split())["convert_ms"])
                                 for c in converts)
    parse_ms = statistics.median(p[0] for p in parses)
    parse_rss = statistics.median(p[1] for p in parses)
    ratio = convert_ms / parse_ms
    print("profile: %d proxies, %d groups, %d rules, %d bytes; medians of %d alternating rounds"
          % (PROXIES, GROUPS, RULES, os.path.getsize(profile), rounds))
    print("conversion (import_yaml_driver)      : %9.1f ms  peak RSS %8d KiB  (in-process %.1f ms)"
          % (convert_ms, convert_rss, inner_ms))
    print("reference: PyYAML CSafeLoader parse  : %9.1f ms  peak RSS %8d KiB"
          % (parse_ms, parse_rss))
    print("converted: text %s bytes, %s policies, %s groups, %s rules, %s warnings, "
          "%s unsupported fields, %s errors" % (
              fields["text_bytes"], fields["policies"], fields["groups"], fields["rules"],
              fields["warnings"], fields["unsupported"], fields["errors"]))
    if fields["errors"] != "0":
        verdict = "not judged: the conversion answered with errors (%s)" % (
            converts[-1][3].strip().replace("first error: ", ""))
    else:
        verdict = "met" if ratio <= 2 else "NOT met"
    print("ratio conversion/parse: time %.2f, peak RSS %.2f (goal: conversion within 2x of the "
          "parse: %s)" % (ratio, convert_rss / parse_rss, verdict))
finally:
    shutil.rmtree(work, ignore_errors=True)
PY
