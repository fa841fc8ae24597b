// What a client of the local listeners hears when its upstream cannot be
// reached: a SOCKS5 client the reply code of the failure, an HTTP client
// (CONNECT or a plain request) "502 Bad Gateway" naming the policy, its
// server and the reason; the log names the same. Each failure comes from a
// real peer or the kernel on this machine: a closed loopback port (refused),
// routes of type unreachable and throw that the test adds for two
// documentation addresses (host and network unreachable: no packet leaves),
// a loopback listener whose accept queue is full (time-out), openssl s_server
// with a self-signed certificate (TLS), squid with Basic auth (407),
// microsocks with a password (SOCKS5 authentication) and danted (an
// upstream SOCKS5 server's own refusal). Trojan and VMess servers that
// refuse a password or user id say nothing on the wire: their client hears
// of it as far as its protocol lets it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QVHTTPProxySocket.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVProxyServer.h"
#include "QVSocks5AdapterFactory.h"
#include "QVSocks5ProxySocket.h"
#include "QVTrojanAdapterFactory.h"
#include "QVTunnel.h"
#include "QVVMessAdapterFactory.h"
#include "RelayTestFixture.h"
#include "UpstreamTestPeers.h"
#include "V2RayTestPeers.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPolicy = "Upstream";
constexpr const char* kWrongPassword = "not-the-password-7f3a";
constexpr const char* kWrongUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

enum class Client { SOCKS5, HTTPConnect, HTTPPlain };

// Everything the client heard, up to the end of the connection.
struct Heard {
    int socks5Reply = -1;  // the reply code, -1 when none came
    std::string bytes;     // what followed (HTTP: the whole answer)
};

std::string readToEnd(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0 || out.size() > 65536) return out;
        out.append(chunk, size_t(n));
    }
}

// A route of `type` for one documentation address, taken out again at the
// end. Usable only when the kernel then refuses the address: otherwise the
// machine's default route would carry the test's packets away. Each test
// process takes its own address (the cases run side by side under ctest),
// and a route it did not add is never taken out, so no run removes another's
// route under it.
class LocalRoute {
public:
    LocalRoute(std::string type, int slot) : type_(std::move(type)) {
        address_ = "198.51.100." + std::to_string(2 + 2 * (::getpid() % 120) + slot);
        added_ = sockettest::runProgram({"ip", "route", "add", type_, address_ + "/32"}) == 0;
        usable_ = added_ && sockettest::runProgram({"ip", "route", "get", address_}) != 0;
    }
    ~LocalRoute() {
        if (added_) sockettest::runProgram({"ip", "route", "del", type_, address_ + "/32"});
    }
    bool usable() const { return usable_; }
    const std::string& address() const { return address_; }

private:
    std::string type_, address_;
    bool added_ = false, usable_ = false;
};

// A loopback listener that never accepts and whose queue is full: a
// connection attempt to it waits without an answer.
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
        filler_ = relaytest::connectLoopback(port_);
    }
    ~FullListener() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ready() const { return filler_ >= 0; }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1, filler_ = -1;
    uint16_t port_ = 0;
};

// openssl s_server with a self-signed certificate for the names the client
// asks for: no trust store takes it.
class UntrustedTLSServer : public upstreamtest::Peer {
public:
    explicit UntrustedTLSServer(const sockettest::TestPKI& pki) {
        const uint16_t port = sockettest::freePort();
        start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
               "-cert", pki.selfSignedCert, "-key", pki.selfSignedKey},
              port, dir_.file("s_server.log"));
    }
};

class NoStop : public QVProxyServerDelegate {
public:
    void proxyServerDidStop(QVProxyServer*) override {}
};

class UpstreamFailureRepliesTest : public relaytest::RelayTest {
public:
    void usePolicy(std::shared_ptr<QVAdapterFactory> factory) {
        factory->name = kPolicy;
        registry_->registerFactory(kPolicy, factory);
    }
    void rules(const std::vector<std::string>& lines) { useRules(lines); }

protected:
    void SetUp() override {
        relaytest::RelayTest::SetUp();
        level_ = QVLogManager::sharedInstance().currentNSLogLevel();
        QVLogManager::sharedInstance().setNSLogLevel(QVLogLevelNotify);
    }
    void TearDown() override {
        for (auto& server : servers_) server->stop();
        servers_.clear();
        relaytest::RelayTest::TearDown();
        QVLogManager::sharedInstance().setNSLogLevel(level_);
    }

    uint16_t listener(Client client) {
        std::shared_ptr<QVProxyServer> server;
        if (client == Client::SOCKS5)
            server = std::make_shared<QVGCDSocks5ProxyServer>("127.0.0.1", 0, stops_);
        else
            server = std::make_shared<QVGCDHTTPProxyServer>("127.0.0.1", 0, stops_);
        server->setTunnelManagerForTesting(manager_);
        server->start();
        servers_.push_back(server);
        return uint16_t(server->port());
    }

    // One request for `host`:`port` through a new listener of `client`'s
    // kind; `payload` follows a success reply.
    Heard ask(Client client, const std::string& host, uint16_t port,
              const std::string& payload = "hello") {
        Heard heard;
        const int fd = relaytest::connectLoopback(listener(client));
        if (fd < 0) return heard;
        timeval limit{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const bool v6 = host.find(':') != std::string::npos;
        const std::string authority = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
        if (client == Client::SOCKS5) {
            std::string request{'\x05', '\x01', '\x00', '\x01'};
            in_addr address{};
            inet_pton(AF_INET, host.c_str(), &address);
            request.append(reinterpret_cast<const char*>(&address), 4);
            request += char(port >> 8);
            request += char(port & 0xff);
            if (relaytest::sendAll(fd, std::string("\x05\x01\x00", 3)) &&
                relaytest::receive(fd, 2) == std::string("\x05\x00", 2) &&
                relaytest::sendAll(fd, request)) {
                const std::string reply = relaytest::receive(fd, 10);
                if (reply.size() == 10) heard.socks5Reply = uint8_t(reply[1]);
                if (heard.socks5Reply == 0) relaytest::sendAll(fd, payload);
                heard.bytes = readToEnd(fd);
            }
        } else if (client == Client::HTTPConnect) {
            if (relaytest::sendAll(
                    fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
                // The answer's head, then the payload behind a success.
                while (heard.bytes.find("\r\n\r\n") == std::string::npos &&
                       heard.bytes.size() < 4096) {
                    const std::string byte = relaytest::receive(fd, 1);
                    if (byte.empty()) break;
                    heard.bytes += byte;
                }
                if (heard.bytes.rfind("HTTP/1.1 200", 0) == 0) relaytest::sendAll(fd, payload);
                heard.bytes += readToEnd(fd);
            }
        } else {
            // A longer payload goes as the body of a POST.
            const bool post = payload.size() > 64;
            const std::string head =
                std::string(post ? "POST" : "GET") + " http://" + authority +
                "/page HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: test\r\n" +
                (post ? "Content-Length: " + std::to_string(payload.size()) + "\r\n" : "") + "\r\n";
            if (relaytest::sendAll(fd, post ? head + payload : head)) heard.bytes = readToEnd(fd);
        }
        ::close(fd);
        return heard;
    }

    // Whether some log line so far holds `fragment`, waiting for it: the
    // tunnel may still be closing when the client has its answer.
    static bool logs(const std::string& fragment) {
        return sockettest::waitUntil([&] { return upstreamtest::logged(fragment); }, 10s);
    }

    static bool anyLogHolds(const std::string& text) {
        for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries())
            if (entry.message.find(text) != std::string::npos) return true;
        return false;
    }

    int64_t level_ = QVLogLevelWarning;
    std::shared_ptr<NoStop> stops_ = std::make_shared<NoStop>();
    std::vector<std::shared_ptr<QVProxyServer>> servers_;
};

// ---- Failures before the client is answered ------------------------------------------

struct Prepared {
    bool usable = false;
    std::string skip;  // why not, when not usable
    std::string host;  // the destination the client asks for
    uint16_t port = 0;
    std::string policy;  // as the answer and the log name it
    std::string server;  // "address:port" of the policy's server
    std::string secret;  // must appear nowhere
    std::vector<std::shared_ptr<void>> peers;
};

struct FailureCase {
    const char* name;
    uint8_t socks5Reply;  // RFC 1928
    const char* reason;   // in the 502 body and the log line
    std::function<Prepared(UpstreamFailureRepliesTest&)> prepare;
};

class FailureTable : public UpstreamFailureRepliesTest,
                     public ::testing::WithParamInterface<std::tuple<FailureCase, Client>> {};

std::string portText(uint16_t port) { return std::to_string(port); }

Prepared direct(UpstreamFailureRepliesTest&, const std::string& host, uint16_t port) {
    Prepared setup;
    setup.usable = true;
    setup.host = host;
    setup.port = port;
    setup.policy = "DIRECT";
    setup.server = host + ":" + portText(port);
    return setup;
}

const FailureCase kFailures[] = {
    {"Refused", 0x05, "connection refused",
     [](UpstreamFailureRepliesTest& test) {
         test.rules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
         return direct(test, "127.0.0.1", sockettest::freePort());
     }},
    {"HostUnreachable", 0x04, "host unreachable",
     [](UpstreamFailureRepliesTest& test) {
         auto route = std::make_shared<LocalRoute>("unreachable", 0);
         test.rules({"IP-CIDR,198.51.100.0/24,DIRECT", "FINAL,REJECT"});
         Prepared setup = direct(test, route->address(), 80);
         setup.usable = route->usable();
         setup.skip = "no unreachable route could be made";
         setup.peers.push_back(route);
         return setup;
     }},
    {"NetworkUnreachable", 0x03, "network unreachable",
     [](UpstreamFailureRepliesTest& test) {
         auto route = std::make_shared<LocalRoute>("throw", 1);
         test.rules({"IP-CIDR,198.51.100.0/24,DIRECT", "FINAL,REJECT"});
         Prepared setup = direct(test, route->address(), 80);
         setup.usable = route->usable();
         setup.skip = "no throw route could be made";
         setup.peers.push_back(route);
         return setup;
     }},
    {"TimedOut", 0x06, "connection timed out",
     [](UpstreamFailureRepliesTest& test) {
         auto full = std::make_shared<FullListener>();
         QVTunnel::setAdapterSelectTimeoutForTesting(1.5);
         test.rules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
         Prepared setup = direct(test, "127.0.0.1", full->port());
         setup.usable = full->ready();
         setup.skip = "the listener's queue could not be filled";
         setup.peers.push_back(full);
         return setup;
     }},
    {"TLSUntrusted", 0x01, "TLS handshake failed",
     [](UpstreamFailureRepliesTest& test) {
         Prepared setup;
         const auto& pki = upstreamtest::sharedPKI();
         auto server = std::make_shared<UntrustedTLSServer>(pki);
         setup.usable = pki.ok && server->ready();
         setup.skip = "no openssl s_server";
         QVPolicyTransferOptions options;
         options.tls = true;
         options.sni = "localhost";
         test.usePolicy(
             QVHTTPSAdapterFactory::initHost("127.0.0.1", server->port(), "", "", options));
         test.rules({"IP-CIDR,127.0.0.0/8," + std::string(kPolicy), "FINAL,REJECT"});
         setup.host = "127.0.0.1";
         setup.port = 9;
         setup.policy = kPolicy;
         setup.server = "127.0.0.1:" + portText(server->port());
         setup.peers.push_back(server);
         return setup;
     }},
    {"HTTPProxyCredentials", 0x01, "the proxy refused the credentials (407",
     [](UpstreamFailureRepliesTest& test) {
         Prepared setup;
         auto squid = std::make_shared<upstreamtest::SquidPeer>(true);
         setup.usable = v2raytest::programAvailable("squid") && squid->ready();
         setup.skip = "no squid";
         test.usePolicy(QVHTTPSAdapterFactory::initHost("127.0.0.1", squid->port(), "user",
                                                        kWrongPassword, QVPolicyTransferOptions()));
         test.rules({"IP-CIDR,127.0.0.0/8," + std::string(kPolicy), "FINAL,REJECT"});
         setup.host = "127.0.0.1";
         setup.port = 9;
         setup.policy = kPolicy;
         setup.server = "127.0.0.1:" + portText(squid->port());
         setup.secret = kWrongPassword;
         setup.peers.push_back(squid);
         return setup;
     }},
    {"SOCKS5Credentials", 0x01, "the SOCKS5 server refused the user name and password",
     [](UpstreamFailureRepliesTest& test) {
         Prepared setup;
         auto socks = std::make_shared<upstreamtest::MicroSocksPeer>("user", "right-password");
         setup.usable = v2raytest::programAvailable("microsocks") && socks->ready();
         setup.skip = "no microsocks";
         test.usePolicy(
             QVSocks5AdapterFactory::initHost("127.0.0.1", socks->port(), "user", kWrongPassword));
         test.rules({"IP-CIDR,127.0.0.0/8," + std::string(kPolicy), "FINAL,REJECT"});
         setup.host = "127.0.0.1";
         setup.port = 9;
         setup.policy = kPolicy;
         setup.server = "127.0.0.1:" + portText(socks->port());
         setup.secret = kWrongPassword;
         setup.peers.push_back(socks);
         return setup;
     }},
    {"RefusedBehindSOCKS5", 0x05, "the SOCKS5 server reports the connection refused",
     [](UpstreamFailureRepliesTest& test) {
         Prepared setup;
         auto dante = std::make_shared<upstreamtest::DantePeer>(false);
         setup.usable = v2raytest::programAvailable("danted") && dante->ready();
         setup.skip = "no danted";
         test.usePolicy(QVSocks5AdapterFactory::initHost("127.0.0.1", dante->port()));
         test.rules({"IP-CIDR,127.0.0.0/8," + std::string(kPolicy), "FINAL,REJECT"});
         setup.host = "127.0.0.1";
         setup.port = sockettest::freePort();
         setup.policy = kPolicy;
         setup.server = "127.0.0.1:" + portText(dante->port());
         setup.peers.push_back(dante);
         return setup;
     }},
};

TEST_P(FailureTable, TheClientHearsWhyAndTheLogNamesPolicyServerAndReason) {
    const auto& [failure, client] = GetParam();
    Prepared setup = failure.prepare(*this);
    if (!setup.usable) GTEST_SKIP() << setup.skip;

    const Heard heard = ask(client, setup.host, setup.port);
    const std::string named = "policy \"" + setup.policy + "\" (" + setup.server + "): ";
    if (client == Client::SOCKS5) {
        EXPECT_EQ(heard.socks5Reply, failure.socks5Reply);
        EXPECT_EQ(heard.bytes, "") << "nothing follows a failure reply";
    } else {
        const std::string head = heard.bytes.substr(0, heard.bytes.find("\r\n\r\n") + 4);
        const std::string body = heard.bytes.substr(head.size());
        EXPECT_EQ(head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << heard.bytes;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_EQ(body.rfind("Veyra: " + named + failure.reason, 0), 0u) << body;
    }
    EXPECT_TRUE(logs("failed: " + named + failure.reason)) << named << failure.reason;
    if (!setup.secret.empty()) {
        EXPECT_EQ(heard.bytes.find(setup.secret), std::string::npos);
        EXPECT_FALSE(anyLogHolds(setup.secret));
    }
    const auto record = finalRecord();
    ASSERT_TRUE(record);
    EXPECT_NE(record->closeReason(), QVTunnelCloseReasonUnknown);
}

std::string failureName(const ::testing::TestParamInfo<FailureTable::ParamType>& info) {
    static const char* const clients[] = {"SOCKS5", "HTTPConnect", "HTTPPlain"};
    return std::string(std::get<0>(info.param).name) + "_" + clients[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureTable,
                         ::testing::Combine(::testing::ValuesIn(kFailures),
                                            ::testing::Values(Client::SOCKS5, Client::HTTPConnect,
                                                              Client::HTTPPlain)),
                         failureName);

// ---- Refusals the server keeps to itself ---------------------------------------------

// A Trojan or VMess server that refuses the password or user id answers
// nothing: the handshake is one-way, so the client has its success reply
// before the server decides. A plain HTTP request, which has been answered
// nothing yet, still gets the 502; the others see their connection end with
// no byte of answer. The log names the policy and its server either way.
class SilentRefusal : public UpstreamFailureRepliesTest,
                      public ::testing::WithParamInterface<std::tuple<const char*, Client>> {};

TEST_P(SilentRefusal, TheClientGetsNoAnswerAndTheLogNamesThePolicy) {
    const auto& [protocol, client] = GetParam();
    const auto& pki = upstreamtest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    sockettest::TCPServer origin([](int fd) {
        char buffer[256];
        if (::recv(fd, buffer, sizeof buffer, 0) > 0) relaytest::sendAll(fd, "origin answer");
    });
    std::shared_ptr<upstreamtest::Peer> peer;
    uint16_t port = 0;
    if (std::string(protocol) == "Trojan") {
        if (!v2raytest::programAvailable("trojan")) GTEST_SKIP() << "no trojan";
        auto trojan = std::make_shared<upstreamtest::TrojanPeer>(pki, "the-right-password");
        ASSERT_TRUE(trojan->ready()) << trojan->log();
        port = trojan->port();
        QVPolicyTransferOptions options;
        options.tls = true;
        options.sni = "localhost";
        usePolicy(QVTrojanAdapterFactory::initHost("127.0.0.1", port, kWrongPassword, options));
        peer = trojan;
    } else {
        if (!v2raytest::programAvailable("v2ray")) GTEST_SKIP() << "no v2ray";
        auto v2ray = std::make_shared<upstreamtest::V2RayPeer>(
            pki, "vmess", "27b43e2b-6d5c-4a4e-9a40-0f3e3d2a1c11");
        ASSERT_TRUE(v2ray->ready()) << v2ray->log();
        port = v2ray->portOf(upstreamtest::V2RayPeer::TCP);
        usePolicy(QVVMessAdapterFactory::initHost(
            "127.0.0.1", port, "auto", kWrongUUID,
            upstreamtest::V2RayPeer::optionsFor(upstreamtest::V2RayPeer::TCP)));
        peer = v2ray;
    }
    useRules({"IP-CIDR,127.0.0.0/8," + std::string(kPolicy), "FINAL,REJECT"});

    // More than a VMess server drains from a client it refused before it
    // closes: fewer bytes and it would keep the connection open.
    const Heard heard = ask(client, "127.0.0.1", origin.port(), std::string(16384, 'x'));
    const std::string named =
        "policy \"" + std::string(kPolicy) + "\" (127.0.0.1:" + std::to_string(port) + "): ";
    switch (client) {
        case Client::SOCKS5:
            EXPECT_EQ(heard.socks5Reply, 0);
            EXPECT_EQ(heard.bytes, "");
            break;
        case Client::HTTPConnect:
            EXPECT_EQ(heard.bytes.rfind("HTTP/1.1 200", 0), 0u) << heard.bytes;
            EXPECT_EQ(heard.bytes.find("origin answer"), std::string::npos);
            break;
        case Client::HTTPPlain:
            EXPECT_EQ(heard.bytes.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << heard.bytes;
            EXPECT_NE(heard.bytes.find("Veyra: " + named), std::string::npos) << heard.bytes;
            break;
    }
    EXPECT_TRUE(logs("failed: " + named));
    EXPECT_FALSE(anyLogHolds(kWrongPassword));
    EXPECT_FALSE(anyLogHolds(kWrongUUID));
}

std::string silentName(const ::testing::TestParamInfo<SilentRefusal::ParamType>& info) {
    static const char* const clients[] = {"SOCKS5", "HTTPConnect", "HTTPPlain"};
    return std::string(std::get<0>(info.param)) + "_" + clients[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Protocols, SilentRefusal,
                         ::testing::Combine(::testing::Values("Trojan", "VMess"),
                                            ::testing::Values(Client::SOCKS5, Client::HTTPConnect,
                                                              Client::HTTPPlain)),
                         silentName);

// ---- The line of a finished connection ----------------------------------------------

// A connection that ends normally gives one notify line naming the client,
// the destination, the rule, the policy, the bytes and the duration, and no
// warning.
TEST_F(UpstreamFailureRepliesTest, AFinishedConnectionGivesOneNotifyLineAndNoWarning) {
    sockettest::TCPServer origin([](int fd) {
        char buffer[16];
        if (::recv(fd, buffer, 5, MSG_WAITALL) == 5) relaytest::sendAll(fd, "0123456789");
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    useRules({"IP-CIDR,127.0.0.0/8,DIRECT", "FINAL,REJECT"});
    const double started = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()) /
                           1000.0;
    const int fd = relaytest::connectLoopback(listener(Client::SOCKS5));
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t length = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length), 0);
    const uint16_t port = origin.port();
    const std::string request{'\x05', '\x01', '\x00', '\x01',          '\x7f',
                              '\x00', '\x00', '\x01', char(port >> 8), char(port & 0xff)};
    ASSERT_TRUE(relaytest::sendAll(fd, std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(relaytest::receive(fd, 2), std::string("\x05\x00", 2));
    ASSERT_TRUE(relaytest::sendAll(fd, request));
    ASSERT_EQ(relaytest::receive(fd, 10).substr(0, 2), std::string("\x05\x00", 2));
    ASSERT_TRUE(relaytest::sendAll(fd, "hello"));
    EXPECT_EQ(readToEnd(fd), "0123456789");
    ::close(fd);

    const std::string line =
        "Connection finished client=127.0.0.1:" + std::to_string(ntohs(self.sin_port)) +
        " host=127.0.0.1:" + std::to_string(port) + " rule=IP-CIDR 127.0.0.0/8";
    const std::string rest = " policy=DIRECT rx=10 tx=5 duration=";
    ASSERT_TRUE(logs(line));
    int lines = 0;
    for (const auto& entry : QVLogManager::sharedInstance().recentLogEntries()) {
        if (entry.timestamp + 0.5 < started) continue;
        if (entry.message.find(line) != std::string::npos) {
            ++lines;
            EXPECT_EQ(entry.level, "NTF");
            EXPECT_NE(entry.message.find(rest), std::string::npos) << entry.message;
        }
        // Only what came after this connection began: the previous test's
        // warnings may still be within the half second kept for the line.
        if (entry.timestamp + 0.001 >= started) {
            EXPECT_NE(entry.level, "WRN") << entry.section << ": " << entry.message;
        }
    }
    EXPECT_EQ(lines, 1);
}

}  // namespace
