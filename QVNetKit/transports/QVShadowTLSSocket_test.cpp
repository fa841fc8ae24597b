// The ShadowTLS v3 client: its tags and record reader alone, and the socket
// through the test server of ShadowTLSTestServer.h with nginx as the cover
// site.

#include "QVShadowTLSSocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "QVLayeredSocket.h"
#include "QVRawSocketManager.h"
#include "QVSSLUtils.h"
#include "ShadowTLSTestServer.h"
#include "SocketTestPeers.h"

namespace {

using shadowtlstest::Bytes;
using shadowtlstest::Chain;
using Reader = QVShadowTLSRecordReader;
using Tag = std::array<uint8_t, 4>;

const std::string kPassword = "correct horse battery staple";

std::array<uint8_t, 32> serverRandom() {
    std::array<uint8_t, 32> random{};
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(0xA0 + i);
    return random;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    sockettest::ByteStream(seed + 1).fill(out.data(), n);
    return out;
}

// ---- the server's side of the data records, written here from the
// protocol

// A data chain as the server keeps it: ServerRandom, then `direction`.
Chain dataChain(const std::string& direction) {
    Chain chain(kPassword);
    chain.feed(serverRandom()).feed(direction);
    return chain;
}

Bytes record(uint8_t type, std::span<const uint8_t> tag, std::span<const uint8_t> payload,
             size_t announced) {
    Bytes out = shadowtlstest::recordHeader(type, announced);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One server data record on `chain`, which moves on. `second`: the tag in
// its second form, HMAC(chain + payload + first tag).
Bytes serverRecord(Chain& chain, std::span<const uint8_t> payload, bool second = false) {
    chain.feed(payload);
    const Tag out1 = chain.tag();
    const Tag tag = second ? chain.tag(out1) : out1;
    chain.feed(out1);
    return record(0x17, tag, payload, payload.size() + 4);
}

// A reader as the socket makes it at the switch, with the handshake chain
// over ServerRandom alone when `withIgnore`.
Reader makeReader(bool withIgnore = false) {
    auto s2c = QVShadowTLSHMAC::create(kPassword);
    const uint8_t s = 'S';
    s2c->update(serverRandom());
    s2c->update(std::span(&s, 1));
    std::optional<QVShadowTLSHMAC> ignore;
    if (withIgnore) {
        ignore = QVShadowTLSHMAC::create(kPassword);
        ignore->update(serverRandom());
    }
    return Reader(std::move(*s2c), std::move(ignore), "cover.example");
}

// Feeds `bytes` in pieces of `piece` bytes; answers the first non-Ok result.
Reader::Result feed(Reader& reader, const Bytes& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const auto part = std::span(bytes).subspan(at, std::min(piece, bytes.size() - at));
        const auto result = reader.append(part);
        if (result != Reader::Result::Ok) return result;
    }
    return Reader::Result::Ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The ClientHello tag

TEST(ShadowTLSTags, ClientHelloTagCoversTheMessageWithItsFieldZeroed) {
    // A body of the builder's layout: version, random, session id length at
    // 34, the session id at 35.
    for (const std::string& password : {std::string(kPassword), std::string()}) {
        Bytes body = pattern(300, 7);
        body[34] = 32;
        std::fill_n(body.begin() + 35 + 28, 4, 0);
        auto message = QVShadowTLSSocket::tagClientHello(password, body, 35);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->size(), body.size() + 4);
        EXPECT_EQ((*message)[0], 1);
        EXPECT_EQ(size_t((*message)[1]) << 16 | size_t((*message)[2]) << 8 | (*message)[3],
                  body.size());
        Bytes zeroed = *message;
        std::fill_n(zeroed.begin() + 67, 4, 0);
        uint8_t mac[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), zeroed.data(),
             zeroed.size(), mac, &n);
        EXPECT_TRUE(std::equal(mac, mac + 4, message->begin() + 67));
        // Everything else is the body as given.
        EXPECT_TRUE(std::equal(body.begin(), body.begin() + 63, message->begin() + 4));
        EXPECT_TRUE(std::equal(body.begin() + 67, body.end(), message->begin() + 71));
    }
}

TEST(ShadowTLSTags, ClientHelloTagNeedsTheWholeSessionId) {
    const Bytes body(60, 0);
    EXPECT_FALSE(QVShadowTLSSocket::tagClientHello(kPassword, body, 35));
    EXPECT_FALSE(QVShadowTLSSocket::tagClientHello(kPassword, body, 61));
    EXPECT_FALSE(QVShadowTLSSocket::tagClientHello(kPassword, {}, 0));
    EXPECT_TRUE(QVShadowTLSSocket::tagClientHello(kPassword, body, 28));
}

// ---------------------------------------------------------------------------
// Handshake-phase server tags

TEST(ShadowTLSTags, MarkedHandshakeRecordsAreUnmaskedAndChained) {
    QVShadowTLSHandshakeAuth auth(kPassword);
    Chain chain(kPassword);
    chain.feed(serverRandom());
    const auto random = serverRandom();
    Bytes keyInput(kPassword.begin(), kPassword.end());
    keyInput.insert(keyInput.end(), random.begin(), random.end());
    uint8_t key[32];
    unsigned int n = 0;
    EVP_Digest(keyInput.data(), keyInput.size(), key, &n, EVP_sha256(), nullptr);

    for (size_t size : {1u, 31u, 32u, 33u, 5000u}) {
        const Bytes original = pattern(size, static_cast<uint8_t>(size));
        Bytes masked = original;
        for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 32];
        const Tag tag = chain.tag(masked);
        chain.feed(masked);
        Bytes payload(tag.begin(), tag.end());
        payload.insert(payload.end(), masked.begin(), masked.end());
        auto opened = auth.check(payload, serverRandom());
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, original);
        EXPECT_TRUE(auth.verified());
    }
}

TEST(ShadowTLSTags, UnmarkedHandshakeRecordsPassUnchanged) {
    QVShadowTLSHandshakeAuth auth(kPassword);
    const Bytes payload = pattern(100, 3);
    EXPECT_FALSE(auth.check(payload, serverRandom()));
    // Too short to carry a tag and a body, or no ServerRandom yet.
    EXPECT_FALSE(auth.check(Bytes(4, 0), serverRandom()));
    EXPECT_FALSE(auth.check(payload, std::span<const uint8_t>()));
    EXPECT_FALSE(auth.verified());
    // A tag of another password.
    Chain other("another password");
    other.feed(serverRandom());
    Bytes forged(4);
    const Bytes body = pattern(40, 9);
    const Tag tag = other.tag(body);
    std::copy(tag.begin(), tag.end(), forged.begin());
    forged.insert(forged.end(), body.begin(), body.end());
    EXPECT_FALSE(auth.check(forged, serverRandom()));
    EXPECT_FALSE(auth.verified());
}

// ---------------------------------------------------------------------------
// Data records, client to server

TEST(ShadowTLSFrames, WritesAreCutIntoChainedRecordsOf16384Bytes) {
    auto c2s = QVShadowTLSHMAC::create(kPassword);
    const uint8_t c = 'C';
    c2s->update(serverRandom());
    c2s->update(std::span(&c, 1));
    Chain server = dataChain("C");

    const Bytes data = pattern(40000, 1);
    const Bytes framed = qv_shadowtls_frame_records(*c2s, data);
    const size_t sizes[] = {16384, 16384, 7232};
    ASSERT_EQ(framed.size(), data.size() + 3 * 9);
    size_t at = 0, offset = 0;
    for (size_t size : sizes) {
        ASSERT_EQ(Bytes(framed.begin() + at, framed.begin() + at + 3), (Bytes{0x17, 0x03, 0x03}));
        EXPECT_EQ(size_t(framed[at + 3]) << 8 | framed[at + 4], size + 4);
        const std::span<const uint8_t> payload(framed.data() + at + 9, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin() + offset));
        const Tag expected = server.tag(payload);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), framed.begin() + at + 5));
        server.feed(payload).feed(expected);
        at += size + 9;
        offset += size;
    }
    // The chain goes on across writes.
    const Bytes next = qv_shadowtls_frame_records(*c2s, Bytes{'x'});
    ASSERT_EQ(next.size(), 10u);
    const Tag expected = server.tag(Bytes{'x'});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), next.begin() + 5));
    EXPECT_TRUE(qv_shadowtls_frame_records(*c2s, {}).empty());
}

// ---------------------------------------------------------------------------
// Data records, server to client

TEST(ShadowTLSFrames, ServerRecordsInAnyPiecesGiveTheirPayloads) {
    for (size_t piece : {1u, 3u, 9u, 1000u, 1u << 20}) {
        Chain server = dataChain("S");
        Bytes stream, expected;
        for (size_t size : {1u, 0u, 100u, 16384u, 65531u}) {
            const Bytes payload = pattern(size, static_cast<uint8_t>(size));
            const Bytes r = serverRecord(server, payload, size == 100);
            stream.insert(stream.end(), r.begin(), r.end());
            expected.insert(expected.end(), payload.begin(), payload.end());
        }
        Reader reader = makeReader();
        ASSERT_EQ(feed(reader, stream, piece), Reader::Result::Ok) << piece;
        EXPECT_EQ(reader.takePlaintext(), expected);
        EXPECT_EQ(reader.s2cPayloadBytes(), expected.size());
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(ShadowTLSFrames, LateHandshakeRecordsAreSkippedUntilTheFirstThatIsNot) {
    Chain ignore(kPassword);
    ignore.feed(serverRandom());
    Chain server = dataChain("S");
    Bytes stream;
    for (int i = 0; i < 2; ++i) {
        const Bytes late = pattern(200, static_cast<uint8_t>(i));
        const Tag tag = ignore.tag(late);
        ignore.feed(late);
        const Bytes r = record(0x17, tag, late, late.size() + 4);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    const Bytes data = pattern(50, 42);
    const Bytes r = serverRecord(server, data);
    stream.insert(stream.end(), r.begin(), r.end());
    // A record on the handshake chain after the first data record is no
    // longer skipped.
    const Bytes late = pattern(30, 77);
    const Tag lateTag = ignore.tag(late);
    const Bytes lateRecord = record(0x17, lateTag, late, late.size() + 4);

    Reader reader = makeReader(true);
    ASSERT_EQ(reader.append(stream), Reader::Result::Ok);
    EXPECT_EQ(reader.takePlaintext(), data);
    EXPECT_EQ(reader.append(lateRecord), Reader::Result::AbortWithAlert);
    EXPECT_EQ(reader.abortReason(), "frame HMAC mismatch");
}

TEST(ShadowTLSFrames, BadRecordsEndTheStream) {
    Chain server = dataChain("S");
    const Bytes good = serverRecord(server, pattern(64, 1));
    struct Case {
        const char* name;
        Bytes bytes;
        Reader::Result result;
        std::string reason;
    };
    Bytes flipped = good;
    flipped[6] ^= 0x40;
    Bytes version = good;
    version[2] = 0x01;
    const Tag none{};
    const Case cases[] = {
        {"alert",
         {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28},
         Reader::Result::AbortWithoutAlert,
         "server sent a TLS alert"},
        {"handshake type",
         {0x16, 0x03, 0x03, 0x00, 0x04, 1, 2, 3, 4},
         Reader::Result::AbortWithAlert,
         "unexpected TLS record (type 22, 4 bytes)"},
        {"short",
         {0x17, 0x03, 0x03, 0x00, 0x03, 1, 2, 3},
         Reader::Result::AbortWithAlert,
         "unexpected TLS record (type 23, 3 bytes)"},
        {"version", version, Reader::Result::AbortWithAlert, "frame HMAC mismatch"},
        {"tag", flipped, Reader::Result::AbortWithAlert, "frame HMAC mismatch"},
        {"empty payload, wrong tag", record(0x17, none, {}, 4), Reader::Result::AbortWithAlert,
         "frame HMAC mismatch"},
    };
    for (const auto& c : cases) {
        Reader reader = makeReader();
        EXPECT_EQ(reader.append(c.bytes), c.result) << c.name;
        EXPECT_EQ(reader.abortReason(), c.reason) << c.name;
        EXPECT_TRUE(reader.takePlaintext().empty()) << c.name;
        // An ended stream takes nothing more.
        Chain fresh = dataChain("S");
        EXPECT_EQ(reader.append(serverRecord(fresh, pattern(8, 2))), c.result) << c.name;
    }
}

// After 512000 accepted bytes a length field may have overflowed: the true
// length is found among the multiples of 65536.
TEST(ShadowTLSFrames, OverflowedLengthIsRecoveredAfter512000Bytes) {
    for (size_t piece : {size_t{7000}, size_t{1} << 20}) {
        Chain server = dataChain("S");
        Bytes stream, expected;
        while (expected.size() < Reader::kRecoveryThreshold) {
            const Bytes payload = pattern(16384, static_cast<uint8_t>(expected.size()));
            const Bytes r = serverRecord(server, payload);
            stream.insert(stream.end(), r.begin(), r.end());
            expected.insert(expected.end(), payload.begin(), payload.end());
        }
        const Bytes big = pattern(70000, 99);
        Bytes r = serverRecord(server, big);
        ASSERT_EQ((size_t(r[3]) << 8 | r[4]), 70004u % 65536);  // announced as 4468
        stream.insert(stream.end(), r.begin(), r.end());
        expected.insert(expected.end(), big.begin(), big.end());
        const Bytes after = pattern(10, 5);
        r = serverRecord(server, after);
        stream.insert(stream.end(), r.begin(), r.end());
        expected.insert(expected.end(), after.begin(), after.end());

        Reader reader = makeReader();
        ASSERT_EQ(feed(reader, stream, piece), Reader::Result::Ok) << piece;
        EXPECT_EQ(reader.takePlaintext(), expected);
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(ShadowTLSFrames, OverflowRecoveryGivesUpBeyond524288Bytes) {
    Chain server = dataChain("S");
    Bytes stream;
    uint64_t accepted = 0;
    while (accepted < Reader::kRecoveryThreshold) {
        const Bytes r = serverRecord(server, pattern(16384, 1));
        stream.insert(stream.end(), r.begin(), r.end());
        accepted += 16384;
    }
    // A tag that matches no length; the record body goes on for longer than
    // any length tried.
    const Bytes bogus = record(0x17, Tag{1, 2, 3, 4}, pattern(600000, 3), 100);
    stream.insert(stream.end(), bogus.begin(), bogus.end());
    Reader reader = makeReader();
    EXPECT_EQ(feed(reader, stream, 65536), Reader::Result::AbortWithAlert);
    EXPECT_EQ(reader.abortReason(), "frame HMAC mismatch");
    EXPECT_LE(reader.bufferedBytes(), Reader::kMaxRecoveredRecord + 65536 + 5);
}

// Before 512000 bytes the same short record is refused at once.
TEST(ShadowTLSFrames, OverflowIsNotTriedEarly) {
    Chain server = dataChain("S");
    const Bytes big = pattern(70000, 99);
    Bytes r = serverRecord(server, big);
    Reader reader = makeReader();
    EXPECT_EQ(reader.append(r), Reader::Result::AbortWithAlert);
    EXPECT_EQ(reader.abortReason(), "frame HMAC mismatch");
}

// ---------------------------------------------------------------------------
// The socket

namespace {

// Records what the socket tells its owner; keeps reading while asked to.
class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol* socket) override {
        connectedOnMain = qv::dispatch::Queue::current() == qv::dispatch::Queue::main().get();
        connected = true;
        if (readAfterConnect) socket->readData();
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        {
            std::lock_guard lock(mutex);
            received.insert(received.end(), data.begin(), data.end());
        }
        from->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override { ++writes; }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        {
            std::lock_guard lock(mutex);
            error = e;
        }
        ++disconnects;
        closed = true;
    }
    size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    Bytes take(size_t n) {
        std::lock_guard lock(mutex);
        Bytes out(received.begin(), received.begin() + static_cast<ptrdiff_t>(n));
        received.erase(received.begin(), received.begin() + static_cast<ptrdiff_t>(n));
        return out;
    }
    std::optional<QVError> failure() {
        std::lock_guard lock(mutex);
        return error;
    }
    bool waitOutcome() {
        return sockettest::waitUntil([&] { return connected || closed; }, kLimit);
    }
    bool waitClosed() {
        return sockettest::waitUntil([&] { return closed.load(); }, kLimit);
    }
    bool waitReceived(size_t n) {
        return sockettest::waitUntil([&] { return receivedSize() >= n || closed; }, kLimit);
    }

    static constexpr std::chrono::milliseconds kLimit{20000};
    bool readAfterConnect = true;
    std::atomic<bool> connected{false}, closed{false}, connectedOnMain{false};
    std::atomic<int> writes{0}, disconnects{0};
    std::mutex mutex;
    Bytes received;
    std::optional<QVError> error;
};

using tls13test::TrustedPKI;

Bytes derOfPEM(const std::string& path) {
    Bytes der;
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return der;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (!cert) return der;
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    if (n > 0) der.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return der;
}

class ShadowTLSSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::opensslAvailable()) GTEST_SKIP() << "openssl not installed";
        if (!shadowtlstest::CoverNginx::available()) GTEST_SKIP() << "nginx not installed";
        trust_ = std::make_unique<TrustedPKI>();
        ASSERT_TRUE(trust_->pki.ok);
        nginx_ = std::make_unique<shadowtlstest::CoverNginx>(trust_->pki);
        ASSERT_TRUE(nginx_->ready());
        echo_ = std::make_unique<sockettest::TCPServer>(&sockettest::TCPServer::echo);
    }

    std::unique_ptr<shadowtlstest::ShadowTLSTestServer> server(const std::string& password) {
        return std::make_unique<shadowtlstest::ShadowTLSTestServer>(password, nginx_->port(),
                                                                    echo_->port());
    }

    std::shared_ptr<QVShadowTLSSocket> dial(uint16_t port, const std::shared_ptr<Owner>& owner,
                                            const std::string& password = kPassword,
                                            const std::string& fingerprint = "chrome") {
        auto raw = QVRawSocketManager::sharedInstance().getRawTCPSocket();
        auto socket =
            QVShadowTLSSocket::initWithSocket(raw, password, "localhost", fingerprint, false);
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", port, false, "", false, false);
        return socket;
    }

    std::unique_ptr<TrustedPKI> trust_;
    std::unique_ptr<shadowtlstest::CoverNginx> nginx_;
    std::unique_ptr<sockettest::TCPServer> echo_;
};

}  // namespace

TEST_F(ShadowTLSSocketTest, EchoesOneHundredTransfersThroughTheServer) {
    auto relay = server(kPassword);
    auto owner = std::make_shared<Owner>();
    auto socket = dial(relay->port(), owner);
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    EXPECT_TRUE(owner->connectedOnMain);
    EXPECT_TRUE(socket->isConnected());
    EXPECT_TRUE(socket->shadowTLSVerified());
    EXPECT_EQ(relay->authenticated(), 1);

    // The handshake was nginx's: its certificate is the one the engine took.
    const auto chain = socket->peerCertificateChainDER();
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), derOfPEM(trust_->pki.serverCert));
    EXPECT_FALSE(relay->coverRecords().empty());

    constexpr size_t kTransfer = 64 * 1024;
    for (int i = 0; i < 100; ++i) {
        const Bytes data = pattern(kTransfer, static_cast<uint8_t>(i));
        socket->write(data);
        ASSERT_TRUE(owner->waitReceived(kTransfer)) << i;
        ASSERT_FALSE(owner->closed) << i << " " << owner->failure().value_or(QVError{}).message;
        ASSERT_EQ(owner->take(kTransfer), data) << i;
    }
    EXPECT_TRUE(sockettest::waitUntil([&] { return owner->writes == 100; }));
    EXPECT_EQ(relay->clientTagFailures(), 0);
    socket->disconnect();
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->disconnects, 1);
}

// A cover site that wants another key share asks for a second ClientHello,
// which carries a tag over itself.
TEST_F(ShadowTLSSocketTest, HelloRetryRequestIsAnsweredWithASecondTaggedHello) {
    const uint16_t coverPort = sockettest::freePort();
    sockettest::TempDir dir;
    sockettest::Process cover(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(coverPort), "-cert",
         trust_->pki.serverCert, "-key", trust_->pki.serverKey, "-tls1_3", "-groups", "P-256",
         "-www"},
        dir.file("s_server.log"));
    ASSERT_TRUE(cover.started());
    ASSERT_TRUE(sockettest::waitUntil([&] { return sockettest::canConnect(coverPort); }));
    shadowtlstest::ShadowTLSTestServer relay(kPassword, coverPort, echo_->port());
    auto owner = std::make_shared<Owner>();
    auto socket = dial(relay.port(), owner);
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message
                                  << sockettest::readFile(dir.file("s_server.log"));
    const auto hellos = relay.hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[0].recordVersion, 0x0301);
    EXPECT_EQ(hellos[1].recordVersion, 0x0303);
    EXPECT_TRUE(hellos[0].tagValid);
    EXPECT_TRUE(hellos[1].tagValid);
    EXPECT_TRUE(socket->shadowTLSVerified());
    const Bytes data = pattern(5000, 3);
    socket->write(data);
    ASSERT_TRUE(owner->waitReceived(data.size()));
    EXPECT_EQ(owner->take(data.size()), data);
}

// The server cannot tell the client from any visitor: it relays it to the
// cover site, whose records carry no tags.
TEST_F(ShadowTLSSocketTest, WrongPasswordIsRelayedToTheCoverAndFails) {
    auto relay = server("the server's password");
    auto owner = std::make_shared<Owner>();
    auto socket = dial(relay->port(), owner);
    ASSERT_TRUE(owner->waitOutcome());
    socket->write(pattern(100, 1));
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(relay->rejected(), 1);
    EXPECT_EQ(relay->authenticated(), 0);
    EXPECT_FALSE(socket->shadowTLSVerified());
    const auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 102);
    EXPECT_EQ(error->message, "frame HMAC mismatch");
    EXPECT_EQ(owner->disconnects, 1);
}

TEST_F(ShadowTLSSocketTest, PlainTLSServerIsNoShadowTLSServer) {
    auto owner = std::make_shared<Owner>();
    auto socket = dial(nginx_->port(), owner);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_FALSE(socket->shadowTLSVerified());
    const auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 102);
    EXPECT_EQ(error->message, "frame HMAC mismatch");
}

// A server that answers with no TLS at all (an echo sends the ClientHello
// back) fails the handshake with a reason, never as an orderly end.
TEST_F(ShadowTLSSocketTest, AServerThatSpeaksNoTLSFailsTheHandshakeWithAReason) {
    auto owner = std::make_shared<Owner>();
    auto socket = dial(echo_->port(), owner);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_FALSE(owner->connected);
    const auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 102);
    EXPECT_EQ(error->message.rfind("TLS handshake failed (", 0), 0u) << error->message;
}

TEST_F(ShadowTLSSocketTest, TamperedServerTagEndsTheConnectionWithAnAlert) {
    auto relay = server(kPassword);
    relay->tamperServerRecord(2);
    auto owner = std::make_shared<Owner>();
    auto socket = dial(relay->port(), owner);
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    // Small writes, one record each way per write.
    for (int i = 0; i < 4 && !owner->closed; ++i) {
        const size_t before = owner->receivedSize();
        socket->write(pattern(1000, static_cast<uint8_t>(i)));
        ASSERT_TRUE(owner->waitReceived(before + 1000));
    }
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->receivedSize(), 2000u);  // the two records before the bad one
    const auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 102);
    EXPECT_EQ(error->message, "frame HMAC mismatch");
    // The client's alert: 31 bytes, 15 03 03 00 1A and random.
    ASSERT_TRUE(sockettest::waitUntil([&] { return !relay->clientAlerts().empty(); }));
    const Bytes alert = relay->clientAlerts().front();
    ASSERT_EQ(alert.size(), 31u);
    EXPECT_EQ(Bytes(alert.begin(), alert.begin() + 5), (Bytes{0x15, 0x03, 0x03, 0x00, 0x1A}));
    // Writes after the abort go nowhere.
    socket->write(pattern(10, 1));
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(ShadowTLSSocketTest, CertificateOfAnotherNameIsRefused) {
    auto relay = server(kPassword);
    auto owner = std::make_shared<Owner>();
    auto raw = QVRawSocketManager::sharedInstance().getRawTCPSocket();
    auto socket =
        QVShadowTLSSocket::initWithSocket(raw, kPassword, "wrong.example", "firefox", false);
    socket->setDelegate(owner);
    socket->connectTo("127.0.0.1", relay->port(), false, "", false, false);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_FALSE(owner->connected);
    const auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 102);
    EXPECT_EQ(error->message.rfind("certificate verification failed (", 0), 0u) << error->message;
}

namespace {

// A socket below that only records the calls it gets.
class DialRecorder : public QVLayeredSocket {
public:
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool) override {
        std::lock_guard lock(mutex);
        ++dials;
        dial = host + ":" + std::to_string(port) + " tls=" + std::to_string(enableTLS) +
               " peer=" + peerName + " skip=" + std::to_string(skipVerify);
    }
    void write(std::span<const uint8_t>, int64_t) override { ++writes; }
    void write(std::span<const uint8_t> data) override { write(data, 0); }
    void write(std::shared_ptr<const std::vector<uint8_t>>, int64_t) override { ++writes; }
    void readData() override { ++reads; }
    std::atomic<int> dials{0}, writes{0}, reads{0};
    std::mutex mutex;
    std::string dial;
};

}  // namespace

TEST(ShadowTLSSocket, RefusedFingerprintsNeverDial) {
    for (const std::string name : {"none", "unsafe", "netscape-4"}) {
        auto below = std::make_shared<DialRecorder>();
        auto owner = std::make_shared<Owner>();
        auto socket = QVShadowTLSSocket::initWithSocket(below, kPassword, "localhost", name, false);
        socket->setDelegate(owner);
        socket->connectTo("127.0.0.1", 1, false, "", false, false);
        ASSERT_TRUE(owner->waitClosed()) << name;
        EXPECT_EQ(below->dials, 0) << name;
        const auto error = owner->failure();
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->domain, "QVuTLS");
        EXPECT_EQ(error->code, 105) << name;
        EXPECT_EQ(socket->failureError()->code, 105);
        // Writes and reads of a socket that never connected do nothing.
        socket->write(pattern(10, 1));
        socket->readData();
        EXPECT_FALSE(socket->isConnected());
        EXPECT_EQ(owner->disconnects, 1);
    }
}

// Until the handshake is through, the owner's bytes have nowhere to go.
TEST(ShadowTLSSocket, WritesAndReadsBeforeTheHandshakeGoNowhere) {
    auto below = std::make_shared<DialRecorder>();
    auto owner = std::make_shared<Owner>();
    auto socket = QVShadowTLSSocket::initWithSocket(below, kPassword, "cover.example", "", false);
    socket->setDelegate(owner);
    socket->connectTo("192.0.2.1", 443, true, "other.example", false, false);
    {
        std::lock_guard lock(below->mutex);
        // TLS is the socket's own business; the name is the cover site's.
        EXPECT_EQ(below->dial, "192.0.2.1:443 tls=0 peer=cover.example skip=1");
    }
    socket->write(pattern(100, 1));
    socket->readDataToLength(5);
    // A step on the socket's queue: everything asked before has run.
    EXPECT_FALSE(socket->failureError());
    EXPECT_EQ(below->writes, 0);
    EXPECT_EQ(below->reads, 0);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_FALSE(owner->connected);
}
