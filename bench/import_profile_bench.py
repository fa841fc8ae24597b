"""The profile import benchmark: the conversion of a large Clash/Mihomo YAML
profile and of a large sing-box JSON profile into a native profile, each beside
a plain parse of the same file by a common tool (PyYAML's libyaml loader; jq),
in the same run, the two alternating round by round. Each is a whole process,
timed from start to exit, with its peak resident memory. The goal of each case
is the whole conversion within 2x of the plain parse.

Run through import_profile_bench.sh BUILD_FOLDER [ROUNDS].
"""
import json, os, random, re, shutil, statistics, subprocess, sys, tempfile, time

YAML_PROXIES, YAML_GROUPS, YAML_RULES = 10000, 500, 50000
SB_OUTBOUNDS, SB_RULES = 10000, 50000
# Both generators draw from this one; each seeds it first so either file is
# the same whichever case runs.
rng = random.Random()


def fail(message):
    sys.exit("import_profile_bench: " + message)


def run(argv, keep_output=True):
    """Wall time (ms) from start to exit, peak RSS (KiB), standard output and error.

    A reference that is not kept writes to /dev/null, as on the command line."""
    with tempfile.TemporaryFile() as err:
        begin = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                                stderr=err, stdin=subprocess.DEVNULL)
        out = proc.stdout.read() if keep_output else b""
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = (time.perf_counter() - begin) * 1000
        proc.returncode = os.waitstatus_to_exitcode(status)
        if keep_output:
            proc.stdout.close()
        err.seek(0)
        errors = err.read().decode(errors="replace")
        if proc.returncode != 0:
            fail("%s failed (%d): %s" % (argv[0], proc.returncode, errors[-2000:]))
        return elapsed, usage.ru_maxrss, out.decode(), errors


def fields_of(output):
    return dict(kv.split("=", 1) for kv in output.split())


def compare(driver, fmt, profile, rounds, reference, reference_label, reference_name,
            expected=None):
    """Times the driver's conversion beside the reference and prints the rows,
    the converted counts and the goal line. `expected` holds the policy, group
    and rule counts the conversion must reach for the goal to be judged."""
    convert = [driver, "--format", fmt, profile]
    run(convert)  # warm-up
    converts, parses = [], []
    for r in range(rounds):
        # The order alternates so that neither side always runs on a warmer machine.
        for side in ((0, 1) if r % 2 == 0 else (1, 0)):
            if side == 0:
                converts.append(run(convert))
            else:
                parses.append(run(reference, keep_output=False))

    fields = fields_of(converts[-1][2])
    convert_ms = statistics.median(c[0] for c in converts)
    convert_rss = statistics.median(c[1] for c in converts)
    inner_ms = statistics.median(float(fields_of(c[2])["convert_ms"]) for c in converts)
    parse_ms = statistics.median(p[0] for p in parses)
    parse_rss = statistics.median(p[1] for p in parses)
    ratio = convert_ms / parse_ms
    print("%-37s: %9.1f ms  peak RSS %8d KiB  (in-process %.1f ms)"
          % ("conversion (%s)" % os.path.basename(driver), convert_ms, convert_rss, inner_ms))
    print("%-37s: %9.1f ms  peak RSS %8d KiB" % (reference_label, parse_ms, parse_rss))
    line = ("converted: text %s bytes, %s policies, %s groups, %s rules, %s warnings, "
            "%s unsupported fields, %s errors" % (
                fields["text_bytes"], fields["policies"], fields["groups"], fields["rules"],
                fields["warnings"], fields["unsupported"], fields["errors"]))
    mismatch = None
    if expected is not None:
        got = [int(fields[k]) for k in ("policies", "groups", "rules")]
        if got != list(expected):
            mismatch = "expected %d policies, %d groups, %d rules" % tuple(expected)
        line += "; %s" % (mismatch or "as expected")
    print(line)
    if fields["errors"] != "0":
        verdict = "not judged: the conversion answered with errors (%s)" % (
            converts[-1][3].strip().replace("first error: ", ""))
    elif mismatch:
        verdict = "not judged: the conversion lost part of the profile (%s)" % mismatch
    else:
        verdict = "met" if ratio <= 2 else "NOT met"
    print("ratio conversion/%s: time %.2f, peak RSS %.2f (goal: conversion within 2x of %s: %s)"
          % (reference_name, ratio, convert_rss / parse_rss,
             "the parse" if reference_name == "parse" else reference_name, verdict))


# ---- Shared by both profiles: regions, names and secrets -----------------

REGIONS = [("HK", "\U0001F1ED\U0001F1F0"), ("JP", "\U0001F1EF\U0001F1F5"),
           ("SG", "\U0001F1F8\U0001F1EC"), ("US", "\U0001F1FA\U0001F1F8"),
           ("TW", "\U0001F1F9\U0001F1FC"), ("KR", "\U0001F1F0\U0001F1F7"),
           ("DE", "\U0001F1E9\U0001F1EA"), ("GB", "\U0001F1EC\U0001F1E7")]

def uuid():
    h = "%032x" % rng.getrandbits(128)
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])

def secret(n=16):
    return "".join(rng.choice("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789")
                   for _ in range(n))

def host(i):
    return "n%05d.%s.example.test" % (i, rng.choice(["edge", "relay", "cdn", "node"]))

# Words and top-level domains of generated rules.
WORDS = ["alpha", "bravo", "cdn", "delta", "echo", "media", "video", "static", "api", "img"]
TLDS = ["com", "net", "org", "io", "cn", "jp", "test"]


# ---- Clash/Mihomo YAML ---------------------------------------------------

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

KINDS = ["ss", "vmess", "vless", "trojan", "hysteria2", "socks5"]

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

def generate_yaml(path):
    rng.seed(20261216)
    proxies = [proxy(i) for i in range(YAML_PROXIES)]
    names = [p["name"] for p in proxies]
    groups = [group(i, names) for i in range(YAML_GROUPS)]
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
        for i in range(YAML_RULES - 1):
            f.write("  - %s\n" % rule(i, targets))
        f.write("  - MATCH,%s\n" % groups[0]["name"])


def yaml_case(driver, work, rounds):
    try:
        import yaml
        yaml.CSafeLoader
    except (ImportError, AttributeError):
        fail("PyYAML with libyaml is missing (python3-yaml, scripts/install-deps.sh)")
    profile = os.path.join(work, "profile.yaml")
    generate_yaml(profile)
    # A check that the file is what it claims to be.
    check = ("import yaml,sys; d=yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader); "
             "print(len(d['proxies']), len(d['proxy-groups']), len(d['rules']))")
    counts = run(["/usr/bin/python3", "-c", check, profile])[2].split()
    if counts != [str(YAML_PROXIES), str(YAML_GROUPS), str(YAML_RULES)]:
        fail("the generated YAML profile reads as %s" % counts)
    print("profile: %d proxies, %d groups, %d rules, %d bytes; medians of %d alternating rounds"
          % (YAML_PROXIES, YAML_GROUPS, YAML_RULES, os.path.getsize(profile), rounds))
    # The reference parse must be Debian's PyYAML with its libyaml loader, not
    # whatever python3 comes first on PATH.
    compare(driver, "yaml", profile, rounds,
            ["/usr/bin/python3", "-c",
             "import yaml,sys; yaml.load(open(sys.argv[1]), Loader=yaml.CSafeLoader)", profile],
            "reference: PyYAML CSafeLoader parse", "parse")

# ---- sing-box JSON -------------------------------------------------------

SB_KINDS = ["shadowsocks", "vmess", "vless", "trojan", "hysteria2", "socks"]
SB_RULE_SETS = ["geosite-cn", "geoip-cn", "geosite-geolocation-!cn", "geosite-category-ads-all"]
# Rules that only steer sniffing and DNS answer no route, so they become no line.
SB_ACTION_ONLY_RULES = 2


def sb_outbound(i):
    code, flag = REGIONS[i % len(REGIONS)]
    kind = SB_KINDS[i % len(SB_KINDS)]
    server = host(i) if i % 3 else "198.51.%d.%d" % ((i >> 8) & 255, i & 255)
    o = {"type": kind, "tag": "%s %s %05d %s" % (flag, code, i, kind), "server": server,
         "server_port": rng.choice([443, 8443, 2053, 8388, 10000 + i % 50000])}
    name = server if not server[0].isdigit() else "%s.example.test" % kind[:2]
    if kind == "shadowsocks":
        o.update(method=rng.choice(["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                    "2022-blake3-aes-128-gcm"]), password=secret())
        if i % 4 == 0:
            o.update(plugin="obfs-local", plugin_opts="obfs=tls;obfs-host=cdn.example.test")
    elif kind == "vmess":
        o.update(uuid=uuid(), security="auto", alter_id=0,
                 tls={"enabled": True, "server_name": name})
        if i % 2:
            o["transport"] = {"type": "ws", "path": "/%s" % secret(8),
                              "headers": {"Host": "vm.example.test"}}
        else:
            o["transport"] = {"type": "grpc", "service_name": secret(6)}
    elif kind == "vless":
        o.update(uuid=uuid(), flow="xtls-rprx-vision", packet_encoding="xudp",
                 tls={"enabled": True, "server_name": "www.example.test",
                      "utls": {"enabled": True, "fingerprint": "chrome"},
                      "reality": {"enabled": True, "public_key": secret(43),
                                  "short_id": "%08x" % rng.getrandbits(32)}})
    elif kind == "trojan":
        o.update(password=secret(),
                 tls={"enabled": True, "server_name": "t.example.test",
                      "alpn": ["h2", "http/1.1"], "insecure": False})
    elif kind == "hysteria2":
        o.update(password=secret(), up_mbps=30, down_mbps=200,
                 obfs={"type": "salamander", "password": secret(12)},
                 tls={"enabled": True, "server_name": "h.example.test", "alpn": ["h3"]})
    else:
        o.update(version="5", username="user%d" % i, password=secret(10))
    return o


def sb_groups(tags):
    # A latency test per region, and the selectors a subscription usually offers.
    groups = []
    for r, (code, flag) in enumerate(REGIONS):
        groups.append({"type": "urltest", "tag": "%s %s Auto" % (flag, code),
                       "outbounds": tags[r::len(REGIONS)],
                       "url": "https://cp.example.test/generate_204", "interval": "5m",
                       "tolerance": 50, "idle_timeout": "30m"})
    regions = [g["tag"] for g in groups]
    for name, extra in (("Proxy", rng.sample(tags, 40)), ("Streaming", rng.sample(tags, 30)),
                        ("AI", regions[1:4]), ("Fallback", [])):
        groups.append({"type": "selector", "tag": name,
                       "outbounds": regions + extra + ["direct"], "default": regions[0],
                       "interrupt_exist_connections": True})
    return groups


def sb_rule(i, targets):
    target = rng.choice(targets)
    pick = rng.random()
    if pick < 0.40:
        return {"domain_suffix": ["s%d.%s.%s" % (i, rng.choice(WORDS), rng.choice(TLDS))],
                "outbound": target}
    if pick < 0.60:
        return {"domain": ["www%d.%s.%s" % (i, rng.choice(WORDS), rng.choice(TLDS))],
                "outbound": target}
    if pick < 0.80:
        return {"ip_cidr": ["%d.%d.%d.0/24" % (rng.randint(1, 223), (i >> 8) & 255, i & 255)],
                "outbound": target}
    if pick < 0.98:
        return {"domain_keyword": ["kw%d%s" % (i, rng.choice(WORDS))], "outbound": target}
    return {"rule_set": [rng.choice(SB_RULE_SETS[:3])], "outbound": target}


def sb_logical(i, targets):
    return {"type": "logical", "mode": "and" if i % 2 else "or",
            "rules": [{"domain_suffix": ["l%d.%s.test" % (i, rng.choice(WORDS))]},
                      {"rule_set": [rng.choice(SB_RULE_SETS[:2])], "invert": bool(i % 3 == 0)},
                      {"domain_keyword": ["lk%d" % i]}],
            "outbound": rng.choice(targets)}


def generate_singbox(path):
    """Writes the profile and answers the policy, group and rule counts its
    conversion must hold."""
    rng.seed(20261217)
    proxies = [sb_outbound(i) for i in range(SB_OUTBOUNDS)]
    groups = sb_groups([o["tag"] for o in proxies])
    targets = [g["tag"] for g in groups] + ["direct"]
    rules = [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
             {"rule_set": ["geosite-category-ads-all"], "action": "reject"}]
    rules += [sb_logical(i, targets) if i % 1000 == 999 else sb_rule(i, targets)
              for i in range(len(rules), SB_RULES)]
    profile = {
        "log": {"level": "info", "timestamp": True},
        "dns": {
            "servers": [
                {"tag": "remote", "address": "https://1.1.1.1/dns-query", "detour": "Proxy"},
                {"tag": "local", "address": "223.5.5.5", "detour": "direct"},
                {"tag": "fakeip", "address": "fakeip"}],
            "rules": [{"outbound": "any", "server": "local"},
                      {"rule_set": ["geosite-cn"], "server": "local"},
                      {"query_type": ["A", "AAAA"], "rule_set": ["geosite-geolocation-!cn"],
                       "server": "fakeip"}],
            "final": "remote", "strategy": "ipv4_only",
            "fakeip": {"enabled": True, "inet4_range": "198.18.0.0/15"}},
        "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                      "listen_port": 7890}],
        "outbounds": groups + proxies + [{"type": "direct", "tag": "direct"}],
        "route": {
            "rule_set": [{"type": "remote", "tag": tag, "format": "source",
                          "url": "https://rules.example.test/sing/%s.json" % tag,
                          "download_detour": "Proxy", "update_interval": "1d"}
                         for tag in SB_RULE_SETS],
            "rules": rules, "final": "Proxy", "auto_detect_interface": True},
        "experimental": {"cache_file": {"enabled": True},
                         "clash_api": {"external_controller": "127.0.0.1:9090"}},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(profile, f, ensure_ascii=False, indent=2)
    # Every proxy is a policy, every group a group; each rule that routes is
    # a line, and "final" one more.
    return SB_OUTBOUNDS, len(groups), SB_RULES - SB_ACTION_ONLY_RULES + 1


def singbox_case(driver, work, rounds):
    if not os.access("/usr/bin/jq", os.X_OK):
        fail("jq is missing (jq, scripts/install-deps.sh)")
    profile = os.path.join(work, "profile.json")
    expected = generate_singbox(profile)
    with open(profile, encoding="utf-8") as f:
        d = json.load(f)
    proxies = sum(o["type"] in SB_KINDS for o in d["outbounds"])
    if (proxies, len(d["route"]["rules"])) != (SB_OUTBOUNDS, SB_RULES):
        fail("the generated sing-box profile holds %d proxies, %d rules"
             % (proxies, len(d["route"]["rules"])))
    print("profile: sing-box, %d outbounds (%d proxies, %d groups), %d rules, %d rule sets, "
          "%d bytes; medians of %d alternating rounds"
          % (len(d["outbounds"]), proxies, expected[1], SB_RULES, len(SB_RULE_SETS),
             os.path.getsize(profile), rounds))
    jq = subprocess.run(["/usr/bin/jq", "--version"], capture_output=True, text=True).stdout
    compare(driver, "singbox", profile, rounds, ["/usr/bin/jq", ".", profile],
            "reference: %s . FILE > /dev/null" % jq.strip(), "jq", expected)


def main():
    build, rounds = sys.argv[1], int(sys.argv[2])
    driver = os.path.join(build, "bench", "import_profile_driver")
    if not os.access(driver, os.X_OK):
        fail("%s is missing (build with -DVEYRA_BENCH=ON, `make bench`)" % driver)
    work = tempfile.mkdtemp(prefix="veyra-import-profile-")
    try:
        yaml_case(driver, work, rounds)
        print()
        singbox_case(driver, work, rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
