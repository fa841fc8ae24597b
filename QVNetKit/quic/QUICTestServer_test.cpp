// Our QUIC test server against independent clients: gtlsclient (HTTP/3 over
// ngtcp2 and GnuTLS) for the handshake and stream echo, kdig (DNS over QUIC)
// for the DoQ forwarding to dnsmasq.

#include "QUICTestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QUICTestPeers.h"
#include "SocketTestPeers.h"

namespace {

using quictest::QUICTestServer;

// The lengths of the STREAM frames on stream 0 that gtlsclient's log shows
// it sent ("tx") or received ("rx"), summed.
uint64_t streamBytes(const std::string& log, const std::string& direction) {
    const std::regex frame("frm " + direction +
                           R"( \S+ \S+ STREAM\(0x[0-9a-f]+\) id=0x0 .*len=(\d+))");
    uint64_t total = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), frame), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

// dnsmasq on 127.0.0.1 answering from its own records only, stopped by PID.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::string& records) : port_(sockettest::freePort()) {
        const std::string conf = dir_.file("dnsmasq.conf");
        std::ofstream(conf) << "port=" << port_ << "\nlisten-address=127.0.0.1\nbind-interfaces\n"
                            << "no-resolv\nno-hosts\nno-poll\n"
                            << records;
        process_ = std::make_unique<sockettest::Process>(
            std::vector<std::string>{"dnsmasq", "--keep-in-foreground",
                                     "--pid-file=", "--conf-file=" + conf, "--user=root"},
            dir_.file("dnsmasq.out"));
        ready_ = process_->started() &&
                 sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// One DNS over QUIC query by kdig; its output.
std::string kdigOverQUIC(const QUICTestServer& server, const std::string& name) {
    sockettest::TempDir dir;
    sockettest::runProgram(
        {"timeout", "20", "kdig", "@" + server.host(), "-p", std::to_string(server.port()), "+quic",
         "+timeout=3", "+retry=0", name, "A"},
        dir.file("kdig.out"));
    return sockettest::readFile(dir.file("kdig.out"));
}

bool kdigAvailable() {
    return sockettest::programAvailable("kdig") && sockettest::programAvailable("dnsmasq");
}

TEST(QUICTestServer, GtlsclientCompletesAnH3HandshakeAndGetsItsStreamEchoed) {
    if (!quictest::GtlsClient::available()) GTEST_SKIP() << "gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        QUICTestServer server(pki, {.alpn = {"h3"}, .ipv6 = ipv6});
        ASSERT_TRUE(server.ready());
        quictest::GtlsClient client(server.host(), server.port(), {"/echo-me"});
        const std::string log = client.output();
        EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos) << log;
        EXPECT_EQ(server.handshakes(), 1);
        EXPECT_EQ(server.negotiatedALPN(), "h3");
        EXPECT_GE(server.streamsOpened(), 1);
        const uint64_t sent = streamBytes(log, "tx");
        EXPECT_GT(sent, 0u) << log;
        EXPECT_EQ(streamBytes(log, "rx"), sent) << log;
    }
}

TEST(QUICTestServer, ClientWithoutAnOfferedALPNFailsTheHandshake) {
    if (!quictest::GtlsClient::available()) GTEST_SKIP() << "gtlsclient not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    QUICTestServer server(pki, {.alpn = {"doq"}});
    ASSERT_TRUE(server.ready());
    quictest::GtlsClient client(server.host(), server.port(), {"/"});
    const std::string log = client.output();
    EXPECT_EQ(log.find("Negotiated ALPN"), std::string::npos) << log;
    // CRYPTO_ERROR carrying the no_application_protocol alert (120).
    EXPECT_NE(log.find("0x178"), std::string::npos) << log;
    EXPECT_EQ(server.handshakes(), 0);
}

TEST(QUICTestServer, ForwardsEachDoQStreamToTheDNSServerAndAnswersOnIt) {
    if (!kdigAvailable()) GTEST_SKIP() << "kdig or dnsmasq not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    Dnsmasq dns("address=/quic.test/192.0.2.53\n");
    ASSERT_TRUE(dns.ready());
    QUICTestServer server(
        pki, {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = dns.port()});
    ASSERT_TRUE(server.ready());
    const std::string answer = kdigOverQUIC(server, "quic.test");
    EXPECT_NE(answer.find("192.0.2.53"), std::string::npos) << answer;
    EXPECT_EQ(server.negotiatedALPN(), "doq");

    // The next stream is reset: that query gets no answer, the one after does.
    server.resetNextStream();
    const std::string reset = kdigOverQUIC(server, "quic.test");
    EXPECT_EQ(reset.find("192.0.2.53"), std::string::npos) << reset;
    const std::string again = kdigOverQUIC(server, "quic.test");
    EXPECT_NE(again.find("192.0.2.53"), std::string::npos) << again;
    EXPECT_EQ(server.handshakes(), 3);
}

TEST(QUICTestServer, DoQWithoutAnswerFromTheDNSServerStallsNotCrashes) {
    if (!kdigAvailable()) GTEST_SKIP() << "kdig or dnsmasq not installed";
    const auto& pki = sockettest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    quictest::UDPRelay blackHole(0);  // a DNS server that never answers
    QUICTestServer server(
        pki, {.alpn = {"doq"}, .mode = QUICTestServer::Mode::doq, .dnsPort = blackHole.port()});
    ASSERT_TRUE(server.ready());
    const std::string answer = kdigOverQUIC(server, "quic.test");
    EXPECT_EQ(answer.find("ANSWER SECTION"), std::string::npos) << answer;
    EXPECT_EQ(blackHole.received(quictest::UDPRelay::toServer), 1u);
    EXPECT_EQ(server.handshakes(), 1);
}

}  // namespace
