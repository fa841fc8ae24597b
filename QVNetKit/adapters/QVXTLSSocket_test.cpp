#include "QVXTLSSocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "QVDataExtensions.h"
#include "QVPolicyTransferOptions.h"
#include "QVVLESSAdapterFactory.h"
#include "TLSRecordTestBytes.h"
#include "UpstreamTestPeers.h"
#include "VLESSTestServer.h"

namespace {

using adaptertest::LegOwner;
using sockettest::TCPServer;
using std::chrono::milliseconds;
using tlsbytes::Bytes;
using tlsbytes::concat;
using tlsbytes::record;
using upstreamtest::waitUntil;

constexpr const char* kUUID = "5d8d2dd5-1664-4893-b39f-a6ee64b642fc";
const Bytes kID = dataWithUUIDString(std::string(kUUID));

TEST(XTLSSocketTest, VLESSHeaderLengthsAreJumped) {
    struct Case {
        Bytes address;  // port, type, address
        int64_t length;
    } cases[] = {
        {{0x01, 0xBB, 0x02, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, 34},
        {{0x01, 0xBB, 0x01, 127, 0, 0, 1}, 26},
        {{0x01, 0xBB, 0x03, 0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 38},
        {{0x01, 0xBB, 0x07, 1, 2, 3}, 0},
    };
    for (const auto& c : cases) {
        const Bytes header = concat({{0x00}, kID, {0x00, 0x01}, c.address});
        EXPECT_EQ(QVXTLSSocket::vlessRequestHeaderLength(concat({header, tlsbytes::clientHello()})),
                  c.length);
        if (c.length) {
            EXPECT_EQ(int64_t(header.size()), c.length);
        }
    }
    // With addons the header is longer by them.
    const Bytes addons =
        concat({{0x00}, kID, {0x03, 0x0A, 0x01, 'x', 0x01, 0x00, 0x50, 0x01, 127, 0, 0, 1}});
    EXPECT_EQ(QVXTLSSocket::vlessRequestHeaderLength(addons), int64_t(addons.size()));
    EXPECT_EQ(QVXTLSSocket::vlessRequestHeaderLength(Bytes(10)), 0);
}

// ---- An XTLS server of our own ------------------------------------------------------

// What the server saw of one connection.
struct ServerLog {
    std::mutex mutex;
    std::string serverName;
    int tlsRecords = 0;  // tunnelled records that came through its TLS
    int rawRecords = 0;  // tunnelled records that came as they are
};

// TLS towards the client, VLESS inside it, and the tunnelled connection's
// records echoed back. It switches each direction to raw bytes where the
// client does: reads after the client's first application-data record,
// writes after its own first one.
class XTLSServer {
public:
    XTLSServer(const sockettest::TestPKI& pki, int maxVersion)
        : ctx_(SSL_CTX_new(TLS_server_method())), server_([this](int fd) { serve(fd); }) {
        SSL_CTX_use_certificate_chain_file(ctx_, pki.serverChain.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    }
    ~XTLSServer() { SSL_CTX_free(ctx_); }
    uint16_t port() const { return server_.port(); }
    ServerLog log;

private:
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) converse(ssl, fd);
        SSL_free(ssl);
    }

    static std::optional<Bytes> readRecord(vlesstest::Reader& in) {
        auto header = in.exact(5);
        if (!header) return std::nullopt;
        auto body = in.exact(size_t((*header)[3] << 8 | (*header)[4]));
        if (!body) return std::nullopt;
        return concat({*header, *body});
    }

    void converse(SSL* ssl, int fd) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
            std::lock_guard lock(log.mutex);
            log.serverName = name;
        }
        vlesstest::Reader tls(
            [ssl](uint8_t* out, size_t n) { return ssize_t(SSL_read(ssl, out, int(n))); });
        auto request = vlesstest::readRequest(tls);
        if (!request || request->uuid != kID) return;
        auto hello = readRecord(tls);  // the tunnelled ClientHello
        if (!hello || (*hello)[0] != 22) return;
        const Bytes answer = concat({{0x00, 0x00}, tlsbytes::serverHello(true)});
        SSL_write(ssl, answer.data(), int(answer.size()));
        // The first application-data record comes through TLS, and so does its echo.
        auto first = readRecord(tls);
        if (!first || (*first)[0] != 23) return;
        SSL_write(ssl, first->data(), int(first->size()));
        count(&ServerLog::tlsRecords);
        // From here both ways carry the tunnelled records as they are.
        auto raw = vlesstest::Reader::ofDescriptor(fd);
        while (auto next = readRecord(raw)) {
            if ((*next)[0] != 23 || !vlesstest::sendAll(fd, *next)) return;
            count(&ServerLog::rawRecords);
        }
    }

    void count(int ServerLog::*field) {
        std::lock_guard lock(log.mutex);
        ++(log.*field);
    }

    SSL_CTX* ctx_;
    TCPServer server_;
};

class XTLSInteropTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pki.ok); }

    std::shared_ptr<QVAdapterSocket> leg(uint16_t port, const std::string& sni,
                                         bool skipVerify = false) {
        QVPolicyTransferOptions options;
        options.tls = true;
        options.xtls = true;
        options.flow = "xtls-rprx-direct";
        options.sni = sni;
        options.skipVerify = skipVerify;
        return QVVLESSAdapterFactory::initHost("127.0.0.1", port, kUUID, options)
            ->getAdapterSocket();
    }

    // A tunnelled TLS connection: hello, answer, then `records` application
    // data records one per write, each echoed.
    void converse(const std::shared_ptr<QVAdapterSocket>& adapter, int records) {
        auto owner = std::make_shared<LegOwner>();
        owner->open(adapter, adaptertest::sessionTo("origin.example", 443));
        ASSERT_TRUE(owner->waitReady());
        const Bytes hello = tlsbytes::clientHello();
        const Bytes answer = tlsbytes::serverHello(true);
        ASSERT_TRUE(owner->exchange(std::string(hello.begin(), hello.end()), answer.size()));
        std::string expected(answer.begin(), answer.end());
        for (int i = 0; i < records; ++i) {
            const Bytes payload = upstreamtest::randomBytes(1000 + size_t(i), uint32_t(i));
            const Bytes data = record(23, payload);
            expected.append(data.begin(), data.end());
            ASSERT_TRUE(owner->exchange(std::string(data.begin(), data.end()), expected.size()))
                << "record " << i;
        }
        EXPECT_EQ(owner->received(), expected);
        auto* xtls = dynamic_cast<QVXTLSSocket*>(adapter->socket().get());
        ASSERT_TRUE(xtls);
        EXPECT_TRUE(xtls->writesDirect());
        EXPECT_TRUE(xtls->readsDirect());
        EXPECT_EQ(xtls->clientXTLSState(), 3);
        EXPECT_EQ(xtls->serverXTLSState(), 3);
        adapter->disconnect();
    }

    const sockettest::TestPKI& pki = upstreamtest::sharedPKI();
};

TEST_F(XTLSInteropTest, DirectBothWaysAfterTheTunnelledHandshake) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        XTLSServer server(pki, version);
        converse(leg(server.port(), "localhost"), 30);
        std::lock_guard lock(server.log.mutex);
        EXPECT_EQ(server.log.serverName, "localhost");
        EXPECT_EQ(server.log.tlsRecords, 1);
        EXPECT_EQ(server.log.rawRecords, 29);
    }
}

TEST_F(XTLSInteropTest, CertificateIsCheckedForThePeerName) {
    XTLSServer server(pki, TLS1_3_VERSION);
    // The certificate does not name this host: the leg fails before it is ready.
    auto refused =
        upstreamtest::openLeg(leg(server.port(), "wrong.veyra.test"), "origin.example", 443);
    EXPECT_TRUE(refused->waitClosed());
    EXPECT_EQ(refused->readies(), 0);
    EXPECT_TRUE(upstreamtest::logged("TLS certificate verification failed for wrong.veyra.test"));
    // Skipping verification is logged and the connection proceeds; an
    // address as peer name sends no server name.
    converse(leg(server.port(), "127.0.0.1", true), 3);
    EXPECT_TRUE(upstreamtest::logged("TLS certificate verification skipped for 127.0.0.1"));
    std::lock_guard lock(server.log.mutex);
    EXPECT_EQ(server.log.serverName, "");
}

TEST_F(XTLSInteropTest, ServerThatIsNotTLSFailsTheHandshake) {
    TCPServer notTLS([](int fd) {
        char buffer[512];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        vlesstest::sendAll(fd, record(22, Bytes(64, 'x')));  // no ServerHello inside
    });
    auto owner = upstreamtest::openLeg(leg(notTLS.port(), "localhost"), "origin.example", 443);
    EXPECT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->readies(), 0);
    EXPECT_TRUE(upstreamtest::logged("XTLS handshake failed for localhost"));
}

}  // namespace
