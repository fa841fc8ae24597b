#pragma once
// Test-only peers of the upstream proxy tests, each a real server from a
// Debian package started on loopback with a configuration written into its
// own temporary folder and stopped by PID: tinyproxy and squid (HTTP
// proxies, optionally with Basic auth), nghttpx (an HTTPS proxy in front of
// tinyproxy), danted (SOCKS5 with UDP ASSOCIATE, optionally with
// username/password), microsocks, trojan and v2ray (Trojan over TLS and over
// WebSocket; VMess and VLESS over TCP, TLS, WebSocket and WebSocket under
// TLS). Every peer lets clients reach loopback destinations only.
//
// Also here: an IPv4/IPv6 UDP echo, and drivers that push checksummed
// transfers through adapter sockets and datagrams through UDP adapters the
// way the relay will.

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVBaseUDPAdapter.h"
#include "QVDataExtensions.h"
#include "QVPolicyTransferOptions.h"
#include "QVSocks5AdapterFactory.h"
#include "SocketTestPeers.h"

namespace upstreamtest {

using adaptertest::Process;
using sockettest::freePort;
using sockettest::sharedPKI;
using sockettest::TempDir;
using sockettest::waitUntil;
using std::chrono::milliseconds;

// A temporary folder that unprivileged peer processes can read (and, for
// `owner`, write).
inline void openFolderTo(const TempDir& dir, const char* owner = nullptr) {
    ::chmod(dir.path().c_str(), 0755);
    if (!owner) return;
    if (const passwd* user = ::getpwnam(owner)) {
        if (::chown(dir.path().c_str(), user->pw_uid, user->pw_gid) != 0) return;
    }
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// The output of a short command, without its final line break.
inline std::string commandOutput(const std::vector<std::string>& args, const TempDir& dir) {
    const std::string out = dir.file("command.out");
    if (sockettest::runProgram(args, out) != 0) return {};
    std::string text = sockettest::readFile(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A peer process listening on one loopback TCP port.
class Peer {
public:
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const { return sockettest::readFile(logFile_); }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

protected:
    void start(std::vector<std::string> args, uint16_t port, const std::string& logFile,
               milliseconds limit = milliseconds(15000)) {
        port_ = port;
        logFile_ = logFile;
        process_ = std::make_unique<Process>(std::move(args), logFile);
        ready_ = process_->started() &&
                 waitUntil([this] { return sockettest::canConnect(port_); }, limit);
    }

    TempDir dir_;

private:
    std::unique_ptr<Process> process_;
    uint16_t port_ = 0;
    std::string logFile_;
    bool ready_ = false;
};

// tinyproxy on 127.0.0.1, with Basic auth ("user"/"pass") when asked. Its
// filter lets through loopback and the `names` given, which the test must
// map to loopback for it (the filter is checked before tinyproxy resolves).
class TinyProxyPeer : public Peer {
public:
    explicit TinyProxyPeer(bool auth, const std::vector<std::string>& names = {}) {
        openFolderTo(dir_);
        std::string filter = "^127\\.0\\.0\\.1$\n^localhost$\n";
        for (const auto& name : names) {
            filter += "^";
            for (char c : name) filter += c == '.' ? std::string("\\.") : std::string(1, c);
            filter += "$\n";
        }
        writeFile(dir_.file("filter"), filter);
        const uint16_t port = freePort();
        std::string conf = "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 60\nMaxClients 300\nAllow 127.0.0.1\n"
                           "LogLevel Info\nFilter \"" +
                           dir_.file("filter") + "\"\nFilterType ere\nFilterDefaultDeny Yes\n";
        if (auth) conf += "BasicAuth user pass\n";
        writeFile(dir_.file("tinyproxy.conf"), conf);
        start({"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")}, port,
              dir_.file("tinyproxy.log"));
    }
};

// squid on 127.0.0.1 with Basic auth ("user"/"pass") through basic_ncsa_auth
// when asked; CONNECT only to loopback.
class SquidPeer : public Peer {
public:
    explicit SquidPeer(bool auth) {
        openFolderTo(dir_, "proxy");
        const uint16_t port = freePort();
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\npid_filename " +
                           dir_.file("squid.pid") + "\ncache_log " + dir_.file("cache.log") +
                           "\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                           "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
                           "cache_effective_user proxy\n"
                           "acl to_loopback dst 127.0.0.0/8 ::1\n"
                           "http_access deny !to_loopback\n";
        if (auth) {
            const std::string hash = commandOutput({"openssl", "passwd", "-apr1", "pass"}, dir_);
            writeFile(dir_.file("passwd"), "user:" + hash + "\n");
            conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                    dir_.file("passwd") +
                    "\nauth_param basic children 2\nacl authed proxy_auth REQUIRED\n"
                    "http_access allow localhost authed\n";
        } else {
            conf += "http_access allow localhost\n";
        }
        conf += "http_access deny all\n";
        writeFile(dir_.file("squid.conf"), conf);
        start({"squid", "-N", "-f", dir_.file("squid.conf")}, port, dir_.file("squid.out"));
    }
};

// nghttpx as an HTTPS forward proxy; it hands every request, CONNECT
// included, to the HTTP proxy at `backendPort`.
class NghttpxPeer : public Peer {
public:
    NghttpxPeer(const sockettest::TestPKI& pki, uint16_t backendPort) {
        const uint16_t port = freePort();
        writeFile(dir_.file("nghttpx.conf"),
                  "frontend=127.0.0.1," + std::to_string(port) + "\nbackend=127.0.0.1," +
                      std::to_string(backendPort) + "\nhttp2-proxy=yes\nprivate-key-file=" +
                      pki.serverKey + "\ncertificate-file=" + pki.serverCert +
                      "\nworkers=1\nno-ocsp=yes\nerrorlog-file=" + dir_.file("error.log") + "\n");
        start({"nghttpx", "--conf=" + dir_.file("nghttpx.conf")}, port, dir_.file("nghttpx.out"));
    }
};

// danted on 127.0.0.1 and ::1 with CONNECT and UDP ASSOCIATE to loopback;
// with `logConnections` its log names each connection's destination.
// With `userAuth` it asks for username/password and checks them against a
// passwd/shadow pair of its own (user "veyrasocks", password "sockspass"),
// bind-mounted in a private mount namespace so the machine's files stay
// untouched.
class DantePeer : public Peer {
public:
    static constexpr const char* kUser = "veyrasocks";
    static constexpr const char* kPassword = "sockspass";

    // With `logDatagrams` the log has a line for every datagram its UDP
    // relays carry as well ("udp/udpassociate" out, "udp/udpreply" back).
    explicit DantePeer(bool userAuth, bool logConnections = false, bool logDatagrams = false) {
        const std::string log = logDatagrams     ? "  log: error connect iooperation\n"
                                : logConnections ? "  log: error connect\n"
                                                 : "  log: error\n";
        const uint16_t port = sockettest::freeDualLoopbackPort();
        const std::string portText = std::to_string(port);
        writeFile(dir_.file("danted.conf"),
                  "logoutput: stderr\ninternal: 127.0.0.1 port = " + portText +
                      "\ninternal: ::1 port = " + portText +
                      "\nexternal: 127.0.0.1\nexternal: ::1\nclientmethod: none\nsocksmethod: " +
                      (userAuth ? "username" : "none") +
                      "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                      "client pass {\n  from: 0/0 to: 0/0\n  log: error\n}\n"
                      "socks pass {\n  from: 0/0 to: 127.0.0.0/8\n"
                      "  command: connect udpassociate bindreply udpreply\n" +
                      log +
                      "}\n"
                      "socks pass {\n  from: 0/0 to: ::1/128\n"
                      "  command: connect udpassociate bindreply udpreply\n" +
                      log + "}\n");
        std::vector<std::string> args{"danted", "-f", dir_.file("danted.conf"), "-N", "1"};
        if (userAuth) {
            const std::string hash =
                commandOutput({"openssl", "passwd", "-6", std::string(kPassword)}, dir_);
            writeFile(dir_.file("passwd"), sockettest::readFile("/etc/passwd") + kUser +
                                               ":x:4243:4243::/nonexistent:/usr/sbin/nologin\n");
            writeFile(
                dir_.file("shadow"),
                sockettest::readFile("/etc/shadow") + kUser + ":" + hash + ":20000:0:99999:7:::\n",
                0600);
            args = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    "mount --bind " + dir_.file("passwd") + " /etc/passwd && mount --bind " +
                        dir_.file("shadow") + " /etc/shadow && exec danted -f " +
                        dir_.file("danted.conf") + " -N 1"};
        }
        start(std::move(args), port, dir_.file("danted.log"));
    }
};

// A SOCKS5 policy without credentials to `dante`, to be another policy's
// upstream.
inline std::shared_ptr<QVAdapterFactory> socks5UpstreamTo(const DantePeer& dante) {
    return QVSocks5AdapterFactory::initHost("127.0.0.1", dante.port(), "", "",
                                            QVPolicyTransferOptions());
}

// How often `what` occurs in the peer's log: with danted's connection log,
// "udp/udpassociate [:" counts the UDP associations it granted and, with
// its datagram log, "udp/udpreply" the replies its relays carried back.
inline int logCount(const Peer& peer, const std::string& what) {
    const std::string log = peer.log();
    int count = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
}

// microsocks on 127.0.0.1, with a user and password when given.
class MicroSocksPeer : public Peer {
public:
    explicit MicroSocksPeer(const std::string& user = {}, const std::string& password = {}) {
        const uint16_t port = freePort();
        std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty()) {
            args.insert(args.end(), {"-u", user, "-P", password});
        }
        start(std::move(args), port, dir_.file("microsocks.log"));
    }
};

// The trojan server on 127.0.0.1 over TLS with the test certificate. A
// connection that is not a valid Trojan request is handed to its fallback,
// a closed port, so it ends. With `logConnections` its log names each
// connection's destination (and the password it authenticated with).
class TrojanPeer : public Peer {
public:
    TrojanPeer(const sockettest::TestPKI& pki, const std::string& password,
               bool logConnections = false) {
        const uint16_t port = freePort();
        writeFile(dir_.file("server.json"),
                  "{\"run_type\":\"server\",\"local_addr\":\"127.0.0.1\",\"local_port\":" +
                      std::to_string(port) + ",\"remote_addr\":\"127.0.0.1\",\"remote_port\":" +
                      std::to_string(freePort()) + ",\"password\":[\"" + password +
                      "\"],\"log_level\":" + (logConnections ? "1" : "2") +
                      ",\"ssl\":{\"cert\":\"" + pki.serverChain + "\",\"key\":\"" + pki.serverKey +
                      "\"}}");
        start({"trojan", "-c", dir_.file("server.json")}, port, dir_.file("trojan.log"));
    }
};

// v2ray with two Trojan inbounds: over TLS (`port`) and over WebSocket at
// "/trojan" under TLS (`wsPort`); both carry TCP and UDP to loopback only.
class V2RayTrojanPeer : public Peer {
public:
    static constexpr const char* kPath = "/trojan";

    V2RayTrojanPeer(const sockettest::TestPKI& pki, const std::string& password) {
        const auto ports = sockettest::distinctFreePorts(2);
        wsPort_ = ports[0];
        const uint16_t port = ports[1];
        const std::string tls =
            "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
            "\"certificateFile\":\"" +
            pki.serverChain + "\",\"keyFile\":\"" + pki.serverKey + "\"}]}";
        const std::string clients =
            "\"settings\":{\"clients\":[{\"password\":\"" + password + "\"}]}";
        writeFile(dir_.file("server.json"),
                  "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":["
                  "{\"listen\":\"127.0.0.1\",\"port\":" +
                      std::to_string(port) + ",\"protocol\":\"trojan\"," + clients +
                      ",\"streamSettings\":{" + tls +
                      "}},"
                      "{\"listen\":\"127.0.0.1\",\"port\":" +
                      std::to_string(wsPort_) + ",\"protocol\":\"trojan\"," + clients +
                      ",\"streamSettings\":{\"network\":\"ws\",\"wsSettings\":{\"path\":\"" +
                      kPath + "\"}," + tls +
                      "}}],"
                      "\"outbounds\":[{\"tag\":\"block\",\"protocol\":\"blackhole\"},"
                      "{\"tag\":\"direct\",\"protocol\":\"freedom\"}],"
                      "\"routing\":{\"rules\":[{\"type\":\"field\",\"ip\":[\"127.0.0.0/8\","
                      "\"::1/128\"],\"outboundTag\":\"direct\"}]}}");
        start({"v2ray", "-config", dir_.file("server.json")}, port, dir_.file("v2ray.log"));
        if (ready()) waitUntil([this] { return sockettest::canConnect(wsPort_); });
    }
    uint16_t wsPort() const { return wsPort_; }

private:
    uint16_t wsPort_ = 0;
};

// v2ray with one inbound of `protocol` ("vmess" or "vless", the user `uuid`)
// on each transport: plain TCP (`port`), TLS (`tlsPort`), WebSocket at
// "/v2ws" (`wsPort`) and WebSocket under TLS (`wsTLSPort`). VMess accepts
// only AEAD headers. Every inbound carries TCP and UDP to loopback only.
// `logLevel` is v2ray's ("info" logs why each connection ended). With a
// `dnsPort` (a DNS server on 127.0.0.1), destinations given by name are
// resolved there and let through when they are on loopback; without one
// they are refused.
class V2RayPeer : public Peer {
public:
    enum Transport { TCP = 0, TLS = 1, WebSocket = 2, WebSocketTLS = 3 };
    static constexpr const char* kPath = "/v2ws";

    V2RayPeer(const sockettest::TestPKI& pki, const std::string& protocol, const std::string& uuid,
              const std::string& logLevel = "warning", uint16_t dnsPort = 0) {
        const auto ports = sockettest::distinctFreePorts(std::size(ports_));
        std::copy(ports.begin(), ports.end(), ports_);
        const std::string tls =
            "\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{"
            "\"certificateFile\":\"" +
            pki.serverChain + "\",\"keyFile\":\"" + pki.serverKey + "\"}]}";
        const std::string ws =
            std::string("\"network\":\"ws\",\"wsSettings\":{\"path\":\"") + kPath + "\"}";
        // For "trojan", `uuid` is the password; its inbound takes the
        // transports without TLS too.
        const std::string settings =
            protocol == "vmess" ? "{\"clients\":[{\"id\":\"" + uuid + "\",\"alterId\":0}]}"
            : protocol == "trojan"
                ? "{\"clients\":[{\"password\":\"" + uuid + "\"}]}"
                : "{\"clients\":[{\"id\":\"" + uuid + "\"}],\"decryption\":\"none\"}";
        const std::string streams[] = {"{}", "{" + tls + "}", "{" + ws + "}",
                                       "{" + ws + "," + tls + "}"};
        std::string inbounds;
        for (int i = 0; i < 4; ++i) {
            if (i) inbounds += ",";
            inbounds += "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(ports_[i]) +
                        ",\"protocol\":\"" + protocol + "\",\"settings\":" + settings +
                        ",\"streamSettings\":" + streams[i] + "}";
        }
        // The freedom outbound dials the address the routing resolved, so no
        // name ever reaches the system resolver.
        const std::string dns =
            dnsPort ? ",\"dns\":{\"servers\":[{\"address\":\"127.0.0.1\",\"port\":" +
                          std::to_string(dnsPort) + "}]}"
                    : "";
        const std::string freedom = dnsPort ? ",\"settings\":{\"domainStrategy\":\"UseIPv4\"}" : "";
        const std::string strategy = dnsPort ? "\"domainStrategy\":\"IPIfNonMatch\"," : "";
        writeFile(dir_.file("server.json"),
                  "{\"log\":{\"loglevel\":\"" + logLevel + "\"}" + dns + ",\"inbounds\":[" +
                      inbounds +
                      "],\"outbounds\":[{\"tag\":\"block\",\"protocol\":\"blackhole\"},"
                      "{\"tag\":\"direct\",\"protocol\":\"freedom\"" +
                      freedom + "}],\"routing\":{" + strategy +
                      "\"rules\":[{\"type\":\"field\",\"ip\":[\"127.0.0.0/8\","
                      "\"::1/128\"],\"outboundTag\":\"direct\"}]}}");
        start({"env", "V2RAY_VMESS_AEAD_FORCED=true", "v2ray", "-config", dir_.file("server.json")},
              ports_[0], dir_.file("v2ray.log"));
        if (ready())
            for (uint16_t port : ports_) waitUntil([port] { return sockettest::canConnect(port); });
    }
    uint16_t portOf(Transport transport) const { return ports_[transport]; }
    // Policy options that reach the inbound of `transport`.
    static QVPolicyTransferOptions optionsFor(Transport transport,
                                              const std::string& fingerprint = {}) {
        QVPolicyTransferOptions options;
        options.tls = transport == TLS || transport == WebSocketTLS;
        options.sni = "localhost";
        options.wsEnable = transport == WebSocket || transport == WebSocketTLS;
        options.wsPath = kPath;
        options.fingerprint = fingerprint;
        return options;
    }

private:
    uint16_t ports_[4] = {};
};

// A UDP echo on 127.0.0.1 or ::1.
using UDPEchoPeer = sockettest::UDPEcho;

// An adapter socket over a transport that only records, opened the way the
// tunnel opens it; the test plays the server by handing it reads.
template <class Adapter, class Transport = adaptertest::FakeTransport>
struct ScriptedLeg {
    std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    std::shared_ptr<adaptertest::LegOwner> owner = std::make_shared<adaptertest::LegOwner>();
    std::shared_ptr<Adapter> adapter;

    ScriptedLeg(std::shared_ptr<Adapter> made, const std::string& host, int64_t port)
        : adapter(std::move(made)) {
        adapter->setSocket(transport);
        adapter->setDelegate(owner);
        adapter->openSocketWith(adaptertest::sessionTo(host, port));
    }
    // What the adapter wrote since the last call.
    std::vector<uint8_t> written() { return std::exchange(transport->written, {}); }
    void reply(std::vector<uint8_t> bytes) { adapter->didRead(std::move(bytes), transport.get()); }
    void replyText(const std::string& text) {
        reply(std::vector<uint8_t>(text.begin(), text.end()));
    }
    bool closed() const {
        return std::count(transport->calls.begin(), transport->calls.end(), "disconnect") > 0;
    }
};

// Whether a recent log line contains `fragment`.
inline bool logged(const std::string& fragment) {
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
        if (entry.message.find(fragment) != std::string::npos) return true;
    return false;
}

inline std::vector<uint8_t> randomBytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = uint8_t(generator());
    return bytes;
}

// One connection through an adapter socket, driven the way the tunnel
// drives it: opens, starts the adapter on connect, then writes the payload
// (in 16 KiB writes) and reads until as many bytes came back from the echo.
class TransferLeg : public QVSocketDelegate, public std::enable_shared_from_this<TransferLeg> {
public:
    explicit TransferLeg(std::vector<uint8_t> payload) : payload_(std::move(payload)) {}

    void start(const std::shared_ptr<QVAdapterSocket>& adapter,
               std::shared_ptr<QVConnectSession> session) {
        adapter_ = adapter;
        adapter->initInternalSocket();
        adapter->setDelegate(weak_from_this());
        adapter->openSocketWith(std::move(session));
    }

    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override {
        for (size_t offset = 0; offset < payload_.size(); offset += kWrite) {
            const size_t end = std::min(payload_.size(), offset + kWrite);
            socket->write(std::vector<uint8_t>(payload_.begin() + ptrdiff_t(offset),
                                               payload_.begin() + ptrdiff_t(end)));
        }
        socket->readData();
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* socket) override {
        bool complete = false;
        {
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), data.begin(), data.end());
            complete = received_.size() >= payload_.size();
            if (complete) finished_ = true;
        }
        if (complete) {
            changed_.notify_all();
            socket->disconnect();
        } else {
            socket->readData();
        }
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>& error) override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            error_ = error;
        }
        changed_.notify_all();
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

    // Waits until the echo came back whole or the leg ended.
    bool waitDone(milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return finished_ || closed_; });
        return finished_ && sha256(received_) == sha256(payload_);
    }
    std::optional<QVError> error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    const std::shared_ptr<QVAdapterSocket>& adapter() const { return adapter_; }

    // How the leg ended, for a transfer that did not come back whole: how
    // much came back, whether that much is the payload's start, and the
    // error the adapter closed with.
    std::string describe() const {
        std::lock_guard lock(mutex_);
        const size_t n = std::min(received_.size(), payload_.size());
        const bool prefix =
            std::equal(received_.begin(), received_.begin() + ptrdiff_t(n), payload_.begin());
        std::string out = std::to_string(received_.size()) + " of " +
                          std::to_string(payload_.size()) + " bytes echoed" +
                          (prefix ? "" : " (not the payload's start)");
        if (!closed_) return out + ", still open";
        out += ", closed ";
        if (!error_) return out + "without error";
        return out + "with " + error_->domain + " " + std::to_string(error_->code) + " \"" +
               error_->message + "\"";
    }

private:
    static constexpr size_t kWrite = 16384;
    const std::vector<uint8_t> payload_;
    std::shared_ptr<QVAdapterSocket> adapter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> received_;
    bool finished_ = false;
    bool closed_ = false;
    std::optional<QVError> error_;
};

// `count` transfers of `size` random bytes each through adapters made by
// `make` to the echo at host:port, `concurrency` at a time; answers how many
// came back intact (compared by SHA-256). How the first few others ended is
// written to the test's output, so that a rare failure says which leg failed
// and how.
inline int runTransfers(const std::function<std::shared_ptr<QVAdapterSocket>()>& make,
                        const std::string& host, uint16_t port, int count = 100,
                        size_t size = 65536, int concurrency = 25) {
    constexpr int kDescribed = 5;
    int intact = 0;
    for (int first = 0; first < count; first += concurrency) {
        std::vector<std::shared_ptr<TransferLeg>> wave;
        for (int i = first; i < std::min(count, first + concurrency); ++i) {
            auto leg = std::make_shared<TransferLeg>(randomBytes(size, uint32_t(i + 1)));
            leg->start(make(), adaptertest::sessionTo(host, port));
            wave.push_back(std::move(leg));
        }
        for (size_t i = 0; i < wave.size(); ++i) {
            if (wave[i]->waitDone(milliseconds(30000))) {
                ++intact;
                continue;
            }
            const int failed = first + int(i) - intact;
            if (failed < kDescribed)
                std::fprintf(stderr, "transfer %d of %d to %s:%u: %s\n", first + int(i) + 1, count,
                             host.c_str(), unsigned(port), wave[i]->describe().c_str());
        }
        for (auto& leg : wave) leg->adapter()->forceDisconnect();
    }
    return intact;
}

// VMess requests v2ray refused as replays so far. v2ray 4.x keeps the auth
// ids it has seen in cuckoo filters with one-byte fingerprints, so now and
// then it takes a fresh request for a replay: it logs "replayed request" at
// "info" and drains the connection unanswered, and that transfer comes back
// with nothing. Our auth ids come from the system's generator with the time
// in them; none is sent twice.
inline int v2rayReplayRefusals(const Peer& server) {
    static const std::string kEnd = "] v2ray.com/core/app/proxyman/inbound: connection ends";
    const std::string log = server.log();
    int count = 0;
    for (size_t at = log.find(kEnd); at != std::string::npos; at = log.find(kEnd, at + 1)) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find("replayed request") != std::string::npos) ++count;
    }
    return count;
}

// `runTransfers` through a VMess policy of `server` (logging at "info"):
// the transfers the server logged as refused replays (no more than it
// logged) run again, up to three rounds, and must come back.
inline int runVMessTransfers(const std::function<std::shared_ptr<QVAdapterSocket>()>& make,
                             const Peer& server, const std::string& host, uint16_t port,
                             int count = 100, size_t size = 65536) {
    int counted = v2rayReplayRefusals(server);
    int intact = runTransfers(make, host, port, count, size);
    for (int round = 0; intact < count && round < 3; ++round) {
        const int missing = count - intact;
        // The refusal is logged as the server lets the connection go.
        waitUntil([&] { return v2rayReplayRefusals(server) - counted >= missing; },
                  milliseconds(3000));
        const int now = v2rayReplayRefusals(server);
        const int refused = std::min(now - counted, missing);
        counted = now;
        if (refused <= 0) break;
        std::fprintf(stderr, "v2ray refused %d fresh request(s) as replays; run again\n", refused);
        intact += runTransfers(make, host, port, refused, size);
    }
    return intact;
}

// Opens one leg and waits until it is ready or closed; answers the leg.
inline std::shared_ptr<adaptertest::LegOwner> openLeg(
    const std::shared_ptr<QVAdapterSocket>& adapter, const std::string& host, int64_t port) {
    auto owner = std::make_shared<adaptertest::LegOwner>();
    owner->open(adapter, adaptertest::sessionTo(host, port));
    waitUntil([&] { return owner->readies() > 0 || owner->disconnects() > 0; },
              milliseconds(15000));
    return owner;
}

// Receives what a UDP adapter reports.
class UDPReceiver : public QVUDPAdapterDelegate {
public:
    struct Reply {
        std::vector<uint8_t> data;
        std::string fromHost;
        int64_t fromPort = 0;
        std::string toHost;
        int64_t toPort = 0;
    };
    void didSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        sent_.insert(tag);
    }
    void didNotSendUDPTag(int64_t tag) override {
        std::lock_guard lock(mutex_);
        notSent_.insert(tag);
    }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string& toHost, int64_t toPort, QVBaseUDPAdapter*) override {
        std::lock_guard lock(mutex_);
        replies_.push_back(Reply{std::move(data), fromHost, fromPort, toHost, toPort});
    }
    std::vector<Reply> replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::set<int64_t> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::set<int64_t> notSent() const {
        std::lock_guard lock(mutex_);
        return notSent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Reply> replies_;
    std::set<int64_t> sent_, notSent_;
};

// Sends `count` datagrams of `size` random bytes from fromHost:fromPort to
// the echo at toHost:toPort through `adapter` and answers how many distinct
// ones came back intact, from the echo and addressed to the flow's source.
// A datagram still missing after a while is sent once more.
inline int exchangeDatagrams(const std::shared_ptr<QVBaseUDPAdapter>& adapter,
                             const std::shared_ptr<UDPReceiver>& receiver,
                             const std::string& fromHost, int64_t fromPort,
                             const std::string& toHost, int64_t toPort, int count = 50,
                             size_t size = 1024, int64_t firstTag = 1) {
    std::map<std::vector<uint8_t>, int> expected;  // digest -> index
    std::vector<std::vector<uint8_t>> payloads;
    for (int i = 0; i < count; ++i) {
        payloads.push_back(randomBytes(size, uint32_t(fromPort * 1000 + i)));
        expected[sha256(payloads.back())] = i;
    }
    auto matched = [&] {
        std::set<int> seen;
        for (const auto& reply : receiver->replies()) {
            if (reply.fromPort != toPort || reply.toHost != fromHost || reply.toPort != fromPort)
                continue;
            auto it = expected.find(sha256(reply.data));
            if (it != expected.end()) seen.insert(it->second);
        }
        return seen;
    };
    for (int i = 0; i < count; ++i)
        adapter->writeUDPData(payloads[size_t(i)], fromHost, fromPort, toHost, toPort,
                              firstTag + i);
    waitUntil([&] { return int(matched().size()) == count; }, milliseconds(5000));
    auto seen = matched();
    for (int i = 0; i < count; ++i)
        if (!seen.count(i))
            adapter->writeUDPData(payloads[size_t(i)], fromHost, fromPort, toHost, toPort,
                                  firstTag + i);
    waitUntil([&] { return int(matched().size()) == count; }, milliseconds(10000));
    return int(matched().size());
}

}  // namespace upstreamtest
