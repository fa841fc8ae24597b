#pragma once
// Test-only helpers of the AnyTLS pool and adapter tests: the AnyTLS test
// server inside TLS with the shared test PKI, a pool dialling it with
// verification on, and an owner that reads a leg to its end while checking
// every byte against a deterministic stream (so a large transfer is never
// held in memory).

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdapterTestSupport.h"
#include "AnyTLSTestServer.h"
#include "QVAnyTLSAdapterSocket.h"
#include "QVAnyTLSClient.h"
#include "QVConnectSession.h"
#include "QVSSLUtils.h"
#include "SocketTestPeers.h"

namespace anytlsadaptertest {

using anytlstest::AnyTLSTestServer;
using anytlstest::Bytes;
using sockettest::waitUntil;

inline constexpr const char* kPassword = "correct horse";
inline constexpr auto kLong = std::chrono::milliseconds(30000);

// The shared test CA trusted: a test before may have changed the trust.
inline bool trustTestCA() {
    const auto& pki = sockettest::sharedPKI();
    if (!pki.ok) return false;
    setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
    QVSSLUtils::reloadTrustStore();
    return true;
}

inline AnyTLSTestServer::Options tlsOptions(bool finBack = true) {
    AnyTLSTestServer::Options options;
    options.tls = true;
    options.finBack = finBack;
    return options;
}

// A pool for the test server: the certificate is checked for "localhost".
inline std::shared_ptr<QVAnyTLSClient> poolFor(int64_t stop = -1,
                                               const std::vector<std::string>& scheme = {}) {
    return QVAnyTLSClient::initWithPassword(kPassword, "localhost", false, stop, scheme);
}

inline Bytes pattern(size_t n, uint64_t seed) {
    Bytes b(n);
    sockettest::ByteStream(seed).fill(b.data(), n);
    return b;
}

inline std::string sha256Hex(const uint8_t* data, size_t n) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(data, n, d, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

inline std::string md5Hex(const std::string& text) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Deterministic bytes eight at a time, quick enough for a gigabyte under
// the sanitizers; `fill` continues where the last call stopped.
class WordStream {
public:
    explicit WordStream(uint64_t seed) : state_(seed | 1) {}
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (used_ == 8) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                std::memcpy(word_, &state_, 8);
                used_ = 0;
                // Whole words while they fit.
                while (n - i >= 9) {
                    std::memcpy(p + i, word_, 8);
                    i += 8;
                    state_ ^= state_ << 13;
                    state_ ^= state_ >> 7;
                    state_ ^= state_ << 17;
                    std::memcpy(word_, &state_, 8);
                }
            }
            p[i] = word_[used_++];
        }
    }

private:
    uint64_t state_;
    uint8_t word_[8] = {};
    size_t used_ = 8;
};

// Waits for a session of the pool to connect (starting it when asked).
class SessionWaiter : public QVAnyTLSSessionDelegate {
public:
    void sessionDidConnect(QVAnyTLSSession*) override { ++connected; }
    void sessionDidDisconnect(QVAnyTLSSession*) override { ++disconnected; }
    std::atomic<int> connected{0}, disconnected{0};
};

inline bool startAndWait(const std::shared_ptr<QVAnyTLSSession>& session) {
    auto waiter = std::make_shared<SessionWaiter>();
    session->setDelegate(waiter);
    session->startSession();
    const bool up =
        waitUntil([&] { return waiter->connected > 0 || waiter->disconnected > 0; }, kLong) &&
        waiter->connected > 0;
    session->setDelegate({});
    return up;
}

// The owner of one leg that keeps reading and checks what arrives against
// the stream of `seed` without storing it.
class CheckingOwner : public adaptertest::LegOwner {
public:
    CheckingOwner(uint64_t seed, bool reading) : expected_(seed), reading_(reading) {}

    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override {
        {
            std::lock_guard lock(mutex_);
            want_.resize(data.size());
            expected_.fill(want_.data(), want_.size());
            if (std::memcmp(want_.data(), data.data(), data.size()) != 0) mismatch_ = true;
            total_ += data.size();
            if (onRead) onRead();
        }
        if (reading_) from->readData();
    }
    // Starts reading (and keeps on after each read).
    void startReading(QVSocketProtocol& leg) {
        reading_ = true;
        leg.readData();
    }
    uint64_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    bool mismatch() const {
        std::lock_guard lock(mutex_);
        return mismatch_;
    }
    std::function<void()> onRead;  // under the owner's lock

private:
    mutable std::mutex mutex_;
    WordStream expected_;
    Bytes want_;
    std::atomic<bool> reading_;
    uint64_t total_ = 0;
    bool mismatch_ = false;
};

// Opens a leg of `adapter` to a destination the test server takes as it is.
inline std::shared_ptr<adaptertest::LegOwner> openLeg(
    const std::shared_ptr<QVAdapterSocket>& adapter,
    std::shared_ptr<adaptertest::LegOwner> owner = std::make_shared<adaptertest::LegOwner>()) {
    owner->open(adapter, adaptertest::sessionTo("echo.test", 7));
    return owner;
}

}  // namespace anytlsadaptertest
