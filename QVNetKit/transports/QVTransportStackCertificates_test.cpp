// The server's certificate is judged the same way whichever TLS layer the
// builder stacks: one table of certificates × settings runs over every path
// against v2ray, whose dokodemo-door inbounds terminate TLS (and WebSocket)
// with the certificate under test in front of a loopback echo.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GCDStreamSocket.h"
#include "QVGCDTCPSocket.h"
#include "QVOSTLSSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVSSLUtils.h"
#include "QVTransportStack.h"
#include "QVWebSocket.h"
#include "QVuTLSSocket.h"
#include "SocketTestPeers.h"

using namespace sockettest;

namespace {

constexpr const char* kServerName = "veyra.test";
constexpr const char* kWebSocketPath = "/echo";

enum class Certificate { Trusted, WrongName, Expired, UntrustedCA };

const char* nameOf(Certificate c) {
    switch (c) {
        case Certificate::Trusted:
            return "trusted";
        case Certificate::WrongName:
            return "wrong-name";
        case Certificate::Expired:
            return "expired";
        case Certificate::UntrustedCA:
            return "untrusted-ca";
    }
    return "?";
}

constexpr Certificate kCertificates[] = {Certificate::Trusted, Certificate::WrongName,
                                         Certificate::Expired, Certificate::UntrustedCA};

// A CA the client trusts and one it does not, and one server certificate of
// each kind, each file holding the leaf and its issuer.
struct Certificates {
    TempDir dir;
    std::string trustedCA = dir.file("ca.crt");
    std::string serverKey = dir.file("server.key");
    std::map<Certificate, std::string> chains;
    bool ok = false;

    Certificates() {
        const std::string caKey = dir.file("ca.key");
        const std::string otherCA = dir.file("other.crt");
        const std::string otherKey = dir.file("other.key");
        const std::string csr = dir.file("server.csr");
        auto ecKey = [](const std::string& out) {
            return std::vector<std::string>{
                "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes",  "-keyout", out};
        };
        auto request = [&](std::vector<std::string> tail, const std::string& key) {
            std::vector<std::string> args{"openssl", "req"};
            for (auto& a : ecKey(key)) args.push_back(a);
            for (auto& a : tail) args.push_back(a);
            return runProgram(args) == 0;
        };
        ok = request({"-x509", "-out", trustedCA, "-days", "2", "-subj", "/CN=Veyra Pin CA"},
                     caKey) &&
             request({"-x509", "-out", otherCA, "-days", "2", "-subj", "/CN=Unknown CA"},
                     otherKey) &&
             request({"-out", csr, "-subj", std::string("/CN=") + kServerName}, serverKey);
        struct Leaf {
            Certificate kind;
            std::string name;  // the name the certificate carries
            std::string days;  // -1: its validity ended before it began
            bool trustedIssuer;
        };
        const Leaf leaves[] = {
            {Certificate::Trusted, kServerName, "2", true},
            {Certificate::WrongName, "other.test", "2", true},
            {Certificate::Expired, kServerName, "-1", true},
            {Certificate::UntrustedCA, kServerName, "2", false},
        };
        for (const Leaf& leaf : leaves) {
            if (!ok) break;
            const std::string tag = nameOf(leaf.kind);
            const std::string ext = dir.file(tag + ".cnf");
            const std::string cert = dir.file(tag + ".crt");
            std::ofstream(ext) << "subjectAltName=DNS:" << leaf.name
                               << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
            const std::string& issuer = leaf.trustedIssuer ? trustedCA : otherCA;
            const std::string& issuerKey = leaf.trustedIssuer ? caKey : otherKey;
            ok = runProgram({"openssl", "x509", "-req", "-in", csr, "-CA", issuer, "-CAkey",
                             issuerKey, "-CAcreateserial", "-out", cert, "-days", leaf.days,
                             "-extfile", ext}) == 0;
            chains[leaf.kind] = dir.file(tag + "-chain.pem");
            std::ofstream(chains[leaf.kind]) << readFile(cert) << readFile(issuer);
        }
    }

    // The SHA-256 of the leaf's DER encoding as `openssl x509 -fingerprint`
    // writes it: upper-case pairs split by colons.
    std::string pin(Certificate c) const {
        std::string pem = readFile(chains.at(c));
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        std::array<unsigned char, 32> digest{};
        unsigned int length = 0;
        bool ok = leaf && X509_digest(leaf, EVP_sha256(), digest.data(), &length) == 1;
        if (leaf) X509_free(leaf);
        if (bio) BIO_free(bio);
        if (!ok) return {};
        std::string text;
        for (unsigned char b : digest) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", b);
            if (!text.empty()) text += ":";
            text += pair;
        }
        return text;
    }
};

// v2ray terminating TLS, and WebSocket under TLS, with each certificate, in
// front of one echo server.
class V2RayTLSServers {
public:
    explicit V2RayTLSServers(const Certificates& certs) {
        std::string inbounds;
        std::set<uint16_t> taken;
        for (Certificate c : kCertificates) {
            for (bool webSocket : {false, true}) {
                // A released port can be handed out again at once; two
                // inbounds on one port sent the plain TLS path to the
                // WebSocket inbound, which answered 400.
                uint16_t port = freePort();
                while (!taken.insert(port).second) port = freePort();
                (webSocket ? webSocketPorts_ : tlsPorts_)[c] = port;
                if (!inbounds.empty()) inbounds += ",";
                inbounds +=
                    R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
                    R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1",)" +
                    R"("port":)" + std::to_string(echo_.port()) +
                    R"(,"network":"tcp"},"streamSettings":{"network":)" +
                    (webSocket
                         ? std::string(R"("ws","wsSettings":{"path":")") + kWebSocketPath + R"("})"
                         : std::string(R"("tcp")")) +
                    R"(,"security":"tls","tlsSettings":{"alpn":["http/1.1"],"certificates":[)" +
                    R"({"certificateFile":")" + certs.chains.at(c) + R"(","keyFile":")" +
                    certs.serverKey + R"("}]}}})";
            }
        }
        const std::string config = dir_.file("server.json");
        std::ofstream(config) << R"({"log":{"loglevel":"warning"},"inbounds":[)" << inbounds
                              << R"(],"outbounds":[{"protocol":"freedom"}]})";
        process_ = std::make_unique<Process>(std::vector<std::string>{"v2ray", "-config", config},
                                             dir_.file("v2ray.log"));
        ready_ = process_->started() && waitUntil([&] {
                     for (auto* ports : {&tlsPorts_, &webSocketPorts_})
                         for (auto& [c, port] : *ports)
                             if (!canConnect(port)) return false;
                     return true;
                 });
    }
    bool ready() const { return ready_; }
    uint16_t port(Certificate c, bool webSocket) const {
        return (webSocket ? webSocketPorts_ : tlsPorts_).at(c);
    }
    std::string log() const { return readFile(dir_.file("v2ray.log")); }

private:
    TempDir dir_;
    TCPServer echo_{TCPServer::echo};
    std::map<Certificate, uint16_t> tlsPorts_, webSocketPorts_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

class Owner : public QVTCPSocketDelegate {
public:
    void didConnectWith(QVTCPSocketProtocol*) override {
        std::lock_guard lock(mutex_);
        ++connects_;
    }
    // Reads until `n` bytes came: a WebSocket read delivers what its frames
    // completed so far, possibly nothing.
    void readAtLeast(QVTCPSocketProtocol* socket, size_t n) {
        {
            std::lock_guard lock(mutex_);
            wanted_ = n;
        }
        socket->readData();
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* socket) override {
        bool more;
        {
            std::lock_guard lock(mutex_);
            read_ += text(data);
            more = read_.size() < wanted_;
        }
        if (more && socket) socket->readData();
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t, QVTCPSocketProtocol*) override {}
    void didCloseReadStreamWith(QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>& e) override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
        error_ = e;
    }
    bool waitConnected() {
        return waitUntil([&] {
                   std::lock_guard lock(mutex_);
                   return connects_ > 0 || disconnects_ > 0;
               }) &&
               connects() > 0;
    }
    bool waitDisconnected() {
        return waitUntil([&] {
            std::lock_guard lock(mutex_);
            return disconnects_ > 0;
        });
    }
    bool waitRead(size_t n) {
        return waitUntil([&] {
            std::lock_guard lock(mutex_);
            return read_.size() >= n;
        });
    }
    int connects() {
        std::lock_guard lock(mutex_);
        return connects_;
    }
    std::string read() {
        std::lock_guard lock(mutex_);
        return read_;
    }
    std::optional<QVError> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    std::mutex mutex_;
    int connects_ = 0;
    int disconnects_ = 0;
    std::string read_;
    size_t wanted_ = 0;
    std::optional<QVError> error_;
};

enum class Pin { None, Right, Wrong, Malformed };

struct Setting {
    const char* name;
    bool skipVerify;
    Pin pin;
};

// A pin is checked on top of the chain, and alone when the chain check is
// skipped.
constexpr Setting kSettings[] = {
    {"verify", false, Pin::None},
    {"skip-verify", true, Pin::None},
    {"right-pin", false, Pin::Right},
    {"right-pin skip-verify", true, Pin::Right},
    {"wrong-pin", false, Pin::Wrong},
    {"wrong-pin skip-verify", true, Pin::Wrong},
    {"malformed-pin skip-verify", true, Pin::Malformed},
};

// The status a connection ends with, or none when it works.
std::optional<int64_t> expectedRefusal(Certificate c, const Setting& s) {
    // A pin that names no digest refuses every server rather than none.
    if (s.pin == Pin::Malformed) return GCDStreamSocketSSLProtocol;
    if (s.pin == Pin::Wrong) return GCDStreamSocketSSLPeerBadCert;
    if (s.skipVerify) return std::nullopt;
    switch (c) {
        case Certificate::Trusted:
            return std::nullopt;
        case Certificate::WrongName:
            return GCDStreamSocketSSLHostNameMismatch;
        case Certificate::Expired:
            return GCDStreamSocketSSLCertExpired;
        case Certificate::UntrustedCA:
            return GCDStreamSocketSSLUnknownRootCert;
    }
    return std::nullopt;
}

enum class Layer { SocketTLS, EngineTLS, Fingerprinted, WebSocket };

struct Path {
    const char* name;
    std::vector<std::pair<const char*, const char*>> options;  // beyond TLS and its checks
    bool webSocket;
    // The layer the builder must pick (with a pin, the socket's own TLS,
    // which cannot carry one, gives way to the engine's layer, under a
    // WebSocket too).
    Layer layer;
};

const Path kPaths[] = {
    {"socket TLS", {}, false, Layer::SocketTLS},
    {"engine TLS layer", {{"alpn", "http/1.1"}}, false, Layer::EngineTLS},
    {"fingerprinted layer", {{"fingerprint", "chrome"}}, false, Layer::Fingerprinted},
    {"WebSocket under TLS", {{"ws", "true"}, {"ws-path", kWebSocketPath}}, true, Layer::WebSocket},
};

class QVTransportStackCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!opensslAvailable()) GTEST_SKIP() << "openssl command not installed";
        if (runProgram({"sh", "-c", "command -v v2ray"}) != 0)
            GTEST_SKIP() << "v2ray not installed";
        certs_ = std::make_unique<Certificates>();
        ASSERT_TRUE(certs_->ok);
        if (const char* old = getenv("SSL_CERT_FILE")) previousTrust_ = old;
        setenv("SSL_CERT_FILE", certs_->trustedCA.c_str(), 1);
        QVSSLUtils::reloadTrustStore();
        servers_ = std::make_unique<V2RayTLSServers>(*certs_);
        ASSERT_TRUE(servers_->ready()) << servers_->log();
    }
    void TearDown() override {
        servers_.reset();
        if (previousTrust_)
            setenv("SSL_CERT_FILE", previousTrust_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        QVSSLUtils::reloadTrustStore();
    }

    std::unique_ptr<Certificates> certs_;
    std::unique_ptr<V2RayTLSServers> servers_;
    std::optional<std::string> previousTrust_;
};

}  // namespace

TEST_F(QVTransportStackCertificates, EveryPathJudgesTheServerAlike) {
    // Right in format, wrong in value: the pin of a certificate no server shows.
    const std::string strangerPin = certs_->pin(Certificate::Trusted).replace(0, 2, "00");
    for (Certificate cert : kCertificates) {
        const std::string rightPin = certs_->pin(cert);
        ASSERT_FALSE(rightPin.empty());
        for (const Setting& setting : kSettings) {
            const std::optional<int64_t> refusal = expectedRefusal(cert, setting);
            // One row's failure leaves the others to run.
            for (const Path& path : kPaths)
                [&] {
                    SCOPED_TRACE(std::string(nameOf(cert)) + " / " + setting.name + " / " +
                                 path.name);
                    QVPolicyTransferOptions options;
                    options.setWithConfig("tls", "true");
                    options.setWithConfig("sni", kServerName);
                    options.setWithConfig("skip-cert-verify",
                                          setting.skipVerify ? "true" : "false");
                    if (setting.pin != Pin::None)
                        options.setWithConfig("cert-fp", setting.pin == Pin::Right   ? rightPin
                                                         : setting.pin == Pin::Wrong ? strangerPin
                                                                                     : "sha1:1234");
                    for (auto& [key, value] : path.options) options.setWithConfig(key, value);
                    const auto settings = QVTransportSettings::fromOptions(
                        "127.0.0.1", servers_->port(cert, path.webSocket), options);

                    auto stack = QVTransportStack::build(QVGCDTCPSocket::create(), settings);
                    ASSERT_TRUE(stack.top);
                    const bool pinned = setting.pin != Pin::None;
                    switch (path.layer) {
                        case Layer::SocketTLS:
                            EXPECT_EQ(stack.socketTLS, !pinned);
                            EXPECT_EQ(
                                std::dynamic_pointer_cast<QVOSTLSSocket>(stack.top) != nullptr,
                                pinned);
                            break;
                        case Layer::EngineTLS:
                            EXPECT_FALSE(stack.socketTLS);
                            EXPECT_TRUE(std::dynamic_pointer_cast<QVOSTLSSocket>(stack.top));
                            break;
                        case Layer::Fingerprinted:
                            EXPECT_FALSE(stack.socketTLS);
                            EXPECT_TRUE(std::dynamic_pointer_cast<QVuTLSSocket>(stack.top));
                            break;
                        case Layer::WebSocket: {
                            // Under the WebSocket as on the bare socket.
                            auto ws = std::dynamic_pointer_cast<QVWebSocket>(stack.top);
                            ASSERT_TRUE(ws);
                            EXPECT_EQ(stack.socketTLS, !pinned);
                            EXPECT_EQ(
                                std::dynamic_pointer_cast<QVOSTLSSocket>(ws->socket()) != nullptr,
                                pinned);
                            break;
                        }
                    }
                    auto owner = std::make_shared<Owner>();
                    stack.top->setDelegate(owner);
                    stack.connect(settings);

                    if (!refusal) {
                        ASSERT_TRUE(owner->waitConnected())
                            << owner->error().value_or(QVError{}).message;
                        const std::string line = std::string("through ") + path.name + "\n";
                        stack.top->write(bytes(line));
                        owner->readAtLeast(stack.top.get(), line.size());
                        ASSERT_TRUE(owner->waitRead(line.size())) << owner->read();
                        EXPECT_EQ(owner->read(), line);
                        stack.top->disconnect();
                        EXPECT_TRUE(owner->waitDisconnected());
                        return;
                    }
                    if (owner->waitConnected()) {
                        stack.top->forceDisconnect();
                        FAIL() << "the server was accepted";
                    }
                    const auto error = owner->error();
                    ASSERT_TRUE(error.has_value());
                    if (path.layer == Layer::Fingerprinted) {
                        // The engine's own client refuses every certificate
                        // alike, naming why.
                        EXPECT_EQ(error->domain, "QVuTLS");
                        EXPECT_EQ(error->code, 102) << error->message;
                        EXPECT_EQ(error->message.rfind("certificate verification failed (", 0), 0u)
                            << error->message;
                        if (setting.pin == Pin::Wrong) {
                            EXPECT_NE(error->message.find("pin mismatch"), std::string::npos)
                                << error->message;
                        }
                        return;
                    }
                    EXPECT_EQ(error->domain, kCFStreamErrorDomainSSL);
                    EXPECT_EQ(error->code, *refusal) << error->message;
                    // The reason names the server it refused.
                    EXPECT_NE(error->message.find(kServerName), std::string::npos)
                        << error->message;
                    if (setting.pin == Pin::Wrong) {
                        EXPECT_NE(error->message.find("pin mismatch"), std::string::npos)
                            << error->message;
                    }
                }();
        }
    }
}
