#include "QVHTTPSAdapterSocket.h"

#include <gtest/gtest.h>

#include "AdapterTestSupport.h"
#include "QVHTTPSAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "UpstreamTestPeers.h"

namespace {

using sockettest::TCPServer;
using upstreamtest::logged;
using upstreamtest::runTransfers;
using Bytes = std::vector<uint8_t>;

// An HTTP proxy leg whose CONNECT request has gone out.
struct Scripted : upstreamtest::ScriptedLeg<QVHTTPSAdapterSocket> {
    Scripted(const std::string& user, const std::string& password, const std::string& host,
             int64_t port)
        : ScriptedLeg(QVHTTPSAdapterSocket::initHost("192.0.2.1", 3128, user, password, false, "",
                                                     false, false),
                      host, port) {
        adapter->startAdapter();
    }
    std::string request() const {
        return std::string(transport->written.begin(), transport->written.end());
    }
};

TEST(HTTPSAdapterSocketTest, ConnectRequestNamesTheDestinationAndTheCredentials) {
    struct Case {
        const char* user;
        const char* password;
        const char* host;
        std::string expected;
    } cases[] = {
        {"", "", "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: 192.0.2.1:3128\r\nContent-Length: 0\r\n\r\n"},
        {"u", "p", "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
         "Host: 192.0.2.1:3128\r\nContent-Length: 0\r\n\r\n"},
        {"", "secret", "example.com",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: 192.0.2.1:3128\r\nContent-Length: 0\r\n\r\n"},
        {"", "", "2001:db8::1",
         "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: 192.0.2.1:3128\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Scripted s(c.user, c.password, c.host, 443);
        EXPECT_EQ(s.request(), c.expected);
        EXPECT_EQ(s.transport->readRequests, 1);  // up to the reply's blank line
    }
    // No destination: refused before a byte goes out.
    Scripted noPort("", "", "example.com", 0);
    EXPECT_TRUE(noPort.request().empty());
    EXPECT_TRUE(noPort.closed());
}

TEST(HTTPSAdapterSocketTest, Only2xxRepliesOpenTheTunnel) {
    struct Case {
        const char* reply;
        int64_t code;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n\r\n", 301},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 0},
        {"HTTP/1.1\r\n\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string text = c.reply;
        EXPECT_EQ(QVHTTPSAdapterSocket::statusCodeOfReply(Bytes(text.begin(), text.end())), c.code);
        Scripted s("", "", "example.com", 443);
        s.replyText(text);
        const bool opens = c.code >= 200 && c.code <= 299;
        EXPECT_EQ(s.owner->readies(), opens ? 1 : 0);
        EXPECT_EQ(s.closed(), !opens);
        if (opens) {
            s.replyText("payload");
            EXPECT_EQ(s.owner->received(), "payload");
        } else {
            EXPECT_TRUE(logged("HTTPS proxy returned non-2xx: " + std::to_string(c.code)));
        }
    }
}

TEST(HTTPSAdapterSocketTest, ProxyThatClosesBeforeAnsweringFailsTheConnection) {
    TCPServer server([](int fd) {
        char buffer[512];
        (void)::recv(fd, buffer, sizeof buffer, 0);  // the request, then hang up
    });
    auto factory = QVHTTPSAdapterFactory::initHost("127.0.0.1", server.port(), "", "",
                                                   QVPolicyTransferOptions());
    auto leg = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", 9);
    ASSERT_TRUE(leg->waitClosed());
    EXPECT_EQ(leg->readies(), 0);
}

// ---- Real HTTP and HTTPS proxies ----------------------------------------------

class HTTPProxyInteropTest : public ::testing::Test {
protected:
    static std::shared_ptr<QVHTTPSAdapterFactory> proxy(
        uint16_t port, const std::string& user = {}, const std::string& password = {},
        const QVPolicyTransferOptions& options = {}) {
        return QVHTTPSAdapterFactory::initHost("127.0.0.1", port, user, password, options);
    }
    int transfers(const std::shared_ptr<QVHTTPSAdapterFactory>& factory) {
        return runTransfers([&] { return factory->getAdapterSocket(); }, "127.0.0.1", echo.port());
    }
    // A leg that the proxy refuses: never ready, closed, with the code logged.
    void expectRefused(const std::shared_ptr<QVHTTPSAdapterFactory>& factory, int64_t code) {
        auto leg = upstreamtest::openLeg(factory->getAdapterSocket(), "127.0.0.1", echo.port());
        EXPECT_TRUE(leg->waitClosed());
        EXPECT_EQ(leg->readies(), 0);
        EXPECT_TRUE(logged("HTTPS proxy returned non-2xx: " + std::to_string(code)));
    }
    TCPServer echo{TCPServer::echo};
};

TEST_F(HTTPProxyInteropTest, TinyproxyWithAndWithoutBasicAuth) {
    upstreamtest::TinyProxyPeer open(false);
    ASSERT_TRUE(open.ready()) << open.log();
    EXPECT_EQ(transfers(proxy(open.port())), 100);

    upstreamtest::TinyProxyPeer guarded(true);
    ASSERT_TRUE(guarded.ready()) << guarded.log();
    EXPECT_EQ(transfers(proxy(guarded.port(), "user", "pass")), 100);
    expectRefused(proxy(guarded.port(), "user", "wrong"), 401);
    expectRefused(proxy(guarded.port()), 407);
}

TEST_F(HTTPProxyInteropTest, SquidWithAndWithoutBasicAuth) {
    upstreamtest::SquidPeer open(false);
    ASSERT_TRUE(open.ready()) << open.log();
    EXPECT_EQ(transfers(proxy(open.port())), 100);

    upstreamtest::SquidPeer guarded(true);
    ASSERT_TRUE(guarded.ready()) << guarded.log();
    EXPECT_EQ(transfers(proxy(guarded.port(), "user", "pass")), 100);
    expectRefused(proxy(guarded.port(), "user", "wrong"), 407);
}

TEST_F(HTTPProxyInteropTest, NghttpxAsHTTPSProxyChecksItsCertificate) {
    const auto& pki = upstreamtest::sharedPKI();
    ASSERT_TRUE(pki.ok);
    upstreamtest::TinyProxyPeer backend(false);
    ASSERT_TRUE(backend.ready());
    upstreamtest::NghttpxPeer nghttpx(pki, backend.port());
    ASSERT_TRUE(nghttpx.ready()) << nghttpx.log();
    QVPolicyTransferOptions https;
    https.tls = true;
    EXPECT_EQ(transfers(proxy(nghttpx.port(), "", "", https)), 100);

    // The name the certificate does not carry fails the TLS handshake.
    https.sni = "wrong.veyra.test";
    auto mismatch = upstreamtest::openLeg(proxy(nghttpx.port(), "", "", https)->getAdapterSocket(),
                                          "127.0.0.1", echo.port());
    EXPECT_TRUE(mismatch->waitClosed());
    EXPECT_EQ(mismatch->readies(), 0);
}

}  // namespace
