// The cipher layer and AEAD framing against shadowsocks-libev's ss-server on
// loopback: a plain TCP connection from the test speaks the Shadowsocks
// framing (target address header, then payload) through ss-server to a local
// echo server, 64 KiB each way checked by checksum, for every method
// ss-server offers; then datagrams through its UDP relay to a local UDP echo.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "simple_obfs.h"
#include "ss_aead.h"
#include "ss_cipher.h"
#include "ss_peer_test_support.h"
#include "ss_test_bytes.h"

namespace {

using sspeer::Bytes;
using sstest::pattern;

// One Shadowsocks connection's cipher state, as an adapter would hold it.
class WireCipher {
public:
    virtual ~WireCipher() = default;
    // Seals one piece of at most 16383 bytes.
    virtual bool seal(const uint8_t* data, size_t n, Bytes* wire) = 0;
    // Opens what arrived; false on a failure.
    virtual bool open(const Bytes& wire, Bytes* plain) = 0;
    virtual bool sealPacket(const Bytes& plain, Bytes* wire) = 0;
    virtual bool openPacket(const Bytes& wire, Bytes* plain) = 0;
};

class AeadWire : public WireCipher {
public:
    AeadWire(const char* method, const char* password)
        : cipher_(aead_cipher_for_name(password, method)) {
        aead_ctx_init(cipher_.get(), &e_, 1);
        aead_ctx_init(cipher_.get(), &d_, 0);
    }
    bool seal(const uint8_t* data, size_t n, Bytes* wire) override {
        size_t at = wire->size(), len = 0;
        wire->resize(at + aead_chunk_sealed_size(&e_, n));
        if (aead_chunk_seal(&e_, data, n, wire->data() + at, &len) != 0) return false;
        wire->resize(at + len);
        return true;
    }
    bool open(const Bytes& wire, Bytes* plain) override {
        out_.len = 0;
        int rc = aead_decrypt_stream_into(&d_, wire.data(), wire.size(), &out_, 0);
        if (rc == -2) return false;
        plain->insert(plain->end(), out_.data, out_.data + out_.len);
        return true;
    }
    bool sealPacket(const Bytes& plain, Bytes* wire) override {
        buffer b;
        buffer_reserve(&b, plain.size(), 64);
        std::memcpy(b.data, plain.data(), plain.size());
        b.len = plain.size();
        if (aead_encrypt_all(&b, cipher_.get(), 65536) != 0) return false;
        wire->assign(b.data, b.data + b.len);
        return true;
    }
    bool openPacket(const Bytes& wire, Bytes* plain) override {
        buffer b;
        buffer_reserve(&b, wire.size(), 64);
        std::memcpy(b.data, wire.data(), wire.size());
        b.len = wire.size();
        if (aead_decrypt_all(&b, cipher_.get(), 65536) != 0) return false;
        plain->assign(b.data, b.data + b.len);
        return true;
    }

private:
    std::unique_ptr<aead_cipher> cipher_;
    aead_ctx e_, d_;
    buffer out_;
};

class StreamWire : public WireCipher {
public:
    StreamWire(const char* method, const char* password) {
        enc_env_init(&env_, password, method);
        enc_ctx_setup(&env_, &e_, 1, nullptr);
        enc_ctx_setup(&env_, &d_, 0, nullptr);
    }
    ~StreamWire() override {
        enc_ctx_release(&env_, &e_);
        enc_ctx_release(&env_, &d_);
        enc_env_release(&env_);
    }
    bool seal(const uint8_t* data, size_t n, Bytes* wire) override {
        load(data, n);
        if (stream_encrypt(&env_, &b_, &e_, 16383) != 0) return false;
        wire->insert(wire->end(), b_.data, b_.data + b_.len);
        return true;
    }
    bool open(const Bytes& wire, Bytes* plain) override {
        load(wire.data(), wire.size());
        if (stream_decrypt(&env_, &b_, &d_, 16383) != 0) return false;
        plain->insert(plain->end(), b_.data, b_.data + b_.len);
        return true;
    }
    bool sealPacket(const Bytes& plain, Bytes* wire) override {
        load(plain.data(), plain.size());
        if (stream_encrypt_packet(&env_, &b_, 65536) != 0) return false;
        wire->assign(b_.data, b_.data + b_.len);
        return true;
    }
    bool openPacket(const Bytes& wire, Bytes* plain) override {
        load(wire.data(), wire.size());
        if (stream_decrypt_packet(&env_, &b_, 65536) != 0) return false;
        plain->assign(b_.data, b_.data + b_.len);
        return true;
    }

private:
    void load(const uint8_t* data, size_t n) {
        buffer_reserve(&b_, n, 16383);
        if (n) std::memcpy(b_.data, data, n);
        b_.len = n;
    }
    enc_env env_;
    enc_ctx e_, d_;
    buffer b_;
};

std::unique_ptr<WireCipher> makeWire(const std::string& method, const char* password) {
    if (ss_aead_method_index(method.c_str()) >= 0)
        return std::make_unique<AeadWire>(method.c_str(), password);
    return std::make_unique<StreamWire>(method.c_str(), password);
}

// Layers the test puts around the cipher on the wire (simple-obfs).
struct WireFilter {
    std::function<Bytes(const Bytes&)> wrap;           // outgoing bytes
    std::function<bool(const Bytes&, Bytes*)> unwrap;  // incoming; false on failure
};

// One connection through the server to the echo: the target header travels
// in front of the first payload; the rest goes in pieces of at most 16383
// bytes. Returns what came back.
Bytes echoThrough(uint16_t serverPort, uint16_t echoPort, WireCipher* cipher, const Bytes& payload,
                  const WireFilter* filter = nullptr) {
    sspeer::Connection conn(serverPort);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    std::atomic<bool> failed{false};
    Bytes received;
    std::thread reader([&] {
        for (int idle = 0; received.size() < payload.size() && idle < 3;) {
            Bytes wire = conn.receive(65536, 5000);
            if (wire.empty()) {
                ++idle;
                continue;
            }
            Bytes inner = wire;
            if (filter && !filter->unwrap(wire, &inner)) {
                failed = true;
                return;
            }
            if (!cipher->open(inner, &received)) {
                failed = true;
                return;
            }
        }
    });
    Bytes first = sspeer::loopbackTarget(echoPort);
    size_t firstPayload = std::min<size_t>(payload.size(), 16383 - first.size());
    first.insert(first.end(), payload.begin(), payload.begin() + static_cast<long>(firstPayload));
    std::vector<Bytes> writes;
    Bytes w;
    EXPECT_TRUE(cipher->seal(first.data(), first.size(), &w));
    writes.push_back(w);
    for (size_t off = firstPayload; off < payload.size();) {
        size_t n = std::min<size_t>(16383, payload.size() - off);
        Bytes piece;
        EXPECT_TRUE(cipher->seal(payload.data() + off, n, &piece));
        writes.push_back(piece);
        off += n;
    }
    for (auto& piece : writes) {
        Bytes out = filter ? filter->wrap(piece) : piece;
        if (!conn.send(out)) break;
    }
    reader.join();
    EXPECT_FALSE(failed.load()) << "opening the reply failed";
    return received;
}

struct ServerSet {
    sockettest::TempDir dir;
    std::unique_ptr<sspeer::PeerProcess> server;
    uint16_t port = 0;

    bool start(const std::string& method, const std::string& password) {
        port = sockettest::freePort();
        server = std::make_unique<sspeer::PeerProcess>(
            std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                     "-k", password, "-m", method, "-u", "-d", "127.0.0.1", "-t",
                                     "30"},
            dir.file("ss-server.log"));
        // ss-server binds its UDP relay after the TCP listener: a datagram
        // sent between the two is refused at once, so wait for both.
        return sspeer::waitForPort(port) &&
               sockettest::waitUntil([this] {
                   return server->log().find("udp server listening") != std::string::npos;
               });
    }
};

class SSServerInterop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!sspeer::programAvailable("ss-server")) GTEST_SKIP() << "ss-server not installed";
    }
};

}  // namespace

TEST_P(SSServerInterop, TCP64KiBBothWays) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    ServerSet ss;
    ASSERT_TRUE(ss.start(GetParam(), "interop-pass")) << ss.server->log();
    for (uint32_t round = 0; round < 3; ++round) {
        auto cipher = makeWire(GetParam(), "interop-pass");
        Bytes payload = pattern(64 * 1024, round + 1);
        Bytes back = echoThrough(ss.port, echo.port(), cipher.get(), payload);
        ASSERT_EQ(back.size(), payload.size()) << ss.server->log();
        EXPECT_EQ(sspeer::checksum(back), sspeer::checksum(payload));
    }
}

// Only AEAD methods can tell a wrong key; with a stream method the server
// would read a random target address, which must never leave loopback.
class SSServerAeadInterop : public SSServerInterop {};

TEST_P(SSServerAeadInterop, WrongPasswordGetsNothingBack) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    ServerSet ss;
    ASSERT_TRUE(ss.start(GetParam(), "interop-pass"));
    auto cipher = makeWire(GetParam(), "not-the-password");
    sspeer::Connection conn(ss.port);
    ASSERT_TRUE(conn.ok());
    Bytes first = sspeer::loopbackTarget(echo.port());
    Bytes hello = pattern(200, 3);
    first.insert(first.end(), hello.begin(), hello.end());
    Bytes wire;
    ASSERT_TRUE(cipher->seal(first.data(), first.size(), &wire));
    conn.send(wire);
    Bytes reply = conn.receive(65536, 1000);
    Bytes plain;
    // Either nothing comes back or what comes back does not open to the echo.
    EXPECT_TRUE(reply.empty() || !cipher->open(reply, &plain) || plain != hello);
    EXPECT_EQ(echo.accepted(), 0);
}

TEST_P(SSServerInterop, UDPDatagramsThroughTheRelay) {
    sockettest::UDPEcho echo;
    ServerSet ss;
    ASSERT_TRUE(ss.start(GetParam(), "interop-pass")) << ss.server->log();
    auto cipher = makeWire(GetParam(), "interop-pass");
    sspeer::Datagram sock(ss.port);
    Bytes target = sspeer::loopbackTarget(echo.port());
    // rc4 has no IV: every datagram looks like a replay of the first to
    // ss-server's replay filter, so only the first one can pass.
    const int count = std::string(GetParam()) == "rc4" ? 1 : 50;
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        Bytes payload = pattern(1 + (i * 137) % 1400, 100 + i);
        Bytes plain = target;
        plain.insert(plain.end(), payload.begin(), payload.end());
        Bytes wire;
        ASSERT_TRUE(cipher->sealPacket(plain, &wire));
        Bytes opened;
        // Loopback UDP rarely drops, but a busy machine may: a few tries.
        for (int attempt = 0; attempt < 3 && opened.empty(); ++attempt) {
            sock.send(wire.data(), wire.size());
            Bytes reply = sock.receive(3000);
            if (!reply.empty()) {
                ASSERT_TRUE(cipher->openPacket(reply, &opened));
            }
        }
        ASSERT_FALSE(opened.empty()) << "datagram " << i << "\n" << ss.server->log();
        ASSERT_GE(opened.size(), target.size());
        EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 7), target) << "the sender's address";
        EXPECT_EQ(Bytes(opened.begin() + 7, opened.end()), payload);
        ++delivered;
    }
    EXPECT_EQ(delivered, count);
}

// simple-obfs in front of ss-server: the test's stream goes through our
// obfuscation code to obfs-server, which strips it and forwards to ss-server.
class SimpleObfsInterop : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!sspeer::programAvailable("ss-server") || !sspeer::programAvailable("obfs-server"))
            GTEST_SKIP() << "ss-server or obfs-server not installed";
    }
};

TEST_P(SimpleObfsInterop, TCP64KiBBothWays) {
    sockettest::TCPServer echo(sockettest::TCPServer::echo);
    ServerSet ss;
    ASSERT_TRUE(ss.start("aes-256-gcm", "obfs-pass")) << ss.server->log();
    uint16_t obfsPort = sockettest::freePort();
    sspeer::PeerProcess obfs(
        {"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfsPort), "--obfs", GetParam(),
         "-r", "127.0.0.1:" + std::to_string(ss.port), "-d", "127.0.0.1"},
        ss.dir.file("obfs-server.log"));
    ASSERT_TRUE(sspeer::waitForPort(obfsPort)) << obfs.log();
    for (uint32_t round = 0; round < 3; ++round) {
        obfs_para para;
        ASSERT_TRUE(simple_obfs_para_for_name(GetParam(), "www.example.test", &para));
        ss_obfs_state state;
        state.para = &para;
        WireFilter filter;
        buffer work;
        filter.wrap = [&](const Bytes& in) {
            buffer_reserve(&work, in.size(), 16383);
            std::memcpy(work.data, in.data(), in.size());
            work.len = in.size();
            para.simple_obfs_wrap_request(&work, 16383, &state);
            return Bytes(work.data, work.data + work.len);
        };
        buffer back;
        filter.unwrap = [&](const Bytes& in, Bytes* out) {
            buffer_reserve(&back, in.size(), 16383);
            std::memcpy(back.data, in.data(), in.size());
            back.len = in.size();
            if (para.simple_obfs_unwrap_response(&back, 16383, &state) != 0) return false;
            out->assign(back.data, back.data + back.len);
            return true;
        };
        auto cipher = makeWire("aes-256-gcm", "obfs-pass");
        Bytes payload = pattern(64 * 1024, 40 + round);
        Bytes got = echoThrough(obfsPort, echo.port(), cipher.get(), payload, &filter);
        ASSERT_EQ(got.size(), payload.size()) << obfs.log() << ss.server->log();
        EXPECT_EQ(sspeer::checksum(got), sspeer::checksum(payload));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SimpleObfsInterop, ::testing::Values("http", "tls"),
                         sspeer::methodTestName);

INSTANTIATE_TEST_SUITE_P(Methods, SSServerInterop, ::testing::ValuesIn(sspeer::kServerMethods),
                         sspeer::methodTestName);
INSTANTIATE_TEST_SUITE_P(Methods, SSServerAeadInterop,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
                         sspeer::methodTestName);
