#include "QVuTLSSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QVLogTestSupport.h"
#include "QVRawSocketManager.h"
#include "QVSSLUtils.h"
#include "QVTLS13HandshakeEngine.h"
#include "QVUtils.h"
#include "QVuTLSClientHelloBuilder.h"
#include "SocketTestPeers.h"
#include "TLS13TestPeers.h"

namespace {

using sockettest::bytes;
using sockettest::waitUntil;

std::span<const uint8_t> span(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Records what a socket tells its owner, in order.
class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("connect");
        connected = true;
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("read " + std::to_string(data.size()));
        chunks.push_back(data);
        received.insert(received.end(), data.begin(), data.end());
    }
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("write " + (data ? std::string(data->begin(), data->end()) : "?"));
        ++writes;
    }
    void didWriteTag(int64_t tag, QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex);
        events.push_back("tag " + std::to_string(tag));
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex);
        events.push_back("disconnect");
        error = e;
        closed = true;
    }

    bool waitOutcome() {
        return waitUntil([&] { return connected || closed; }, kLimit);
    }
    bool waitClosed() {
        return waitUntil([&] { return closed.load(); }, kLimit);
    }
    bool waitReceived(size_t n) {
        return waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return received.size() >= n || closed;
            },
            kLimit);
    }
    size_t chunkCount() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
    std::string text() {
        std::lock_guard lock(mutex);
        return std::string(received.begin(), received.end());
    }
    std::optional<QVError> failure() {
        std::lock_guard lock(mutex);
        return error;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return events;
    }

    static constexpr std::chrono::milliseconds kLimit{15000};
    std::atomic<bool> connected{false}, closed{false};
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> received;
    std::optional<QVError> error;
    int writes = 0;
};

std::shared_ptr<QVTCPSocketProtocol> raw() {
    return QVRawSocketManager::sharedInstance().getRawTCPSocket();
}

// A layer for `peer` over a fresh raw socket, connected to 127.0.0.1:port,
// with `owner` as its owner.
std::shared_ptr<QVuTLSSocket> dial(const std::shared_ptr<Owner>& owner, uint16_t port,
                                   const std::string& peer = "localhost",
                                   const std::string& fingerprint = "chrome",
                                   bool skipVerify = false,
                                   std::vector<std::string> alpn = {"http/1.1"}) {
    auto layer =
        QVuTLSSocket::socketWrapping(raw(), peer, skipVerify, fingerprint, std::move(alpn));
    if (!layer) return nullptr;
    layer->setDelegate(owner);
    layer->connectTo("127.0.0.1", port, false, peer, false, false);
    return layer;
}

using tls13test::TrustedPKI;
using Nginx13 = tls13test::Nginx;

// `openssl s_server` on loopback, TLS 1.3 only, with extra arguments
// (-www: a status page per GET; -rev: each line back reversed).
class OpenSSL13 {
public:
    OpenSSL13(const sockettest::TestPKI& pki, const std::string& mode,
              const std::vector<std::string>& extra = {})
        : port_(sockettest::freePort()) {
        std::vector<std::string> args{"openssl", "s_server",
                                      "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert",   pki.serverCert,
                                      "-key",    pki.serverKey,
                                      "-tls1_3", mode};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<sockettest::Process>(args, dir_.file("s_server.log"));
        ready_ = process_->started() && waitUntil([this] { return sockettest::canConnect(port_); });
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string log() const { return sockettest::readFile(dir_.file("s_server.log")); }

private:
    sockettest::TempDir dir_;
    uint16_t port_;
    std::unique_ptr<sockettest::Process> process_;
    bool ready_ = false;
};

// A TLS 1.3 server of our own for one connection: it sends `payload` and
// then either closes at once (FIN without close_notify) or, with `flood`,
// keeps writing until the peer stops taking bytes (a send blocked for a
// second) or `floodLimit` bytes are out.
class OwnTLSServer {
public:
    OwnTLSServer(const sockettest::TestPKI& pki, std::string payload, bool flood = false,
                 uint64_t floodLimit = 0)
        : payload_(std::move(payload)), flood_(flood), floodLimit_(floodLimit) {
        listenFD_ = sockettest::listenLoopback(&port_, 4);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_) {
            SSL_CTX_set_client_hello_cb(ctx_, &OwnTLSServer::onClientHello, this);
            // OpenSSL passes on only the extensions it knows or was told of.
            SSL_CTX_add_custom_ext(ctx_, 0xfe0d, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
                                   &OwnTLSServer::onECH, this);
        }
        ok_ = ctx_ && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
              SSL_CTX_use_certificate_chain_file(ctx_, pki.serverChain.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKey.c_str(), SSL_FILETYPE_PEM) == 1;
        thread_ = std::thread([this] { run(); });
    }
    ~OwnTLSServer() {
        stop_ = true;
        ::shutdown(listenFD_, SHUT_RDWR);
        thread_.join();
        ::close(listenFD_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    bool done() const { return done_; }
    // Bytes sent on the TCP connection itself right after the payload,
    // bypassing TLS; set before the client connects.
    void setRawAfterPayload(std::string bytes) { rawAfterPayload_ = std::move(bytes); }
    // The server name and whether an encrypted_client_hello extension came
    // in the (outer) ClientHello.
    std::string serverName() const {
        std::lock_guard lock(mutex_);
        return serverName_;
    }
    bool sawECH() const { return sawECH_; }
    bool blocked() const { return blocked_; }
    uint64_t written() const { return written_; }

private:
    static int onECH(SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*,
                     void* arg) {
        static_cast<OwnTLSServer*>(arg)->sawECH_ = true;
        return 1;
    }
    static int onClientHello(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<OwnTLSServer*>(arg);
        const unsigned char* ext = nullptr;
        size_t length = 0;
        // server_name: list length, type 0, name length, name.
        if (SSL_client_hello_get0_ext(ssl, 0, &ext, &length) == 1 && length > 5) {
            std::lock_guard lock(self->mutex_);
            self->serverName_.assign(reinterpret_cast<const char*>(ext) + 5, length - 5);
        }
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    void run() {
        pollfd p{listenFD_, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0 || !(p.revents & POLLIN)) return;
        int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        timeval readLimit{15, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (!payload_.empty())
                SSL_write(ssl, payload_.data(), static_cast<int>(payload_.size()));
            if (!rawAfterPayload_.empty())
                (void)::send(fd, rawAfterPayload_.data(), rawAfterPayload_.size(), MSG_NOSIGNAL);
            if (flood_) {
                const std::string chunk(16384, 'f');
                while (!stop_ && written_ < floodLimit_) {
                    int n = SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
                    if (n <= 0) {
                        blocked_ = true;
                        break;
                    }
                    written_ += static_cast<uint64_t>(n);
                }
                done_ = true;
                // Holds the connection until the test ends.
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else {
                ::shutdown(fd, SHUT_WR);
                done_ = true;
                char sink[4096];
                while (::recv(fd, sink, sizeof sink, 0) > 0) {
                }
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }

    std::string payload_;
    std::string rawAfterPayload_;
    bool flood_;
    uint64_t floodLimit_;
    int listenFD_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false}, done_{false}, blocked_{false};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> sawECH_{false};
    mutable std::mutex mutex_;
    std::string serverName_;
    std::thread thread_;
};

// An ECHConfigList (draft-ietf-tls-esni, version 0xfe0d) with one X25519
// configuration for `publicName`, in base64. Nobody holds its private key:
// a server can only refuse it.
std::string echConfigList(const std::string& publicName) {
    std::vector<uint8_t> contents{7, 0x00, 0x20, 0x00, 32};
    for (int i = 0; i < 32; ++i) contents.push_back(static_cast<uint8_t>(9 + 7 * i));
    for (uint8_t b : {0x00, 0x04, 0x00, 0x01, 0x00, 0x01}) contents.push_back(b);
    contents.push_back(0);  // maximum name length
    contents.push_back(static_cast<uint8_t>(publicName.size()));
    contents.insert(contents.end(), publicName.begin(), publicName.end());
    contents.insert(contents.end(), {0x00, 0x00});
    std::vector<uint8_t> config{0xfe, 0x0d, static_cast<uint8_t>(contents.size() >> 8),
                                static_cast<uint8_t>(contents.size())};
    config.insert(config.end(), contents.begin(), contents.end());
    std::vector<uint8_t> list{static_cast<uint8_t>(config.size() >> 8),
                              static_cast<uint8_t>(config.size())};
    list.insert(list.end(), config.begin(), config.end());
    return QVUtils::base64EncodeData(list);
}

// --- names and wrapping

TEST(QVuTLSSocketTest, FingerprintNamesAreClassifiedAfterTrimmingAndLowerCasing) {
    struct Case {
        const char* name;
        QVuTLSFingerprintChoice choice;
        QVuTLSFingerprintPreset preset;
    };
    const Case cases[] = {
        {"", 0, 0},        {" \t\n", 0, 0},    {" Chrome\n", 2, 0},   {"HelloChrome_120_PQ", 2, 0},
        {"FIREFOX", 2, 1}, {"safari16", 2, 2}, {"helloios_14", 2, 3}, {"none", 1, 0},
        {"UnSafe", 1, 0},  {"opera", 3, 0},    {"chrome 120", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVuTLSFingerprintPreset preset = 99;
        EXPECT_EQ(QVuTLSSocket::choiceForFingerprintName(c.name, &preset), c.choice);
        EXPECT_EQ(preset, c.preset);
        bool recognized = !(c.choice == 2);
        EXPECT_EQ(QVuTLSSocket::fingerprintForName(c.name, &recognized), c.preset);
        EXPECT_EQ(recognized, c.choice == 2);
        EXPECT_EQ(QVuTLSSocket::isSupportedFingerprintName(c.name), c.choice == 2);
    }
}

TEST(QVuTLSSocketTest, NoFingerprintLeavesTLSToTheSocketLayer) {
    for (const char* name : {"", "none", "UNSAFE", " none "}) {
        qv::test::LogCapture logs;
        EXPECT_FALSE(
            QVuTLSSocket::socketWrapping(raw(), "example.com", false, name, {}, true, "", ""))
            << name;
        EXPECT_TRUE(
            logs.contains("uTLS: ECH requested for example.com but no client fingerprint "
                          "is set; ECH needs this stack, so the server name goes out in "
                          "the clear"));
    }
    EXPECT_FALSE(QVuTLSSocket::socketWrapping(nullptr, "example.com", false, "chrome", {}));
    EXPECT_TRUE(QVuTLSSocket::socketWrapping(raw(), "example.com", false, "chrome", {}));
}

TEST(QVuTLSSocketTest, UnknownFingerprintRefusesTheConnectionWithItsError) {
    sockettest::TCPServer listener(sockettest::TCPServer::echo);
    const std::string longName = "opera" + std::string(100, 'x');
    struct Case {
        std::string name, shown;
    };
    for (const Case& c :
         {Case{"opera", "opera"}, Case{longName, QVLogManager::boundedString(longName, 64)}}) {
        qv::test::LogCapture logs;
        QVuTLSFingerprintChoice choice = 0;
        auto layer =
            QVuTLSSocket::_socketWrapping(raw(), "example.com", false, c.name, {}, &choice);
        EXPECT_EQ(choice, 3u);
        ASSERT_TRUE(layer);
        EXPECT_TRUE(logs.contains("uTLS: unsupported client fingerprint '" + c.shown +
                                  "' for example.com; the connection is refused"));
        auto owner = std::make_shared<Owner>();
        layer->setDelegate(owner);
        layer->connectTo("127.0.0.1", listener.port(), false, "example.com", false, false);
        ASSERT_TRUE(owner->waitClosed());
        EXPECT_FALSE(owner->connected);
        auto error = owner->failure();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "QVuTLS");
        EXPECT_EQ(error->code, 105);
        EXPECT_EQ(error->message, "unsupported client fingerprint '" + c.shown + "'");
        // A later close of the owner's does not report a second end.
        layer->forceDisconnect();
        EXPECT_EQ(listener.accepted(), 0);
        EXPECT_EQ(owner->log(), std::vector<std::string>{"disconnect"});
    }
    qv::test::LogCapture logs;
    EXPECT_EQ(QVuTLSSocket::refuseConnectionForFingerprintName("", "").message,
              "unsupported client fingerprint ''");
    EXPECT_TRUE(logs.contains("uTLS: unsupported client fingerprint '' for unknown host"));
}

// --- the read buffer

TEST(QVuTLSReadBufferTest, EachModeTakesWhatItAsksFor) {
    using B = QVuTLSReadBuffer;
    struct Case {
        const char* name;
        B::Mode mode;
        uint64_t length;
        std::string delimiter, buffered;
        std::optional<std::string> taken;  // none: nothing yet
        std::string left;
    };
    const Case cases[] = {
        {"any", B::ModeAny, 0, "", "abcdef", "abcdef", ""},
        {"any on nothing", B::ModeAny, 0, "", "", std::nullopt, ""},
        {"exact, enough", B::ModeExactLength, 4, "", "abcdef", "abcd", "ef"},
        {"exact, too few", B::ModeExactLength, 7, "", "abcdef", std::nullopt, "abcdef"},
        {"delimiter, first", B::ModeDelimiter, 0, "\r\n", "a\r\nb\r\nc", "a\r\n", "b\r\nc"},
        {"delimiter, absent", B::ModeDelimiter, 0, "\r\n", "abc\r", std::nullopt, "abc\r"},
        {"at most, fewer", B::ModeMaxLength, 10, "", "abc", "abc", ""},
        {"at most, more", B::ModeMaxLength, 2, "", "abc", "ab", "c"},
        {"none", B::ModeNone, 0, "", "abc", std::nullopt, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        B buffer;
        buffer.appendData(span(c.buffered));
        buffer.requestMode(c.mode, c.length, span(c.delimiter));
        auto chunk = buffer.takeSatisfiedChunk();
        ASSERT_EQ(chunk.has_value(), c.taken.has_value());
        if (chunk) {
            EXPECT_EQ(std::string(chunk->begin(), chunk->end()), *c.taken);
            EXPECT_FALSE(buffer.hasPendingRequest());
        } else {
            EXPECT_EQ(buffer.hasPendingRequest(), c.mode != B::ModeNone);
        }
        EXPECT_EQ(buffer.bufferedLength(), c.left.size());
        auto rest = buffer.takeAll();
        EXPECT_EQ(std::string(rest.begin(), rest.end()), c.left);
    }
}

TEST(QVuTLSReadBufferTest, OnlyFramedReadsOverflowTheLimit) {
    using B = QVuTLSReadBuffer;
    const std::string big(262145, 'a');
    struct Case {
        const char* name;
        B::Mode mode;
        uint64_t length;
        size_t buffered;
        uint64_t limit;
        bool overflowed;
    };
    const Case cases[] = {
        {"exact above the limit, nothing buffered", B::ModeExactLength, 300000, 0, 262144, true},
        {"exact at the limit", B::ModeExactLength, 262144, 0, 262144, false},
        {"exact, limit off", B::ModeExactLength, 300000, 0, 0, false},
        {"delimiter, at the limit", B::ModeDelimiter, 0, 262144, 262144, false},
        {"delimiter, beyond", B::ModeDelimiter, 0, 262145, 262144, true},
        {"delimiter, limit off", B::ModeDelimiter, 0, 262145, 0, false},
        {"any, beyond", B::ModeAny, 0, 262145, 262144, false},
        {"at most, beyond", B::ModeMaxLength, 300000, 262145, 262144, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        B buffer;
        EXPECT_EQ(buffer.maximumBufferedLength(), 262144u);
        buffer.setMaximumBufferedLength(c.limit);
        buffer.appendData(span(big.substr(0, c.buffered)));
        buffer.requestMode(c.mode, c.length, span(std::string("ZZ")));
        EXPECT_EQ(buffer.isOverflowed(), c.overflowed);
    }
    B buffer;
    buffer.appendData(span(std::string("abc")));
    buffer.requestMode(B::ModeAny, 0, {});
    buffer.reset();
    EXPECT_FALSE(buffer.hasPendingRequest());
    EXPECT_EQ(buffer.bufferedLength(), 0u);
}

// --- against real peers

class QVuTLSSocketPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sockettest::opensslAvailable()) GTEST_SKIP() << "openssl not installed";
        trust_ = std::make_unique<TrustedPKI>();
        ASSERT_TRUE(trust_->pki.ok);
    }
    const sockettest::TestPKI& pki() const { return trust_->pki; }
    std::unique_ptr<TrustedPKI> trust_;
};

// One HTTP/1.1 GET through the layer: the headers by delimiter, the body by
// exact length.
std::string httpGet(const std::shared_ptr<QVuTLSSocket>& layer, const std::shared_ptr<Owner>& owner,
                    const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    layer->write(span(request));
    layer->readDataToData(span(std::string("\r\n\r\n")));
    if (!owner->waitReceived(1) || owner->chunkCount() != 1) {
        std::string why = "no header:";
        for (const auto& e : owner->log()) why += " [" + e + "]";
        return why + " " + owner->failure().value_or(QVError{}).message;
    }
    const std::string head = owner->text();
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return "no length: " + head;
    const size_t length = std::stoul(head.substr(at + 16));
    layer->readDataToLength(static_cast<int64_t>(length));
    if (!owner->waitReceived(head.size() + length)) return "short body";
    return owner->text().substr(head.size());
}

TEST_F(QVuTLSSocketPeerTest, GetsAPageFromNginxOverTLS13) {
    if (!Nginx13::available()) GTEST_SKIP() << "nginx not installed";
    Nginx13 nginx(pki());
    ASSERT_TRUE(nginx.ready());
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\n";
    nginx.put("page.txt", body);
    for (const char* fingerprint : {"chrome", "firefox", "safari", "ios"}) {
        SCOPED_TRACE(fingerprint);
        auto owner = std::make_shared<Owner>();
        auto layer = dial(owner, nginx.port(), "localhost", fingerprint);
        ASSERT_TRUE(owner->waitOutcome());
        ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
        EXPECT_TRUE(layer->isConnected());
        EXPECT_FALSE(layer->peerCertificateChainDER().empty());
        EXPECT_TRUE(layer->certificateVerifyVerified());
        EXPECT_FALSE(layer->echAccepted());
        const std::string got = httpGet(layer, owner, "/page.txt");
        EXPECT_TRUE(got == body) << got.substr(0, 300);
        layer->disconnect();
        EXPECT_TRUE(owner->waitClosed());
    }
}

TEST_F(QVuTLSSocketPeerTest, GetsTheStatusPageOfOpenSSLServer) {
    OpenSSL13 server(pki(), "-www");
    ASSERT_TRUE(server.ready());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    layer->write(span(std::string("GET / HTTP/1.0\r\n\r\n")));
    // Whatever comes, read by read, until the server closes.
    for (size_t chunks = 0; !owner->closed;) {
        layer->readData();
        ASSERT_TRUE(
            waitUntil([&] { return owner->chunkCount() > chunks || owner->closed; }, Owner::kLimit))
            << owner->text().substr(0, 200);
        chunks = owner->chunkCount();
    }
    const std::string page = owner->text();
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page;
    EXPECT_NE(page.find("TLSv1.3"), std::string::npos) << page;
}

TEST_F(QVuTLSSocketPeerTest, WritesBeforeTheHandshakeLeaveInOrderAfterIt) {
    OpenSSL13 server(pki(), "-rev");
    ASSERT_TRUE(server.ready());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(layer);
    // Before the handshake could have completed (it needs the server).
    layer->write(span(std::string("abc\n")), 1);
    layer->write(span(std::string("")), 7);
    layer->write(span(std::string("def\n")));
    layer->write(span(std::string("ghi\n")), 3);
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    // A length of 0 reads whatever is there.
    std::string back;
    while (back.size() < 12 && !owner->closed) {
        const size_t before = owner->text().size();
        layer->readDataToLength(0);
        ASSERT_TRUE(owner->waitReceived(before + 1));
        back = owner->text();
    }
    EXPECT_EQ(back, "cba\nfed\nihg\n");
    ASSERT_TRUE(waitUntil([&] { return owner->log().size() >= 6; }));
    auto events = owner->log();
    // The completions: in write order, tags for tagged writes only, none for
    // the empty write or the handshake's own records, all after the connect.
    std::vector<std::string> writes;
    for (const auto& e : events)
        if (e.rfind("write", 0) == 0 || e.rfind("tag", 0) == 0 || e == "connect")
            writes.push_back(e);
    EXPECT_EQ(writes, (std::vector<std::string>{"connect", "write abc\n", "tag 1", "write def\n",
                                                "write ghi\n", "tag 3"}));
    layer->disconnect();
    EXPECT_TRUE(owner->waitClosed());
}

TEST_F(QVuTLSSocketPeerTest, AReadAskedBeforeTheHandshakeIsAnsweredAfterIt) {
    OpenSSL13 server(pki(), "-rev");
    ASSERT_TRUE(server.ready());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(layer);
    layer->readDataToLength(4);
    layer->write(span(std::string("abc\n")));
    ASSERT_TRUE(owner->waitReceived(4));
    EXPECT_EQ(owner->text(), "cba\n");
    const auto events = owner->log();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "connect");
    layer->disconnect();
    EXPECT_TRUE(owner->waitClosed());
}

TEST_F(QVuTLSSocketPeerTest, AHelloRetryRequestIsAnsweredInARecordOfVersion0303) {
    // The server takes P-256 only: the first ClientHello's X25519 share is
    // answered with a HelloRetryRequest.
    OpenSSL13 server(pki(), "-rev", {"-groups", "P-256", "-trace"});
    ASSERT_TRUE(server.ready());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    layer->write(span(std::string("olleh\n")));
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    layer->readDataToLength(6);
    ASSERT_TRUE(owner->waitReceived(6));
    EXPECT_EQ(owner->text(), "hello\n");
    layer->disconnect();
    EXPECT_TRUE(owner->waitClosed());
    // The record versions of the two ClientHellos, as the server saw them.
    const std::string trace = server.log();
    std::vector<std::string> helloVersions;
    for (size_t at = trace.find("Received Record"); at != std::string::npos;
         at = trace.find("Received Record", at + 1)) {
        const size_t next = trace.find("Received Record", at + 1);
        const std::string record = trace.substr(at, next == std::string::npos ? next : next - at);
        const size_t version = record.find("Version = ");
        if (record.find("ClientHello") == std::string::npos || version == std::string::npos)
            continue;
        helloVersions.push_back(
            record.substr(version + 10, record.find('\n', version) - version - 10));
    }
    EXPECT_EQ(helloVersions, (std::vector<std::string>{"TLS 1.0 (0x301)", "TLS 1.2 (0x303)"}))
        << trace.substr(0, 2000);
}

TEST_F(QVuTLSSocketPeerTest, WithoutRandomBytesTheSocketClosesBeforeAnyClientHello) {
    sockettest::TCPServer listener([](int fd) {
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    });
    qv::test::LogCapture logs;
    auto previous = qv_utls_set_random_source_for_testing([](uint8_t*, size_t) { return false; });
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, listener.port());
    const bool closed = owner->waitClosed();
    qv_utls_set_random_source_for_testing(previous);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(owner->connected);
    // No error of its own: the end comes from the socket below.
    EXPECT_FALSE(owner->failure() && owner->failure()->domain == "QVuTLS");
    EXPECT_TRUE(logs.contains("uTLS: clientRandom RNG failed for localhost"));
}

TEST_F(QVuTLSSocketPeerTest, AnExactReadBeyondTheLimitFailsAtOnce) {
    OpenSSL13 server(pki(), "-rev");
    ASSERT_TRUE(server.ready());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    qv::test::LogCapture logs;
    layer->readDataToLength(300000);
    ASSERT_TRUE(owner->waitClosed());
    auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 104);
    EXPECT_EQ(error->message, "a framed read exceeded its buffer limit");
    EXPECT_EQ(owner->chunkCount(), 0u);
    EXPECT_TRUE(logs.contains("uTLS: a framed read exceeded its buffer limit for localhost"));
}

TEST_F(QVuTLSSocketPeerTest, ADelimiterMissingBeyondTheLimitFailsWhileOtherReadsCarryOn) {
    if (!Nginx13::available()) GTEST_SKIP() << "nginx not installed";
    Nginx13 nginx(pki());
    ASSERT_TRUE(nginx.ready());
    const std::string body(400000, 'a');
    nginx.put("big.bin", body);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    {
        // At most a length: never more than asked for, never an overflow.
        auto owner = std::make_shared<Owner>();
        auto layer = dial(owner, nginx.port());
        ASSERT_TRUE(owner->waitOutcome());
        ASSERT_TRUE(owner->connected);
        layer->write(span(request));
        size_t chunks = 0;
        while (!owner->closed && !owner->text().ends_with(body)) {
            layer->readDataToMaxLength(1000);
            ASSERT_TRUE(waitUntil([&] { return owner->chunkCount() > chunks || owner->closed; },
                                  Owner::kLimit));
            chunks = owner->chunkCount();
        }
        for (const auto& chunk : owner->chunks) EXPECT_LE(chunk.size(), 1000u);
        const std::string all = owner->text();
        ASSERT_GT(all.size(), body.size());
        EXPECT_EQ(all.substr(all.size() - body.size()), body);
        EXPECT_FALSE(owner->failure());
    }
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, nginx.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    layer->write(span(request));
    layer->readDataToData(span(std::string("ZZZZ")));
    ASSERT_TRUE(owner->waitClosed());
    auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 104);
    EXPECT_EQ(owner->chunkCount(), 0u);
}

TEST_F(QVuTLSSocketPeerTest, DataBeforeTheServersCloseIsDeliveredFirst) {
    {
        OwnTLSServer server(pki(), "hello world");
        ASSERT_TRUE(server.ok());
        auto owner = std::make_shared<Owner>();
        auto layer = dial(owner, server.port());
        ASSERT_TRUE(owner->waitOutcome());
        ASSERT_TRUE(owner->connected);
        layer->readDataToMaxLength(5);
        ASSERT_TRUE(owner->waitClosed());
        // The rest came with the end, with no read asked for it.
        EXPECT_EQ(owner->log(),
                  (std::vector<std::string>{"connect", "read 5", "read 6", "disconnect"}));
        EXPECT_EQ(owner->text(), "hello world");
    }
    // A length read the data cannot satisfy gets nothing.
    OwnTLSServer server(pki(), "hello world");
    ASSERT_TRUE(server.ok());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    layer->readDataToLength(100);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_EQ(owner->log(), (std::vector<std::string>{"connect", "disconnect"}));
}

TEST_F(QVuTLSSocketPeerTest, ARecordThatDoesNotDecryptEndsWith103AfterTheGoodData) {
    OwnTLSServer server(pki(), "good");
    // An application-data record the server's keys did not seal.
    server.setRawAfterPayload(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
    ASSERT_TRUE(server.ok());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    qv::test::LogCapture logs;
    for (size_t chunks = 0; !owner->closed;) {
        layer->readData();
        ASSERT_TRUE(waitUntil([&] { return owner->chunkCount() > chunks || owner->closed; },
                              Owner::kLimit));
        chunks = owner->chunkCount();
    }
    EXPECT_EQ(owner->text(), "good");
    auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 103);
    EXPECT_EQ(error->message, "application record could not be decrypted, disconnecting");
    EXPECT_TRUE(logs.contains(
        "uTLS: application record could not be decrypted, disconnecting for localhost"));
}

TEST_F(QVuTLSSocketPeerTest, AReaderThatStopsStopsTheTransportReads) {
    constexpr uint64_t kFloodLimit = 256ull << 20;
    OwnTLSServer server(pki(), "", true, kFloodLimit);
    ASSERT_TRUE(server.ok());
    auto owner = std::make_shared<Owner>();
    auto layer = dial(owner, server.port());
    ASSERT_TRUE(owner->waitOutcome());
    ASSERT_TRUE(owner->connected);
    layer->readDataToMaxLength(1000);
    ASSERT_TRUE(owner->waitReceived(1));
    // The owner reads no more: the server's writes stall once the socket
    // buffers between the two are full.
    ASSERT_TRUE(waitUntil([&] { return server.done(); }, std::chrono::milliseconds(60000)));
    EXPECT_TRUE(server.blocked());
    EXPECT_LT(server.written(), 64ull << 20);
    EXPECT_EQ(owner->chunkCount(), 1u);
    EXPECT_FALSE(owner->closed);
    layer->forceDisconnect();
    EXPECT_TRUE(owner->waitClosed());
}

TEST_F(QVuTLSSocketPeerTest, TheWatchdogEndsAHandshakeNobodyAnswers) {
    // Accepts and reads, never answers.
    sockettest::TCPServer silent([](int fd) {
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    });
    auto layer = QVuTLSSocket::socketWrapping(raw(), "localhost", false, "chrome", {});
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->handshakeTimeout(), 20.0);
    layer->setHandshakeTimeout(0.3);
    auto owner = std::make_shared<Owner>();
    layer->setDelegate(owner);
    layer->connectTo("127.0.0.1", silent.port(), false, "localhost", false, false);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_FALSE(owner->connected);
    auto error = owner->failure();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "QVuTLS");
    EXPECT_EQ(error->code, 100);
    EXPECT_EQ(error->message, "TLS handshake did not complete within 0.3s");
}

TEST_F(QVuTLSSocketPeerTest, ARefusedCertificateEndsWith102) {
    OpenSSL13 server(pki(), "-rev");
    ASSERT_TRUE(server.ready());
    struct Case {
        const char* peer;
        bool skipVerify;
        bool accepted;
    };
    for (const Case& c : {Case{"wrong.example", false, false}, Case{"wrong.example", true, true},
                          Case{"localhost", false, true}}) {
        SCOPED_TRACE(std::string(c.peer) + (c.skipVerify ? " skip" : ""));
        auto owner = std::make_shared<Owner>();
        auto layer = dial(owner, server.port(), c.peer, "chrome", c.skipVerify);
        ASSERT_TRUE(owner->waitOutcome());
        EXPECT_EQ(owner->connected.load(), c.accepted);
        if (c.accepted) {
            layer->forceDisconnect();
            continue;
        }
        ASSERT_TRUE(owner->waitClosed());
        auto error = owner->failure();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "QVuTLS");
        EXPECT_EQ(error->code, 102);
        EXPECT_EQ(error->message.rfind("certificate verification failed (", 0), 0u)
            << error->message;
    }
}

TEST_F(QVuTLSSocketPeerTest, WithAnECHConfigurationTheServerNameIsSealed) {
    struct Case {
        const char* name;
        std::string manual;      // the policy's own configuration
        std::string looked;      // what the lookup answers
        std::string publicName;  // the override
        std::string outerName;   // what the server sees
    };
    const Case cases[] = {
        {"manual", echConfigList("public.example"), "", "", "public.example"},
        {"manual, override", echConfigList("public.example"), "", "front.example", "front.example"},
        {"looked up", "", echConfigList("dns.example"), "", "dns.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnTLSServer server(pki(), "sealed");
        ASSERT_TRUE(server.ok());
        QVuTLSSocket::setECHConfigLookup(
            [looked = c.looked](const std::string&, std::function<void(std::string)> complete) {
                complete(looked);
            });
        auto layer = QVuTLSSocket::socketWrapping(raw(), "localhost", false, "chrome", {}, true,
                                                  c.manual, c.publicName);
        ASSERT_TRUE(layer);
        auto owner = std::make_shared<Owner>();
        layer->setDelegate(owner);
        layer->connectTo("127.0.0.1", server.port(), false, "localhost", false, false);
        ASSERT_TRUE(owner->waitOutcome());
        QVuTLSSocket::setECHConfigLookup(nullptr);
        EXPECT_TRUE(server.sawECH());
        EXPECT_EQ(server.serverName(), c.outerName);
        // The server cannot open the inner hello: the outer handshake goes
        // on, and the certificate is still checked for the real name.
        ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
        EXPECT_FALSE(layer->echAccepted());
        layer->readDataToLength(6);
        ASSERT_TRUE(owner->waitReceived(6));
        EXPECT_EQ(owner->text(), "sealed");
        layer->forceDisconnect();
        EXPECT_TRUE(owner->waitClosed());
    }
}

// nginx knows no ECH: it answers the outer hello for the public name, the
// engine sees no acceptance, and no retry configurations come back.
TEST_F(QVuTLSSocketPeerTest, AServerWithoutECHCompletesTheOuterHandshakeAndRejectsIt) {
    if (!Nginx13::available()) GTEST_SKIP() << "nginx not installed";
    Nginx13 nginx(pki());
    ASSERT_TRUE(nginx.ready());
    nginx.put("page.txt", "outer");
    auto& log = QVLogManager::sharedInstance();
    const int64_t sections = log.currentNSLogSection();
    log.setNSLogSection(sections | QVTLS13HandshakeEngine::logSection());
    qv::test::LogCapture capture;
    auto layer = QVuTLSSocket::socketWrapping(raw(), "localhost", false, "chrome", {}, true,
                                              echConfigList("public.example"), "");
    ASSERT_TRUE(layer);
    auto owner = std::make_shared<Owner>();
    layer->setDelegate(owner);
    layer->connectTo("127.0.0.1", nginx.port(), false, "localhost", false, false);
    ASSERT_TRUE(owner->waitOutcome());
    log.setNSLogSection(sections);
    ASSERT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    EXPECT_FALSE(layer->echAccepted());
    EXPECT_TRUE(
        capture.contains("uTLS: ECH rejected by localhost (accept_confirmation mismatch); "
                         "downgrading to outer TLS"));
    EXPECT_FALSE(capture.contains("offered ECH retry_configs"));
    EXPECT_EQ(httpGet(layer, owner, "/page.txt"), "outer");
    layer->forceDisconnect();
    EXPECT_TRUE(owner->waitClosed());
}

TEST_F(QVuTLSSocketPeerTest, ECHWithoutAConfigurationAsksTheLookupAndGoesOnInTheClear) {
    OpenSSL13 server(pki(), "-rev");
    ASSERT_TRUE(server.ready());
    std::mutex mutex;
    std::vector<std::string> asked;
    QVuTLSSocket::setECHConfigLookup(
        [&](const std::string& domain, std::function<void(std::string)> complete) {
            {
                std::lock_guard lock(mutex);
                asked.push_back(domain);
            }
            // Answers from another thread, as the resolver does.
            std::thread([complete = std::move(complete)] { complete(""); }).detach();
        });
    qv::test::LogCapture logs;
    // A manual configuration that does not parse falls back to the lookup.
    auto layer = QVuTLSSocket::socketWrapping(raw(), "localhost", false, "chrome", {}, true,
                                              "not base64 at all!", "");
    ASSERT_TRUE(layer);
    auto owner = std::make_shared<Owner>();
    layer->setDelegate(owner);
    layer->connectTo("127.0.0.1", server.port(), false, "localhost", false, false);
    ASSERT_TRUE(owner->waitOutcome());
    EXPECT_TRUE(owner->connected) << owner->failure().value_or(QVError{}).message;
    QVuTLSSocket::setECHConfigLookup(nullptr);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
    }
    EXPECT_TRUE(
        logs.contains("uTLS: manual ech-config parse failed for localhost; falling back "
                      "to DNS ("));
    EXPECT_TRUE(
        logs.contains("uTLS: ECH requested for localhost but no usable ECHConfig was "
                      "found (no ech-config and no DNS HTTPS record); the server name "
                      "goes out in the clear"));
    EXPECT_FALSE(layer->echAccepted());
    layer->forceDisconnect();
    EXPECT_TRUE(owner->waitClosed());
}

}  // namespace
