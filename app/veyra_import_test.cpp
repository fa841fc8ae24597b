// A Clash/Mihomo profile as a user brings it: the built program started on
// the YAML file, converting it as it reads it, with each proxy of the profile
// a real server on loopback (ss-server, v2ray for VMess, VLESS and Trojan,
// the trojan server, danted, tinyproxy, sshd). curl asks the program's HTTP
// listener for one name per proxy; nginx serves the page and the proxy's own
// log shows the request passed through it. A select group carries traffic
// through its first member, a url-test group through a member that answers
// its test while another one is dead; an inline and a file rule set, and a
// group of proxies from a file provider, send their names on too; the rest
// goes direct, named by the profile's resolver (dnsmasq) or its hosts
// block. The SOCKS5 listener follows the same rules, and SIGHUP converts the
// profile again. The same checks run on the equivalent native profile, so a
// failure of the YAML run alone points at the conversion.
//
// Two more forms of the same servers run the same way: a sing-box JSON
// profile (its selector starting on the member it names as default, and a
// remote source rule set that nginx serves and the program downloads through
// the Shadowsocks proxy its download detour names), and
// a Base64 subscription of share links for the servers that have them,
// converted by the share-link importer into the [Proxy] section of a native
// profile.
//
// Every name the proxies are sent is in a hosts file bind-mounted over
// /etc/hosts in a mount namespace of the test's own (which the proxies
// inherit), or is resolved by dnsmasq (ss-server, v2ray): none reaches the
// machine's resolver. The namespace needs root; the test skips without it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "DNSTestPeers.h"
#include "HTTPTestPeers.h"
#include "QVConfigImporter.h"
#include "QVShareLinkImporter.h"
#include "QVUtils.h"
#include "SSHTestSupport.h"
#include "UpstreamTestPeers.h"
#include "ss_adapter_test_peers.h"

using namespace std::chrono_literals;
using sockettest::TempDir;

namespace {

const char* kPage = "<html><body>served to veyra's proxies</body></html>\n";
const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
const char* kSSPassword = "ss-import-pass";
const char* kTrojanPassword = "trojan-import-pass";

std::string nameFor(const std::string& label) { return label + ".import.veyra.test"; }

// The names the proxies are sent, each in the hosts file and in dnsmasq.
// Of the names that go direct, one is in dnsmasq only (the program reads the
// hosts file too, and it must ask the profile's resolver), the other in the
// profile's own host table only.
const std::vector<std::string>& proxiedNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const char* label :
             {"ss", "vmess", "vless", "trojan-v2ray", "trojan", "socks", "http", "ssh", "pick",
              "fastest", "probe", "ruleset", "provided", "fileset", "remoteset"})
            out.push_back(nameFor(label));
        return out;
    }();
    return names;
}

// A mount namespace of this thread's own (processes spawned from it inherit
// it) where /etc/hosts is `hostsFile` and /etc/resolv.conf `resolvFile`.
// Empty when done, the reason otherwise.
std::string enterHostsNamespace(const std::string& hostsFile, const std::string& resolvFile) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    for (const auto& [file, over] :
         {std::pair{hostsFile, "/etc/hosts"}, std::pair{resolvFile, "/etc/resolv.conf"}})
        if (::mount(file.c_str(), over, nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind ") + over + ": " + std::strerror(errno);
    return {};
}

// "type base64" of the peer's host key, as a profile pins it.
std::string hostKeyPin(const sshtest::SSHPeer& ssh) {
    const std::string line = ssh.hostKeyLine();
    const size_t second = line.find(' ', line.find(' ') + 1);
    return line.substr(0, second);
}

struct Peers {
    TempDir dir;
    std::unique_ptr<dnstest::Dnsmasq> dns;
    std::unique_ptr<httptest::Nginx> web;
    std::unique_ptr<sstestpeer::SSServer> ss;
    std::unique_ptr<upstreamtest::V2RayPeer> vmess, vless, v2rayTrojan;
    std::unique_ptr<upstreamtest::TrojanPeer> trojan;
    std::unique_ptr<upstreamtest::DantePeer> dante;
    std::unique_ptr<upstreamtest::TinyProxyPeer> tiny;
    std::unique_ptr<sshtest::SSHPeer> ssh;
    std::map<std::string, uint16_t> ports;  // nginx's, by name
    uint16_t deadPort = 0;
    std::string problem;

    std::string portOf(const std::string& name) const { return std::to_string(ports.at(name)); }

    Peers() {
        std::string hosts = "127.0.0.1 localhost\n";
        std::vector<std::string> records{"local=/import.veyra.test/",
                                         "host-record=" + nameFor("direct") + ",127.0.0.1"};
        for (const auto& name : proxiedNames()) {
            hosts += "127.0.0.1 " + name + "\n";
            records.push_back("host-record=" + name + ",127.0.0.1");
        }
        upstreamtest::writeFile(dir.file("hosts"), hosts);
        // A name missing from the hosts file fails here instead of going to
        // the machine's resolver.
        upstreamtest::writeFile(dir.file("resolv.conf"),
                                "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        problem = enterHostsNamespace(dir.file("hosts"), dir.file("resolv.conf"));
        if (!problem.empty()) return;

        const auto& pki = sockettest::sharedPKI();
        dns = std::make_unique<dnstest::Dnsmasq>(records);
        // A port of nginx's own for each name, so that a peer that logs the
        // address it reached (danted) still tells the routes apart.
        std::string listens = "location = /generate_204 { return 204; }\n";
        std::vector<std::string> names = proxiedNames();
        names.insert(names.end(), {nameFor("direct"), nameFor("hosted")});
        const auto free = sockettest::distinctFreePorts(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            ports[names[i]] = free[i];
            listens += "listen 127.0.0.1:" + std::to_string(free[i]) + ";\n";
        }
        web = std::make_unique<httptest::Nginx>(pki, listens);
        if (!pki.ok || !dns->ready() || !web->ready()) {
            problem = "the test CA, dnsmasq or nginx did not start: " + web->errorLog();
            return;
        }
        web->put("index.html", kPage);
        const std::string resolver = dns->entry();
        ss = std::make_unique<sstestpeer::SSServer>("aes-128-gcm", kSSPassword, resolver, true);
        vmess =
            std::make_unique<upstreamtest::V2RayPeer>(pki, "vmess", kUUID, "warning", dns->port());
        vless =
            std::make_unique<upstreamtest::V2RayPeer>(pki, "vless", kUUID, "warning", dns->port());
        v2rayTrojan = std::make_unique<upstreamtest::V2RayPeer>(pki, "trojan", kTrojanPassword,
                                                                "warning", dns->port());
        trojan = std::make_unique<upstreamtest::TrojanPeer>(pki, kTrojanPassword, true);
        dante = std::make_unique<upstreamtest::DantePeer>(false, true);
        tiny = std::make_unique<upstreamtest::TinyProxyPeer>(false, proxiedNames());
        // sshd compares the name asked for with PermitOpen before it resolves
        // it; its first value of a keyword wins, so these go first.
        std::string permit = "PermitOpen";
        for (const auto& name : proxiedNames()) permit += " " + name + ":*";
        ssh = std::make_unique<sshtest::SSHPeer>(
            sshtest::SSHPeer::Options{"ed25519", "LogLevel DEBUG1\n" + permit});
        deadPort = sockettest::freePort();
        const std::pair<const char*, bool> ready[] = {
            {"ss-server", ss->ready()},      {"v2ray vmess", vmess->ready()},
            {"v2ray vless", vless->ready()}, {"v2ray trojan", v2rayTrojan->ready()},
            {"trojan", trojan->ready()},     {"danted", dante->ready()},
            {"tinyproxy", tiny->ready()},    {"sshd", ssh->ready()}};
        for (const auto& [peer, up] : ready)
            if (!up) problem += std::string(problem.empty() ? "" : ", ") + peer + " did not start";
    }
};

// One proxy of the profile: its name there, the name curl asks for through
// it, the log of the server behind it, what that log says of a connection
// to a name and port, its name in the YAML and sing-box profiles when that
// differs, and whether a share link can describe it.
struct Route {
    std::string policy;
    std::string host;
    std::function<std::string()> log;
    std::function<std::string(const std::string&, const std::string&)> mark;
    std::string foreignName = {};
    bool linkable = true;

    const std::string& nameIn(bool foreign) const {
        return foreign && !foreignName.empty() ? foreignName : policy;
    }

    // How often the log shows that name past its first `from` bytes.
    size_t count(const Peers& p, const std::string& name, size_t from) const {
        const std::string text = log(), needle = mark(name, p.portOf(name));
        size_t n = 0;
        for (size_t at = text.find(needle, from); at != std::string::npos;
             at = text.find(needle, at + needle.size()))
            ++n;
        return n;
    }
    bool saw(const Peers& p, const std::string& name, size_t from) const {
        return count(p, name, from) > 0;
    }
};

std::vector<Route> routesOf(const Peers& p) {
    const auto colon = [](const std::string& name, const std::string& port) {
        return name + ":" + port;
    };
    const auto v2ray = [](const std::string& name, const std::string& port) {
        return "accepted tcp:" + name + ":" + port;
    };
    return {
        {"SS", nameFor("ss"), [&p] { return p.ss->log(); },
         [](const std::string& name, const std::string& port) {
             return "connect to " + name + ":" + port;
         }},
        {"VMess", nameFor("vmess"), [&p] { return p.vmess->log(); }, v2ray},
        {"VLESS", nameFor("vless"), [&p] { return p.vless->log(); }, v2ray},
        {"TrojanV2Ray", nameFor("trojan-v2ray"), [&p] { return p.v2rayTrojan->log(); }, v2ray},
        {"Trojan", nameFor("trojan"), [&p] { return p.trojan->log(); },
         [](const std::string& name, const std::string& port) {
             return "requested connection to " + name + ":" + port;
         }},
        // danted logs the address it connected to.
        {"Dante", nameFor("socks"), [&p] { return p.dante->log(); },
         [](const std::string&, const std::string& port) { return "127.0.0.1." + port + "\n"; }},
        // A name the native format cannot hold: renamed, and every
        // reference to it with it. Share links have no scheme for an HTTP
        // proxy, and an ssh link no field for the host key to pin.
        {"Tiny", nameFor("http"), [&p] { return p.tiny->log(); }, colon, "Tiny=HTTP", false},
        {"SSH", nameFor("ssh"), [&p] { return p.ssh->log(); },
         [](const std::string& name, const std::string& port) {
             return "target " + name + " port " + port;
         },
         "SSH jump \U0001F1E9\U0001F1EA", false},
    };
}

// The routes a subscription of share links carries.
std::vector<Route> linkRoutesOf(const Peers& p) {
    std::vector<Route> routes;
    for (auto& route : routesOf(p))
        if (route.linkable) routes.push_back(std::move(route));
    return routes;
}

// The members of both groups: every proxy, and one whose port nobody
// listens on, last in the select group (so its first member carries the
// traffic) and first in the url-test group (so a group that took its first
// member untested would fail).
std::string members(const std::vector<Route>& routes, bool deadFirst, bool foreign) {
    const std::string quote = foreign ? "\"" : "";
    std::vector<std::string> names;
    for (const auto& route : routes) names.push_back(quote + route.nameIn(foreign) + quote);
    names.insert(deadFirst ? names.begin() : names.end(), quote + "Dead" + quote);
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// The groups' names in the YAML profile, as users name them.
const char* kYAMLPick = "\U0001F680 Pick";
const char* kYAMLFastest = "Fastest \u26A1";

// Most routes are picked by their whole name, one by its suffix.
std::string ruleType(const Route& route) {
    return route.policy == "Dante" ? "DOMAIN-SUFFIX" : "DOMAIN";
}

std::string probeURL(const Peers& p) {
    return "http://" + nameFor("probe") + ":" + p.portOf(nameFor("probe")) + "/generate_204";
}

std::string yamlProfile(const Peers& p, uint16_t mixedPort, uint16_t socksPort) {
    const std::string loopback = "server: 127.0.0.1, port: ";
    std::string text =
        "# Exported from a Mihomo client\n"
        "mixed-port: " +
        std::to_string(mixedPort) + "\nsocks-port: " + std::to_string(socksPort) +
        "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: info\n"
        "ipv6: false\n"
        "hosts:\n  " +
        nameFor("hosted") +
        ": 127.0.0.1\n"
        "dns:\n  enable: true\n  nameserver:\n    - " +
        p.dns->entry() +
        "\n"
        "proxies:\n"
        "  - {name: SS, type: ss, " +
        loopback + std::to_string(p.ss->port()) +
        ", cipher: aes-128-gcm, password: " + kSSPassword +
        ", udp: true}\n"
        "  - name: VMess\n    type: vmess\n    server: 127.0.0.1\n    port: " +
        std::to_string(p.vmess->portOf(upstreamtest::V2RayPeer::WebSocket)) +
        "\n    uuid: " + kUUID +
        "\n    alterId: 0\n    cipher: auto\n    network: ws\n    ws-opts:\n      path: " +
        upstreamtest::V2RayPeer::kPath +
        "\n"
        "  - name: VLESS\n    type: vless\n    server: 127.0.0.1\n    port: " +
        std::to_string(p.vless->portOf(upstreamtest::V2RayPeer::TLS)) + "\n    uuid: " + kUUID +
        "\n    tls: true\n    servername: localhost\n    network: tcp\n"
        "  - {name: TrojanV2Ray, type: trojan, " +
        loopback + std::to_string(p.v2rayTrojan->portOf(upstreamtest::V2RayPeer::TLS)) +
        ", password: " + kTrojanPassword +
        ", sni: localhost}\n"
        "  - {name: Trojan, type: trojan, " +
        loopback + std::to_string(p.trojan->port()) + ", password: " + kTrojanPassword +
        ", sni: localhost, udp: false}\n"
        "  - {name: Dante, type: socks5, " +
        loopback + std::to_string(p.dante->port()) +
        "}\n"
        "  - {name: \"Tiny=HTTP\", type: http, " +
        loopback + std::to_string(p.tiny->port()) +
        "}\n"
        "  - name: SSH jump \U0001F1E9\U0001F1EA\n    type: ssh\n    server: 127.0.0.1\n    "
        "port: " +
        std::to_string(p.ssh->port()) + "\n    username: " + sshtest::kUser +
        "\n    password: " + sshtest::kPassword + "\n    host-key:\n      - \"" +
        hostKeyPin(*p.ssh) +
        "\"\n"
        "  - {name: Dead, type: socks5, " +
        loopback + std::to_string(p.deadPort) +
        "}\n"
        "proxy-groups:\n"
        "  - name: " +
        kYAMLPick + "\n    type: select\n    proxies: [" + members(routesOf(p), false, true) +
        "]\n"
        "  - name: " +
        kYAMLFastest + "\n    type: url-test\n    proxies: [" + members(routesOf(p), true, true) +
        "]\n    url: " + probeURL(p) +
        "\n    interval: 300\n    tolerance: 50\n"
        "  - name: Spare\n    type: select\n    use: [spare]\n"
        "proxy-providers:\n  spare:\n    type: file\n    path: ./spare.yaml\n"
        "rule-providers:\n  viaTrojan:\n    type: inline\n    behavior: domain\n"
        "    payload:\n      - '+." +
        nameFor("ruleset") +
        "'\n"
        "  viaVLESS:\n    type: file\n    behavior: domain\n    path: ./vless-rules.yaml\n"
        "rules:\n";
    for (const auto& route : routesOf(p))
        text += "  - " + ruleType(route) + "," + route.host + "," + route.nameIn(true) + "\n";
    text += "  - DOMAIN," + nameFor("pick") + "," + kYAMLPick + "\n  - DOMAIN," +
            nameFor("fastest") + "," + kYAMLFastest +
            "\n  - RULE-SET,viaTrojan,Trojan\n  - RULE-SET,viaVLESS,VLESS\n  - DOMAIN," +
            nameFor("provided") + ",Spare\n  - MATCH,direct\n";
    return text;
}

// A native profile around the [Proxy] lines `proxies` (which end with the
// dead one) for `routes`: both groups, a rule per route and group, the rule
// set's one and the final one, and the host table.
std::string nativeProfile(const Peers& p, const std::string& proxies,
                          const std::vector<Route>& routes) {
    std::string text =
        "[General]\nloglevel = info\nipv6 = false\ninterface = 127.0.0.1\nport = 0\n"
        "socks-interface = 127.0.0.1\nsocks-port = 0\ndns-server = " +
        p.dns->entry() + "\n\n[Proxy]\n" + proxies + "\n[Proxy Group]\nPick = select, " +
        members(routes, false, false) + "\nFastest = url-test, " + members(routes, true, false) +
        ", url=" + probeURL(p) + ", interval=300, tolerance=50\n\n[Rule]\n";
    for (const auto& route : routes)
        text += ruleType(route) + "," + route.host + "," + route.policy + "\n";
    text += "DOMAIN," + nameFor("pick") + ",Pick\nDOMAIN," + nameFor("fastest") +
            ",Fastest\nDOMAIN-SUFFIX," + nameFor("ruleset") + ",Trojan\nFINAL,DIRECT\n\n[Host]\n" +
            nameFor("hosted") + " = 127.0.0.1\n";
    return text;
}

// The same profile written natively, as the converter should write it.
std::string nativeProfile(const Peers& p) {
    const std::string at = "127.0.0.1, ";
    const std::string proxies =
        "SS = ss, " + at + std::to_string(p.ss->port()) + ", aes-128-gcm, " + kSSPassword +
        "\nVMess = vmess, " + at +
        std::to_string(p.vmess->portOf(upstreamtest::V2RayPeer::WebSocket)) + ", uuid=" + kUUID +
        ", ws=true, ws-path=" + upstreamtest::V2RayPeer::kPath + "\nVLESS = vless, " + at +
        std::to_string(p.vless->portOf(upstreamtest::V2RayPeer::TLS)) + ", uuid=" + kUUID +
        ", tls=true, sni=localhost\nTrojanV2Ray = trojan, " + at +
        std::to_string(p.v2rayTrojan->portOf(upstreamtest::V2RayPeer::TLS)) +
        ", password=" + kTrojanPassword + ", sni=localhost, tls=true\nTrojan = trojan, " + at +
        std::to_string(p.trojan->port()) + ", password=" + kTrojanPassword +
        ", sni=localhost, udp-relay=false, tls=true\nDante = socks5, " + at +
        std::to_string(p.dante->port()) + ", , \nTiny = http, " + at +
        std::to_string(p.tiny->port()) + ", , \nSSH = ssh, " + at + std::to_string(p.ssh->port()) +
        ", " + sshtest::kUser + ", password=" + sshtest::kPassword + ", server-fingerprint=\"" +
        hostKeyPin(*p.ssh) + "\"\nDead = socks5, " + at + std::to_string(p.deadPort) + ", , \n";
    return nativeProfile(p, proxies, routesOf(p));
}

// The member the sing-box selector names as its default, not its first.
const char* kSingBoxDefault = "VLESS";

// The sing-box rule set's file on nginx.
const char* kRemoteSetPath = "/via-vmess.json";

// The same servers in a sing-box profile, as its users write one.
std::string singBoxProfile(const Peers& p, uint16_t mixedPort, uint16_t socksPort) {
    const auto routes = routesOf(p);
    const auto name = [&](const std::string& policy) {
        for (const auto& route : routes)
            if (route.policy == policy) return "\"" + route.nameIn(true) + "\"";
        return "\"" + policy + "\"";
    };
    const auto server = [](uint16_t port) {
        return "\"server\": \"127.0.0.1\", \"server_port\": " + std::to_string(port);
    };
    const std::string tls = "\"tls\": {\"enabled\": true, \"server_name\": \"localhost\"}";
    std::string text =
        "// Exported from a sing-box client; the comments are ours.\n"
        "{\n"
        "  \"log\": {\"level\": \"info\", \"timestamp\": true},\n"
        "  \"dns\": {\n"
        "    \"servers\": [\n"
        "      {\"tag\": \"home\", \"type\": \"udp\", " +
        server(p.dns->port()) +
        "}\n"
        "    ],\n"
        "    \"final\": \"home\"\n"
        "  },\n"
        "  \"inbounds\": [\n"
        "    {\"type\": \"mixed\", \"tag\": \"mixed-in\", \"listen\": \"127.0.0.1\", "
        "\"listen_port\": " +
        std::to_string(mixedPort) +
        "},\n"
        "    {\"type\": \"socks\", \"tag\": \"socks-in\", \"listen\": \"127.0.0.1\", "
        "\"listen_port\": " +
        std::to_string(socksPort) +
        "}\n"
        "  ],\n"
        "  \"outbounds\": [\n"
        "    {\"type\": \"shadowsocks\", \"tag\": \"SS\", " +
        server(p.ss->port()) + ", \"method\": \"aes-128-gcm\", \"password\": \"" + kSSPassword +
        "\"},\n"
        "    {\"type\": \"vmess\", \"tag\": \"VMess\", " +
        server(p.vmess->portOf(upstreamtest::V2RayPeer::WebSocket)) + ", \"uuid\": \"" + kUUID +
        "\", \"security\": \"auto\", \"alter_id\": 0,\n"
        "     \"transport\": {\"type\": \"ws\", \"path\": \"" +
        upstreamtest::V2RayPeer::kPath +
        "\"}},\n"
        "    {\"type\": \"vless\", \"tag\": \"VLESS\", " +
        server(p.vless->portOf(upstreamtest::V2RayPeer::TLS)) + ", \"uuid\": \"" + kUUID +
        "\", " + tls +
        "},\n"
        "    {\"type\": \"trojan\", \"tag\": \"TrojanV2Ray\", " +
        server(p.v2rayTrojan->portOf(upstreamtest::V2RayPeer::TLS)) + ", \"password\": \"" +
        kTrojanPassword + "\", " + tls +
        "},\n"
        "    /* the trojan server itself relays no UDP */\n"
        "    {\"type\": \"trojan\", \"tag\": \"Trojan\", " +
        server(p.trojan->port()) + ", \"password\": \"" + kTrojanPassword +
        "\", \"network\": \"tcp\", " + tls +
        "},\n"
        "    {\"type\": \"socks\", \"tag\": \"Dante\", " +
        server(p.dante->port()) +
        ", \"version\": \"5\"},\n"
        "    {\"type\": \"http\", \"tag\": " +
        name("Tiny") + ", " + server(p.tiny->port()) +
        "},\n"
        "    {\"type\": \"ssh\", \"tag\": " +
        name("SSH") + ", " + server(p.ssh->port()) + ", \"user\": \"" + sshtest::kUser +
        "\", \"password\": \"" + sshtest::kPassword + "\",\n     \"host_key\": [\"" +
        hostKeyPin(*p.ssh) +
        "\"]},\n"
        "    {\"type\": \"socks\", \"tag\": \"Dead\", " +
        server(p.deadPort) +
        "},\n"
        "    {\"type\": \"selector\", \"tag\": \"" +
        kYAMLPick + "\", \"outbounds\": [" + members(routes, false, true) +
        "], \"default\": " + name(kSingBoxDefault) +
        "},\n"
        "    {\"type\": \"urltest\", \"tag\": \"" +
        kYAMLFastest + "\", \"outbounds\": [" + members(routes, true, true) + "],\n     \"url\": \"" +
        probeURL(p) +
        "\", \"interval\": \"5m\", \"tolerance\": 50},\n"
        "    {\"type\": \"direct\", \"tag\": \"direct\"}\n"
        "  ],\n"
        "  \"route\": {\n"
        "    \"rule_set\": [\n"
        "      {\"tag\": \"via-vmess\", \"type\": \"remote\", \"format\": \"source\",\n"
        "       \"url\": \"http://127.0.0.1:" +
        std::to_string(p.web->port()) + kRemoteSetPath +
        "\",\n"
        "       \"download_detour\": \"SS\", \"update_interval\": \"1d\"}\n"
        "    ],\n"
        "    \"rules\": [\n"
        "      {\"action\": \"sniff\"},\n"
        "      {\"protocol\": \"dns\", \"action\": \"hijack-dns\"},\n";
    for (const auto& route : routes)
        text += std::string("      {\"") +
                (ruleType(route) == "DOMAIN-SUFFIX" ? "domain_suffix" : "domain") + "\": [\"" +
                route.host + "\"], \"outbound\": " + name(route.policy) + "},\n";
    text += "      {\"domain\": \"" + nameFor("pick") + "\", \"outbound\": \"" + kYAMLPick +
            "\"},\n      {\"domain\": \"" + nameFor("fastest") + "\", \"outbound\": \"" +
            kYAMLFastest +
            "\"},\n"
            "      // names the remote set lists go through VMess\n"
            "      {\"rule_set\": \"via-vmess\", \"outbound\": \"VMess\"}\n"
            "    ],\n"
            "    \"final\": \"direct\"\n"
            "  }\n"
            "}\n";
    return text;
}

// The sing-box rule set nginx serves, in its source (JSON) form.
std::string singBoxRemoteSet() {
    return "{\"version\": 2, \"rules\": [{\"domain_suffix\": [\"" + nameFor("remoteset") +
           "\"]}]}\n";
}

// The linkable servers as a subscription serves them: one share link each
// (the dead one last), the list Base64 encoded and wrapped.
std::string shareLinkSubscription(const Peers& p) {
    const std::string at = "@127.0.0.1:";
    const std::string vmess =
        "{\"v\": \"2\", \"ps\": \"VMess\", \"add\": \"127.0.0.1\", \"port\": \"" +
        std::to_string(p.vmess->portOf(upstreamtest::V2RayPeer::WebSocket)) + "\", \"id\": \"" +
        kUUID + "\", \"aid\": \"0\", \"scy\": \"auto\", \"net\": \"ws\", \"type\": \"none\", " +
        "\"host\": \"\", \"path\": \"" + upstreamtest::V2RayPeer::kPath + "\", \"tls\": \"\"}";
    const std::string links[] = {
        "ss://" + QVUtils::base64Encode(std::string("aes-128-gcm:") + kSSPassword) + at +
            std::to_string(p.ss->port()) + "#SS",
        "vmess://" + QVUtils::base64Encode(vmess),
        "vless://" + std::string(kUUID) + at +
            std::to_string(p.vless->portOf(upstreamtest::V2RayPeer::TLS)) +
            "?encryption=none&security=tls&sni=localhost&type=tcp#VLESS",
        "trojan://" + std::string(kTrojanPassword) + at +
            std::to_string(p.v2rayTrojan->portOf(upstreamtest::V2RayPeer::TLS)) +
            "?security=tls&sni=localhost&type=tcp#TrojanV2Ray",
        "trojan://" + std::string(kTrojanPassword) + at + std::to_string(p.trojan->port()) +
            "?sni=localhost#Trojan",
        "socks5://127.0.0.1:" + std::to_string(p.dante->port()) + "#Dante",
        "socks5://127.0.0.1:" + std::to_string(p.deadPort) + "#Dead",
    };
    std::string list;
    for (const auto& link : links) list += link + "\n";
    const std::string encoded = QVUtils::base64Encode(list);
    std::string wrapped;
    for (size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + "\n";
    return wrapped;
}

// The program on a profile file, its run folders and defaults inside the
// test's folder, started in that folder as Mihomo users start it in the
// profile's (the engine reads a provider's relative path from the working
// folder, not from the profile's); killed if the test ends without
// stopping it.
class RunningVeyra {
public:
    RunningVeyra(const TempDir& dir, const std::string& profilePath)
        : output_(dir.file("veyra.log")) {
        pid_ = sockettest::spawnProgram(
            {"env", "-C", dir.path(), "HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.file("config"),
             VEYRA_PROGRAM, "--profile", profilePath},
            output_);
    }
    ~RunningVeyra() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningVeyra(const RunningVeyra&) = delete;
    RunningVeyra& operator=(const RunningVeyra&) = delete;

    std::string output() const { return sockettest::readFile(output_); }

    // The listeners' ports from the `nth` "Listening:" line (one per start
    // and reload), waited for up to 30 s; false when the program ended or
    // never said it.
    bool waitListening(int* http, int* socks, size_t nth = 0) {
        static const std::regex line(
            R"(Listening: HTTP proxy on 127\.0\.0\.1:(\d+), SOCKS5 proxy on 127\.0\.0\.1:(\d+))");
        bool found = false;
        sockettest::waitUntil(
            [&] {
                const std::string text = output();
                size_t seen = 0;
                for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
                     it != std::sregex_iterator() && !found; ++it) {
                    if (seen++ != nth) continue;
                    *http = std::stoi((*it)[1]);
                    *socks = std::stoi((*it)[2]);
                    found = true;
                }
                return found || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            },
            30000ms);
        return found;
    }

    void hangUp() { ::kill(pid_, SIGHUP); }

    // SIGTERM and its exit status; killed (and -1) past 30 s.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = sockettest::waitUntil(
            [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30000ms);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string output_;
    pid_t pid_ = -1;
};

class VeyraImportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* program :
             {"nginx", "dnsmasq", "ss-server", "v2ray", "trojan", "danted", "tinyproxy", "curl"})
            if (!sockettest::programAvailable(program)) {
                skip_ = std::string(program) + " is not installed";
                return;
            }
        if (!sshtest::peerAvailable()) {
            skip_ = "sshd, unshare or setpriv is not installed";
            return;
        }
        if (::geteuid() != 0) {
            skip_ = "the hosts namespace and the peers need root";
            return;
        }
        peers_ = new Peers();
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(peers_->problem.empty()) << peers_->problem;
    }

    // curl through the program's HTTP listener, or its SOCKS5 one; the
    // body, empty on failure.
    std::string get(int port, const std::string& host, bool socks = false) {
        const std::string out = dir_.file("curl.out");
        const std::string url = "http://" + host + ":" + peers_->portOf(host) + "/index.html";
        const std::string listener = "127.0.0.1:" + std::to_string(port);
        if (sockettest::runProgram(
                {"curl", "-s", "--max-time", "20", "--noproxy", "",
                 socks ? "--socks5-hostname" : "-x", socks ? listener : "http://" + listener, url},
                out) != 0)
            return {};
        return sockettest::readFile(out);
    }

    // Runs the program on `profile`, written to `fileName`, and checks every
    // route of it.
    // With `ports`, the listeners must be on those (HTTP, SOCKS5).
    // What a profile holds beyond the routes every profile has.
    struct Expected {
        std::string counts;                        // of the "Profile" line: proxies, groups, rules
        std::optional<std::pair<int, int>> ports;  // (HTTP, SOCKS5) the listeners must take
        // Names that rule sets and providers send on, and the route that
        // carries each.
        std::vector<std::pair<std::string, std::string>> extraRoutes;
        // The proxies the profile has, when not all of them.
        std::vector<Route> routes = {};
        // The member the select group starts on, when not its first.
        std::string picked = {};
        // Whether the profile has a host table of its own.
        bool hostTable = true;
    };

    void checkProfile(const std::string& fileName, const std::string& profile,
                      const Expected& expected) {
        const Peers& p = *peers_;
        const std::string path = dir_.file(fileName);
        upstreamtest::writeFile(path, profile);
        RunningVeyra veyra(dir_, path);
        int http = 0, socks = 0;
        ASSERT_TRUE(veyra.waitListening(&http, &socks)) << veyra.output() << "\n--- profile\n"
                                                        << profile;
        if (expected.ports) {
            EXPECT_EQ(std::pair(http, socks), *expected.ports);
        }
        // Everything of the profile was taken.
        EXPECT_NE(veyra.output().find(path + ": " + expected.counts + ", 0 error lines"),
                  std::string::npos)
            << veyra.output();
        // The peers serve every test of the suite: only what their logs
        // gained during this run counts.
        const auto routes = expected.routes.empty() ? routesOf(p) : expected.routes;
        std::vector<size_t> logStarts;
        for (const auto& route : routes) logStarts.push_back(route.log().size());
        const size_t accessStart = p.web->accessLog().size();
        const int directQueries = p.dns->queriesFor(nameFor("direct"));
        // The proxies whose logs show a connection to that name.
        auto through = [&](const std::string& host) {
            std::vector<std::string> seen;
            for (size_t i = 0; i < routes.size(); ++i)
                if (routes[i].saw(p, host, logStarts[i])) seen.push_back(routes[i].policy);
            return seen;
        };
        auto served = [&](const std::string& host) {
            const std::string line = "|" + host + "|" + host + ":" + p.portOf(host) + "\n";
            return sockettest::waitUntil(
                [&] { return p.web->accessLog().find(line, accessStart) != std::string::npos; },
                10000ms);
        };

        // Each proxy's own name reaches nginx through that proxy, and only it.
        for (size_t i = 0; i < routes.size(); ++i) {
            const Route& route = routes[i];
            SCOPED_TRACE(route.policy);
            EXPECT_EQ(get(http, route.host), kPage) << veyra.output();
            EXPECT_TRUE(served(route.host)) << p.web->accessLog();
            EXPECT_TRUE(sockettest::waitUntil(
                [&] { return route.saw(p, route.host, logStarts[i]); }, 10000ms))
                << route.log();
            EXPECT_EQ(through(route.host), std::vector<std::string>{route.policy});
        }

        // The SOCKS5 listener follows the same rules.
        const Route& viaSOCKS = routes[2];
        EXPECT_EQ(get(socks, viaSOCKS.host, true), kPage) << veyra.output();
        EXPECT_TRUE(sockettest::waitUntil(
            [&] { return viaSOCKS.count(p, viaSOCKS.host, logStarts[2]) == 2; }, 10000ms))
            << viaSOCKS.log();

        // The select group's first member, or the one it names, carries its
        // traffic.
        const std::string pick = nameFor("pick");
        EXPECT_EQ(get(http, pick), kPage) << veyra.output();
        EXPECT_TRUE(served(pick));
        EXPECT_TRUE(sockettest::waitUntil([&] { return !through(pick).empty(); }, 10000ms));
        EXPECT_EQ(through(pick), std::vector<std::string>{expected.picked.empty()
                                                              ? routes.front().policy
                                                              : expected.picked});

        // The url-test group tests its members when it is first used and
        // goes through its first one, the dead one, until an answer comes
        // in; from then on it leaves that one aside.
        const std::string fastest = nameFor("fastest");
        get(http, fastest);
        std::string body;
        EXPECT_TRUE(sockettest::waitUntil(
            [&] {
                body = get(http, fastest);
                return body == kPage;
            },
            30000ms))
            << body << "\n"
            << veyra.output();
        EXPECT_TRUE(served(fastest));
        EXPECT_TRUE(sockettest::waitUntil([&] { return through(fastest).size() == 1; }, 10000ms))
            << ::testing::PrintToString(through(fastest)) << "\n"
            << veyra.output();
        EXPECT_TRUE(sockettest::waitUntil(
            [&] {
                return p.web->accessLog().find("/generate_204|" + nameFor("probe"), accessStart) !=
                       std::string::npos;
            },
            10000ms));

        // Everything else goes direct, its name answered by the profile's
        // resolver.
        const std::string direct = nameFor("direct");
        EXPECT_EQ(get(http, direct), kPage) << veyra.output();
        EXPECT_TRUE(served(direct));
        EXPECT_GT(p.dns->queriesFor(direct), directQueries);
        EXPECT_TRUE(through(direct).empty());

        // A name of the profile's own host table needs no resolver.
        if (expected.hostTable) {
            const std::string hosted = nameFor("hosted");
            EXPECT_EQ(get(http, hosted), kPage) << veyra.output();
            EXPECT_TRUE(served(hosted));
            EXPECT_EQ(p.dns->queriesFor(hosted), 0);
        }

        // Rule sets send their domains to their proxies, groups of provided
        // proxies to those. A downloaded set applies once it has come in;
        // until then its names go direct, so the request is repeated until
        // some proxy carries it.
        for (const auto& [host, policy] : expected.extraRoutes) {
            SCOPED_TRACE(host);
            EXPECT_TRUE(sockettest::waitUntil(
                [&] { return get(http, host) == kPage && !through(host).empty(); }, 30000ms))
                << veyra.output();
            EXPECT_TRUE(served(host));
            EXPECT_EQ(through(host), std::vector<std::string>{policy});
        }

        // SIGHUP reads the profile again, converting it again, and the
        // listeners go on where they were.
        veyra.hangUp();
        int reloadedHTTP = 0, reloadedSOCKS = 0;
        EXPECT_TRUE(veyra.waitListening(&reloadedHTTP, &reloadedSOCKS, 1)) << veyra.output();
        EXPECT_EQ(std::pair(reloadedHTTP, reloadedSOCKS), std::pair(http, socks));
        EXPECT_EQ(get(http, routes.back().host), kPage) << veyra.output();

        EXPECT_EQ(veyra.terminate(), 0) << veyra.output();
        EXPECT_FALSE(sockettest::canConnect(uint16_t(http)));
        output_ = veyra.output();
    }

    TempDir dir_;
    std::string output_;
    static inline Peers* peers_ = nullptr;
    static inline std::string skip_;
};

TEST_F(VeyraImportTest, TheHandWrittenProfileCarriesEachRuleThroughItsProxy) {
    // Eight proxies and the dead one, both groups, a rule per proxy and
    // group, the rule set's one and the final one.
    checkProfile(
        "native.conf", nativeProfile(*peers_),
        {"9 proxies, 2 policy groups, 12 rules", std::nullopt, {{nameFor("ruleset"), "Trojan"}}});
}

TEST_F(VeyraImportTest, AClashProfileIsConvertedAndCarriesEachRuleThroughItsProxy) {
    const uint16_t mixedPort = sockettest::freePort(), socksPort = sockettest::freePort();
    const std::string yaml = yamlProfile(*peers_, mixedPort, socksPort);
    // What the program runs, for a failure to be read against.
    const auto converted =
        QVConfigImporter::importConfigurationString(yaml, QVConfigImportFormatClashMihomoYAML);
    SCOPED_TRACE("converted profile:\n" + (converted ? converted->convertedConfigurationText : ""));
    // A proxy provider and a rule provider in files beside the profile,
    // named by relative paths as Mihomo profiles name them.
    upstreamtest::writeFile(dir_.file("spare.yaml"),
                            "proxies:\n  - {name: Spare socks, type: socks5, server: 127.0.0.1, "
                            "port: " +
                                std::to_string(peers_->dante->port()) + "}\n");
    upstreamtest::writeFile(dir_.file("vless-rules.yaml"),
                            "payload:\n  - '+." + nameFor("fileset") + "'\n");
    // Beyond the native profile: the provided proxies' group, and a rule
    // for it and for the file rule set.
    checkProfile("mihomo.yaml", yaml,
                 {"9 proxies, 3 policy groups, 14 rules",
                  std::pair<int, int>(mixedPort, socksPort),
                  {{nameFor("ruleset"), "Trojan"},
                   {nameFor("provided"), "Dante"},
                   {nameFor("fileset"), "VLESS"}}});
    // One warning at each read, for the renamed proxy; every other key has
    // a native form.
    const std::string warning = "Converting " + dir_.file("mihomo.yaml") +
                                ": names: policy name 'Tiny=HTTP' contains a character the "
                                "config format reserves; renamed to 'Tiny-HTTP'";
    size_t warnings = 0, notes = 0;
    for (size_t at = output_.find("Converting "); at != std::string::npos;
         at = output_.find("Converting ", at + 1))
        ++notes;
    for (size_t at = output_.find(warning); at != std::string::npos;
         at = output_.find(warning, at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << output_;
    EXPECT_EQ(notes, 2u) << output_;
}

// Each "Converting" line of the program's output, from the file's path on.
std::vector<std::string> conversionNotes(const std::string& output) {
    std::vector<std::string> notes;
    for (size_t at = output.find("Converting "); at != std::string::npos;
         at = output.find("Converting ", at + 1))
        notes.push_back(output.substr(at, output.find('\n', at) - at));
    return notes;
}

TEST_F(VeyraImportTest, ASingBoxProfileIsConvertedAndCarriesEachRuleThroughItsProxy) {
    const Peers& p = *peers_;
    const uint16_t mixedPort = sockettest::freePort(), socksPort = sockettest::freePort();
    const std::string json = singBoxProfile(p, mixedPort, socksPort);
    const auto converted =
        QVConfigImporter::importConfigurationString(json, QVConfigImportFormatSingBoxJSON);
    SCOPED_TRACE("converted profile:\n" + (converted ? converted->convertedConfigurationText : ""));
    p.web->put(std::string(kRemoteSetPath).substr(1), singBoxRemoteSet());
    const std::string webPort = std::to_string(p.web->port());
    const size_t accessStart = p.web->accessLog().size();
    // Beyond the native profile: the remote set's rule, and no host table
    // (sing-box keeps one only as a resolver of its own, which has no native
    // form).
    checkProfile("sing-box.json", json,
                 {"9 proxies, 2 policy groups, 12 rules",
                  std::pair<int, int>(mixedPort, socksPort),
                  {{nameFor("remoteset"), "VMess"}},
                  {},
                  kSingBoxDefault,
                  false});
    // The set came from nginx, through the proxy its download detour names.
    EXPECT_NE(p.web->accessLog().find(std::string(kRemoteSetPath) + "|127.0.0.1|127.0.0.1:" +
                                          webPort + "\n",
                                      accessStart),
              std::string::npos)
        << p.web->accessLog();
    EXPECT_NE(p.ss->log().find("connect to 127.0.0.1:" + webPort), std::string::npos)
        << p.ss->log();
    // At each read, the renamed proxy and the mixed listener that became the
    // HTTP one are all the conversion had to say.
    const std::string path = dir_.file("sing-box.json");
    const std::vector<std::string> once = {
        "Converting " + path +
            ": names: policy name 'Tiny=HTTP' contains a character the config format reserves; "
            "renamed to 'Tiny-HTTP'",
        "Converting " + path +
            ": inbounds[0]: a mixed inbound became the HTTP listener; QVNetKit needs a separate "
            "socks-port for SOCKS5"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(conversionNotes(output_), twice) << output_;
}

TEST_F(VeyraImportTest, ASubscriptionOfShareLinksCarriesEachRuleThroughItsServer) {
    const Peers& p = *peers_;
    const auto imported = QVShareLinkImporter::importShareLinkList(shareLinkSubscription(p));
    const auto routes = linkRoutesOf(p);
    std::string proxies, warnings;
    for (const auto& line : imported.policyLines) proxies += line + "\n";
    for (const auto& warning : imported.warnings) warnings += warning + "\n";
    SCOPED_TRACE("converted links:\n" + proxies + warnings);
    EXPECT_TRUE(imported.errors.empty());
    EXPECT_TRUE(imported.warnings.empty());
    // Every server's link, and the dead one's.
    ASSERT_EQ(imported.policyLines.size(), routes.size() + 1);
    checkProfile("subscription.conf", nativeProfile(p, proxies, routes),
                 {"7 proxies, 2 policy groups, 10 rules",
                  std::nullopt,
                  {{nameFor("ruleset"), "Trojan"}},
                  routes});
}

}  // namespace
