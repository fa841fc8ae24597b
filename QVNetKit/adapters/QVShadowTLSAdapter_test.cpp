// The ShadowTLS policy: its factory's options, the SOCKS5 exchange of its
// leg against a scripted stream, and whole connections through the test
// ShadowTLS server (nginx as the cover site) to danted behind it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "QVMuxedAdapterSocket.h"
#include "QVPolicy.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSLUtils.h"
#include "QVShadowTLSAdapterFactory.h"
#include "QVShadowTLSAdapterSocket.h"
#include "QVShadowTLSSocket.h"
#include "QVSocks5AdapterFactory.h"
#include "ShadowTLSTestServer.h"
#include "UpstreamTestPeers.h"

namespace {

using adaptertest::FakeTransport;
using adaptertest::LegOwner;
using adaptertest::RecordingTransport;
using Bytes = std::vector<uint8_t>;
using upstreamtest::logged;

Bytes joined(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// How many recent log lines contain `fragment`.
int loggedCount(const std::string& fragment) {
    const auto entries = QVLogManager::sharedInstance().recentLogEntries();
    return int(std::count_if(entries.begin(), entries.end(), [&](const QVLogEntry& entry) {
        return entry.message.find(fragment) != std::string::npos;
    }));
}

// ---- The SOCKS5 exchange over a scripted stream -------------------------------
//
// The leg's stream is a recording stand-in in place of the ShadowTLS layer;
// the test plays the SOCKS5 server behind it and reports each write's
// completion itself.

struct Exchange {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<LegOwner> owner = std::make_shared<LegOwner>();
    std::shared_ptr<QVShadowTLSAdapterSocket> adapter = QVShadowTLSAdapterSocket::initHost(
        "192.0.2.1", 443, "pw", "cover.example", "chrome", false, false);

    explicit Exchange(const std::string& host = "example.com", int64_t port = 443) {
        adapter->setSocket(transport);
        adapter->setDelegate(owner);
        adapter->setSession(adaptertest::sessionTo(host, port));
        adapter->startAdapter();
    }
    Bytes written() { return std::exchange(transport->written, {}); }
    void reply(Bytes bytes) { adapter->didRead(std::move(bytes), transport.get()); }
    void completeWrite() { adapter->didWrite(nullptr, transport.get()); }
    bool closed() const {
        return std::count(transport->calls.begin(), transport->calls.end(), "disconnect") > 0;
    }
    // Greeting written and accepted, CONNECT request written.
    void throughGreeting() {
        written();
        completeWrite();
        reply({0x05, 0x00});
        written();
        completeWrite();
    }
};

const Bytes kIPv4Success{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

TEST(ShadowTLSAdapterSocketTest, GreetingThenConnectForTheSessionsDestination) {
    Exchange s;
    EXPECT_EQ(s.adapter->_internalStatus(), QVShadowTLSAdapterSocket::Socks5);
    EXPECT_TRUE(s.adapter->_socks5GreetingSent());
    EXPECT_TRUE(s.adapter->choosed());
    EXPECT_EQ(s.written(), (Bytes{0x05, 0x01, 0x00}));
    // The server answers each request once it is out.
    EXPECT_EQ(s.transport->readRequests, 0);
    s.completeWrite();
    EXPECT_EQ(s.transport->readRequests, 1);
    s.reply({0x05, 0x00});
    EXPECT_FALSE(s.adapter->_socks5GreetingSent());
    EXPECT_EQ(s.written(), joined({0x05, 0x01, 0x00, 0x03, 0x0B},
                                  joined(textBytes("example.com"), {0x01, 0xBB})));
    s.completeWrite();
    EXPECT_EQ(s.transport->readRequests, 2);
    s.reply(kIPv4Success);
    EXPECT_EQ(s.adapter->_internalStatus(), QVShadowTLSAdapterSocket::Forwarding);
    EXPECT_EQ(s.owner->readies(), 1);
    EXPECT_FALSE(s.closed());
    // The exchange's own completions never reached the owner; its bytes were
    // counted both ways.
    EXPECT_EQ(s.owner->writes(), 0);
    EXPECT_EQ(s.owner->sentBytes(), 3 + 18);
    EXPECT_EQ(s.owner->receivedBytes(), 2 + 10);

    // Forwarding: bytes and completions pass to the owner.
    s.adapter->write(textBytes("ping"));
    EXPECT_EQ(s.written(), textBytes("ping"));
    s.completeWrite();
    EXPECT_EQ(s.owner->writes(), 1);
    s.adapter->readData();
    EXPECT_EQ(s.transport->readRequests, 3);
    s.reply(textBytes("pong"));
    EXPECT_EQ(s.owner->received(), "pong");
}

TEST(ShadowTLSAdapterSocketTest, RepliesArrivingByteByByteAreCollected) {
    Exchange s;
    s.written();
    s.completeWrite();
    s.reply({0x05});
    EXPECT_TRUE(s.written().empty());
    EXPECT_EQ(s.transport->readRequests, 2);
    s.reply({0x00});
    EXPECT_FALSE(s.written().empty());
    s.completeWrite();
    const Bytes ipv6 = joined({0x05, 0x00, 0x00, 0x04}, Bytes(18, 0));
    for (size_t i = 0; i + 1 < ipv6.size(); ++i) {
        s.reply({ipv6[i]});
        ASSERT_EQ(s.owner->readies(), 0) << i;
        ASSERT_FALSE(s.closed()) << i;
    }
    s.reply({ipv6.back()});
    EXPECT_EQ(s.owner->readies(), 1);
    EXPECT_FALSE(s.closed());
}

TEST(ShadowTLSAdapterSocketTest, FailedRepliesWarnAndClose) {
    struct Case {
        const char* label;
        Bytes greetingReply;
        Bytes connectReply;  // after an accepted greeting
        const char* warning;
    } cases[] = {
        {"method refused", {0x05, 0xFF}, {}, "ShadowTLS: SOCKS5 greeting rejected (05 ff)"},
        {"greeting version", {0x04, 0x00}, {}, "ShadowTLS: SOCKS5 greeting rejected (04 00)"},
        {"connect version",
         {0x05, 0x00},
         {0x04, 0x00, 0x00, 0x01},
         "ShadowTLS: SOCKS5 CONNECT bad VER=04 RSV=00"},
        {"reserved byte",
         {0x05, 0x00},
         {0x05, 0x00, 0x7F, 0x01},
         "ShadowTLS: SOCKS5 CONNECT bad VER=05 RSV=7f"},
        {"address type",
         {0x05, 0x00},
         {0x05, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0},
         "ShadowTLS: SOCKS5 CONNECT unknown ATYP=05"},
        {"refused",
         {0x05, 0x00},
         {0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
         "ShadowTLS: SOCKS5 CONNECT failed REP=05"},
        {"not allowed, IPv6",
         {0x05, 0x00},
         joined({0x05, 0x02, 0x00, 0x04}, Bytes(18, 0)),
         "ShadowTLS: SOCKS5 CONNECT failed REP=02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange s;
        s.written();
        s.completeWrite();
        s.reply(c.greetingReply);
        if (!c.connectReply.empty()) {
            ASSERT_FALSE(s.closed());
            s.completeWrite();
            s.reply(c.connectReply);
        }
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(s.owner->readies(), 0);
        EXPECT_TRUE(logged(c.warning));
    }
}

TEST(ShadowTLSAdapterSocketTest, NameReplyIsNotReadBeforeTenBytes) {
    // A reply for a 2-octet name is 9 bytes long, yet nothing is decided
    // before the tenth byte; that byte is the connection's first.
    Exchange s;
    s.throughGreeting();
    s.reply({0x05, 0x00, 0x00, 0x03, 0x02, 'a', 'b', 0x00, 0x50});
    EXPECT_EQ(s.owner->readies(), 0);
    EXPECT_FALSE(s.closed());
    s.reply({'!'});
    EXPECT_EQ(s.owner->readies(), 1);
    s.adapter->readData();
    EXPECT_EQ(s.owner->received(), "!");
}

TEST(ShadowTLSAdapterSocketTest, BytesBehindTheReplyAnswerTheFirstRead) {
    Exchange s;
    s.throughGreeting();
    const int readsBefore = s.transport->readRequests;
    s.reply(joined(kIPv4Success, textBytes("SSH-2.0-banner\r\n")));
    EXPECT_EQ(s.owner->readies(), 1);
    // Held until the owner asks: it may not be ready for them before.
    EXPECT_EQ(s.owner->reads(), 0);
    s.adapter->readData();
    EXPECT_EQ(s.owner->received(), "SSH-2.0-banner\r\n");
    EXPECT_EQ(s.transport->readRequests, readsBefore);
    // Later reads are the stream's.
    s.adapter->readData();
    EXPECT_EQ(s.transport->readRequests, readsBefore + 1);
    s.reply(textBytes("more"));
    EXPECT_EQ(s.owner->received(), "SSH-2.0-banner\r\nmore");
    EXPECT_EQ(s.owner->receivedBytes(), 2 + 10 + 16 + 4);
}

TEST(ShadowTLSAdapterSocketTest, SessionsThatCannotBeAskedForAreRefused) {
    struct Case {
        std::string host;
        int64_t port;
    } cases[] = {
        {"", 443}, {"example.com", 0}, {"example.com", 65536}, {std::string(256, 'a'), 443}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.size());
        Exchange s(c.host, c.port);
        EXPECT_TRUE(s.written().empty());
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(s.adapter->_internalStatus(), QVShadowTLSAdapterSocket::Created);
    }
    EXPECT_TRUE(logged("Illegal session"));
}

TEST(ShadowTLSAdapterSocketTest, OpeningWrapsTheStreamInShadowTLS) {
    auto below = std::make_shared<RecordingTransport>();
    auto owner = std::make_shared<LegOwner>();
    auto adapter = QVShadowTLSAdapterSocket::initHost("192.0.2.9", 8443, "pw", "cover.example",
                                                      "firefox", false, true);
    adapter->setSocket(below);
    adapter->setDelegate(owner);
    adapter->openSocketWith(adaptertest::sessionTo("example.com", 443));
    EXPECT_EQ(adapter->_internalStatus(), QVShadowTLSAdapterSocket::Opening);
    EXPECT_TRUE(std::dynamic_pointer_cast<QVShadowTLSSocket>(adapter->socket()));
    EXPECT_EQ(std::dynamic_pointer_cast<QVShadowTLSSocket>(below->delegate()), adapter->socket());
    EXPECT_EQ(std::dynamic_pointer_cast<QVAdapterSocket>(adapter->socket()->delegate()), adapter);
    // The ShadowTLS server is dialled in the clear; the TLS is the layer's.
    EXPECT_EQ(below->connects, 1);
    EXPECT_EQ(below->connectedHost, "192.0.2.9");
    EXPECT_EQ(below->connectedPort, 8443);
    EXPECT_FALSE(below->enableTLS);
    EXPECT_TRUE(adapter->noNETCP());
    EXPECT_TRUE(adapter->supportsUnderlyingProxy());
}

TEST(ShadowTLSAdapterSocketTest, RefusedFingerprintNeverDials) {
    for (const char* fingerprint : {"none", "unsafe", "netscape"}) {
        SCOPED_TRACE(fingerprint);
        auto below = std::make_shared<RecordingTransport>();
        auto owner = std::make_shared<LegOwner>();
        auto adapter = QVShadowTLSAdapterSocket::initHost("192.0.2.9", 8443, "pw", "cover.example",
                                                          fingerprint, false, false);
        adapter->setSocket(below);
        adapter->setDelegate(owner);
        adapter->openSocketWith(adaptertest::sessionTo("example.com", 443));
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_EQ(below->connects, 0);
        EXPECT_EQ(owner->connects(), 0);
        ASSERT_TRUE(owner->error());
        EXPECT_EQ(owner->error()->domain, "QVuTLS");
    }
}

// ---- The factory ----------------------------------------------------------

std::shared_ptr<QVShadowTLSAdapterFactory> factoryWith(const QVPolicyTransferOptions& options,
                                                       const std::string& name = "") {
    // Without a port no ping goes out.
    auto factory = QVShadowTLSAdapterFactory::initWithHost("relay.example", 0, "pw", options);
    factory->name = name;
    return factory;
}

TEST(ShadowTLSAdapterFactoryTest, ServerNameAndVerificationFollowSNI) {
    struct Case {
        std::string sni;
        bool skipCertVerify;
        std::string peerName;
        bool skipVerify, skipBecauseNoSNI;
    } cases[] = {
        {"", false, "relay.example", true, true},
        {"", true, "relay.example", true, false},
        {"cover.example", false, "cover.example", false, false},
        {"cover.example", true, "cover.example", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sni + (c.skipCertVerify ? " skip" : ""));
        QVPolicyTransferOptions options;
        options.sni = c.sni;
        options.skipVerify = c.skipCertVerify;
        auto factory = factoryWith(options);
        EXPECT_EQ(factory->peerName(), c.peerName);
        EXPECT_EQ(factory->skipVerify(), c.skipVerify);
        EXPECT_EQ(factory->skipBecauseNoSNI(), c.skipBecauseNoSNI);
        EXPECT_EQ(factory->serverHost(), "relay.example");
        EXPECT_EQ(factory->password(), "pw");
    }
}

TEST(ShadowTLSAdapterFactoryTest, FingerprintDefaultsToChromeAndRefusesOnlyItsOwnOption) {
    struct Case {
        std::string own, inherited;
        std::string fingerprint, refused;
    } cases[] = {
        {"", "", "chrome", ""},
        {"firefox", "", "firefox", ""},
        {"", "safari", "safari", ""},
        {"ios", "none", "ios", ""},
        {"none", "", "none", "none"},
        {"unsafe", "", "unsafe", "unsafe"},
        {"netscape", "", "netscape", "netscape"},
        // The profile's own setting is refused by each connection instead.
        {"", "none", "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own + "/" + c.inherited);
        QVPolicyTransferOptions options;
        options.fingerprint = c.own;
        options.inheritedFingerprint = c.inherited;
        auto factory = factoryWith(options);
        EXPECT_EQ(factory->fingerprint(), c.fingerprint);
        EXPECT_EQ(factory->refusedFingerprint, c.refused);
    }
}

TEST(ShadowTLSAdapterFactoryTest, EveryConnectionGetsALegWithThePolicysSettings) {
    QVPolicyTransferOptions options;
    options.sni = "cover.example";
    options.fingerprint = "safari";
    options.fastOpen = true;
    options.mux = true;
    auto factory = factoryWith(options, "Edge");
    EXPECT_FALSE(factory->udpAvailable());
    EXPECT_TRUE(factory->tfo());
    EXPECT_TRUE(factory->usesConnectionPool);
    // With the pool asked for, each leg is the inner adapter of a
    // multiplexed socket.
    auto muxed = std::dynamic_pointer_cast<QVMuxedAdapterSocket>(factory->getAdapterSocket());
    ASSERT_TRUE(muxed);
    auto leg = std::dynamic_pointer_cast<QVShadowTLSAdapterSocket>(muxed->innerAdapter());
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->name(), "Edge");
    EXPECT_EQ(leg->serverHost(), "relay.example");
    EXPECT_EQ(leg->serverPort(), 0);
    EXPECT_EQ(leg->serverName(), "cover.example");
    EXPECT_EQ(leg->fingerprint(), "safari");
    EXPECT_FALSE(leg->skipVerify());
    EXPECT_TRUE(leg->tfo());
    EXPECT_EQ(leg->_internalStatus(), QVShadowTLSAdapterSocket::Created);
    EXPECT_NE(factory->getAdapterSocket(), factory->getAdapterSocket());
}

TEST(ShadowTLSAdapterFactoryTest, MissingSNIIsWarnedAboutOncePerPolicy) {
    // Names of this run alone: the log keeps the lines of earlier runs.
    static int run = 0;
    const std::string suffix = "-" + std::to_string(++run);
    const std::string warningOf = "no sni= is configured, so the fronting site's certificate";
    QVPolicyTransferOptions noSNI;
    auto first = factoryWith(noSNI, "NoSNI-First" + suffix);
    auto second = factoryWith(noSNI, "NoSNI-Second" + suffix);
    for (int i = 0; i < 3; ++i) {
        first->getAdapterSocket();
        second->getAdapterSocket();
    }
    EXPECT_EQ(loggedCount("ShadowTLS NoSNI-First" + suffix + ": " + warningOf), 1);
    EXPECT_EQ(loggedCount("ShadowTLS NoSNI-Second" + suffix + ": " + warningOf), 1);
    EXPECT_TRUE(
        logged("(relay.example is the relay, not the cover site). Add sni=<cover site> to "
               "turn verification on, or skip-cert-verify=true to say so explicitly."));

    // Asked for explicitly: nothing to warn about.
    QVPolicyTransferOptions skip;
    skip.skipVerify = true;
    factoryWith(skip, "NoSNI-Skip" + suffix)->getAdapterSocket();
    EXPECT_EQ(loggedCount("ShadowTLS NoSNI-Skip" + suffix + ": "), 0);

    // A nameless policy is still named in the line.
    factoryWith(noSNI)->getAdapterSocket();
    EXPECT_TRUE(logged("ShadowTLS policy: " + warningOf));
}

// ---- Whole connections ------------------------------------------------------

const std::string kPassword = "shadow-secret";

// nginx as the cover site, danted as the SOCKS5 server behind the ShadowTLS
// server, echo servers as destinations.
class ShadowTLSPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::opensslAvailable() || !shadowtlstest::CoverNginx::available())
            GTEST_SKIP() << "openssl or nginx not installed";
        ASSERT_TRUE(pki_.ok);
        trust(pki_.caCert);
        nginx_ = std::make_unique<shadowtlstest::CoverNginx>(pki_);
        ASSERT_TRUE(nginx_->ready());
        ASSERT_TRUE(dante_.ready()) << dante_.log();
    }
    // Every TLS test of this program trusts the process's one test CA;
    // leave it trusted as found.
    void TearDown() override { trust(pki_.caCert); }
    static void trust(const std::string& caFile) {
        setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
    }

    std::unique_ptr<shadowtlstest::ShadowTLSTestServer> relay(const std::string& password) {
        return std::make_unique<shadowtlstest::ShadowTLSTestServer>(password, nginx_->port(),
                                                                    dante_.port());
    }

    // The factory the registry makes of a profile line of this type.
    static std::shared_ptr<QVShadowTLSAdapterFactory> fromLine(const std::string& line) {
        QVPolicy policy;
        if (!policy.initWithString(line) || policy.type != QVPolicyTypeShadowTLS) return nullptr;
        auto factory = QVShadowTLSAdapterFactory::initWithHost(
            policy.host, policy.port, policy.password,
            policy.tranOptions ? *policy.tranOptions : QVPolicyTransferOptions());
        factory->name = policy.name;
        return factory;
    }
    static std::string line(uint16_t port, const std::string& password,
                            const std::string& extra = ", sni=localhost") {
        return "ST = shadowtls, 127.0.0.1, " + std::to_string(port) + ", password=" + password +
               extra;
    }

    const sockettest::TestPKI& pki_ = upstreamtest::sharedPKI();
    std::unique_ptr<shadowtlstest::CoverNginx> nginx_;
    upstreamtest::DantePeer dante_{false};
    sockettest::TCPServer echo_{sockettest::TCPServer::echo};
};

TEST_F(ShadowTLSPolicyTest, OneHundredTransfersThroughAPolicyLine) {
    auto server = relay(kPassword);
    auto factory =
        fromLine(line(server->port(), kPassword, ", sni=localhost, fingerprint=firefox"));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->peerName(), "localhost");
    EXPECT_FALSE(factory->skipVerify());
    EXPECT_EQ(factory->fingerprint(), "firefox");
    EXPECT_EQ(upstreamtest::runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1",
                                         echo_.port()),
              100);
    EXPECT_EQ(server->clientTagFailures(), 0);
    EXPECT_EQ(server->rejected(), 0);
}

TEST_F(ShadowTLSPolicyTest, DestinationsGivenAsIPv6Addresses) {
    auto server = relay(kPassword);
    auto factory = fromLine(line(server->port(), kPassword));
    ASSERT_TRUE(factory);
    sockettest::TCPServer echo6(sockettest::TCPServer::echo, /*ipv6=*/true);
    EXPECT_EQ(upstreamtest::runTransfers([&] { return factory->getAdapterSocket(); }, "::1",
                                         echo6.port(), 10),
              10);
}

TEST_F(ShadowTLSPolicyTest, FirstBytesOfTheServerReachTheOwnerFirst) {
    // A server that speaks first, as SSH and SMTP servers do: its greeting
    // may come in the same read as the CONNECT reply.
    const std::string banner = "220 banner of a server that speaks first\r\n";
    sockettest::TCPServer speaksFirst([&](int fd) {
        ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
        sockettest::TCPServer::echo(fd);
    });
    auto server = relay(kPassword);
    auto factory = fromLine(line(server->port(), kPassword));
    ASSERT_TRUE(factory);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto owner =
            upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", speaksFirst.port());
        ASSERT_EQ(owner->readies(), 1);
        ASSERT_TRUE(owner->exchange("hello", banner.size() + 5));
        EXPECT_EQ(owner->received(), banner + "hello");
    }
}

TEST_F(ShadowTLSPolicyTest, WrongPasswordFailsTheConnection) {
    auto server = relay(kPassword);
    auto factory = fromLine(line(server->port(), "not the password"));
    ASSERT_TRUE(factory);
    auto owner = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", echo_.port());
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(server->authenticated(), 0);
    EXPECT_GE(server->rejected(), 1);
    ASSERT_TRUE(owner->error());
    EXPECT_EQ(owner->error()->domain, "QVuTLS");
    EXPECT_EQ(owner->error()->code, 102);
}

TEST_F(ShadowTLSPolicyTest, DestinationTheSOCKS5ServerCannotReachFailsTheConnection) {
    auto server = relay(kPassword);
    auto factory = fromLine(line(server->port(), kPassword));
    ASSERT_TRUE(factory);
    // Nothing listens there: danted answers "connection refused".
    const uint16_t closed = sockettest::freePort();
    auto owner = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", closed);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_EQ(server->authenticated(), 1);
    EXPECT_TRUE(logged("ShadowTLS: SOCKS5 CONNECT failed REP=05"));
}

TEST_F(ShadowTLSPolicyTest, RefusedFingerprintsNeverReachTheServer) {
    auto server = relay(kPassword);
    auto own = fromLine(line(server->port(), kPassword, ", sni=localhost, fingerprint=none"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->refusedFingerprint, "none");
    QVPolicy policy;
    ASSERT_TRUE(policy.initWithString(line(server->port(), kPassword)));
    policy.tranOptions->inheritedFingerprint = "none";
    auto inherited = QVShadowTLSAdapterFactory::initWithHost(policy.host, policy.port,
                                                             policy.password, *policy.tranOptions);
    EXPECT_EQ(inherited->refusedFingerprint, "");
    for (const auto& factory : {std::shared_ptr<QVShadowTLSAdapterFactory>(own), inherited}) {
        auto owner = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", echo_.port());
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_EQ(owner->connects(), 0);
        ASSERT_TRUE(owner->error());
        EXPECT_EQ(owner->error()->domain, "QVuTLS");
    }
    EXPECT_EQ(server->authenticated() + server->rejected(), 0);
}

TEST_F(ShadowTLSPolicyTest, RidesOnAnUnderlyingPolicy) {
    auto server = relay(kPassword);
    auto factory = fromLine(line(server->port(), kPassword));
    ASSERT_TRUE(factory);
    auto socks = QVSocks5AdapterFactory::initHost("127.0.0.1", dante_.port());
    factory->setUnderlyingProxyFactory(socks);
    EXPECT_EQ(upstreamtest::runTransfers(
                  [&] { return factory->prepareAdapterSocket(factory->getAdapterSocket()); },
                  "127.0.0.1", echo_.port(), 20),
              20);
    EXPECT_EQ(server->clientTagFailures(), 0);
}

}  // namespace
