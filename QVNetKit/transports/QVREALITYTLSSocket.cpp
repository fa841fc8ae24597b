#include "QVREALITYTLSSocket.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "QVFingerprintNames.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVTLS13HandshakeEngine.h"
#include "QVUtils.h"
#include "QVuTLSSocket.h"

namespace {

constexpr int64_t kHandshakeFailed = 101;
constexpr int64_t kUndecryptable = 103;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

std::vector<uint8_t> hkdfSha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                const std::string& info, size_t length) {
    uint8_t prk[EVP_MAX_MD_SIZE];
    unsigned int prkLen = 0;
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk,
         &prkLen);
    std::vector<uint8_t> out, block;
    for (uint8_t i = 1; out.size() < length && i != 0; ++i) {
        std::vector<uint8_t> input = block;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(i);
        block.resize(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        HMAC(EVP_sha256(), prk, static_cast<int>(prkLen), input.data(), input.size(), block.data(),
             &n);
        block.resize(n);
        out.insert(out.end(), block.begin(), block.end());
    }
    OPENSSL_cleanse(prk, sizeof prk);
    out.resize(length);
    return out;
}

}  // namespace

// --- the REALITY pieces

std::array<uint8_t, 16> QVREALITYTLSSocket::realityPlaintext(const std::string& shortId,
                                                             uint32_t now) {
    std::array<uint8_t, 16> p{};
    p[0] = 1;
    p[1] = 8;
    p[2] = 21;
    p[4] = static_cast<uint8_t>(now >> 24);
    p[5] = static_cast<uint8_t>(now >> 16);
    p[6] = static_cast<uint8_t>(now >> 8);
    p[7] = static_cast<uint8_t>(now);
    size_t n = std::min<size_t>(shortId.size() / 2, 8);
    for (size_t i = 0; i < n; ++i)
        p[8 + i] =
            static_cast<uint8_t>(hexValue(shortId[2 * i]) << 4 | hexValue(shortId[2 * i + 1]));
    return p;
}

std::optional<QVREALITYTLSSocket::Bytes> QVREALITYTLSSocket::decodeRealityPublicKey(
    const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::string text = key;
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4) text += '=';
    return QVUtils::base64DecodeData(text, false);
}

std::optional<QVREALITYTLSSocket::Bytes> QVREALITYTLSSocket::sealClientHello(
    const Bytes& body, size_t sessionIdOffset, const std::array<uint8_t, 32>& privateKey,
    const std::array<uint8_t, 32>& clientRandom, const Bytes& serverKey,
    const std::array<uint8_t, 16>& plaintext, std::array<uint8_t, 32>* authKey) {
    if (sessionIdOffset + 32 > body.size() || serverKey.size() != 32) return std::nullopt;
    // shared = X25519(our key share's private key, the server's key)
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverKey.data(), 32);
    EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    uint8_t shared[32];
    size_t sharedLen = sizeof shared;
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) > 0 &&
              EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
              EVP_PKEY_derive(ctx, shared, &sharedLen) > 0 && sharedLen == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    if (!ok) return std::nullopt;
    auto key = hkdfSha256(std::span(clientRandom.data(), 20), shared, "REALITY", 32);
    OPENSSL_cleanse(shared, sizeof shared);
    std::copy(key.begin(), key.end(), authKey->begin());

    // The additional data is the whole message with the session id zeroed.
    Bytes message;
    message.reserve(body.size() + 4);
    message.push_back(1);
    message.push_back(static_cast<uint8_t>(body.size() >> 16));
    message.push_back(static_cast<uint8_t>(body.size() >> 8));
    message.push_back(static_cast<uint8_t>(body.size()));
    message.insert(message.end(), body.begin(), body.end());
    std::fill_n(message.begin() + 4 + static_cast<ptrdiff_t>(sessionIdOffset), 32, 0);

    uint8_t sealed[32];
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int outLen = 0, finLen = 0;
    ok = gcm &&
         EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, authKey->data(),
                            clientRandom.data() + 20) > 0 &&
         EVP_EncryptUpdate(gcm, nullptr, &outLen, message.data(),
                           static_cast<int>(message.size())) > 0 &&
         EVP_EncryptUpdate(gcm, sealed, &outLen, plaintext.data(), 16) > 0 &&
         EVP_EncryptFinal_ex(gcm, sealed + outLen, &finLen) > 0 &&
         EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_GET_TAG, 16, sealed + 16) > 0;
    EVP_CIPHER_CTX_free(gcm);
    if (!ok) return std::nullopt;
    std::copy(sealed, sealed + 32, message.begin() + 4 + static_cast<ptrdiff_t>(sessionIdOffset));
    return message;
}

bool QVREALITYTLSSocket::verifyRealityLeafCertificate(const Bytes& der,
                                                      const std::array<uint8_t, 32>& authKey) {
    if (der.empty()) return false;
    const uint8_t* p = der.data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!leaf) {
        ERR_clear_error();
        return false;
    }
    bool ok = false;
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    uint8_t raw[32];
    size_t rawLen = sizeof raw;
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, leaf);
    if (key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
        EVP_PKEY_get_raw_public_key(key, raw, &rawLen) > 0 && rawLen == 32 && signature &&
        ASN1_STRING_length(signature) == 64) {
        uint8_t mac[64];
        unsigned int macLen = 0;
        HMAC(EVP_sha512(), authKey.data(), 32, raw, 32, mac, &macLen);
        ok = macLen == 64 && CRYPTO_memcmp(mac, ASN1_STRING_get0_data(signature), 64) == 0;
    }
    X509_free(leaf);
    ERR_clear_error();
    QVLOG(QVLogSectionTLSOS, QVLogLevelVerbose, "REALITY: cert verify %s", ok ? "OK" : "FAIL");
    return ok;
}

// --- the socket

std::shared_ptr<QVREALITYTLSSocket> QVREALITYTLSSocket::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket, std::string serverName, std::string shortId,
    std::string publicKey, std::string fingerprint, std::string spiderX) {
    std::shared_ptr<QVREALITYTLSSocket> self(
        new QVREALITYTLSSocket(std::move(socket), std::move(serverName), std::move(shortId),
                               std::move(publicKey), std::move(fingerprint), std::move(spiderX)));
    self->socket()->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(self));
    return self;
}

QVREALITYTLSSocket::QVREALITYTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                       std::string serverName, std::string shortId,
                                       std::string publicKey, std::string fingerprint,
                                       std::string spiderX)
    : QVLayeredSocket(std::move(socket)),
      serverName_(std::move(serverName)),
      shortId_(std::move(shortId)),
      publicKey_(std::move(publicKey)),
      fingerprint_(std::move(fingerprint)),
      spiderX_(std::move(spiderX)),
      processQueue_(QVQueueManager::getNewSerialQueue()) {}

QVREALITYTLSSocket::~QVREALITYTLSSocket() { OPENSSL_cleanse(authKey_.data(), authKey_.size()); }

void QVREALITYTLSSocket::onQueue(std::function<void(QVREALITYTLSSocket&)> step) {
    processQueue_->async([weak = weak_from_this(), step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

std::string QVREALITYTLSSocket::loggedServer() const {
    return serverName_.empty() ? std::string("unknown host")
                               : QVLogManager::boundedString(serverName_, 253);
}

void QVREALITYTLSSocket::connectTo(const std::string& host, int64_t port, bool,
                                   const std::string& peerName, bool, bool tfo) {
    uint64_t preset = 0;
    uint64_t choice = qv_fingerprint_choice_for_name(fingerprint_, &preset);
    if (choice == QVuTLSFingerprintChoiceNone || choice == QVuTLSFingerprintChoiceUnknown) {
        QVError error = QVuTLSSocket::refuseConnectionForFingerprintName(fingerprint_, serverName_);
        onQueue([error](QVREALITYTLSSocket& s) {
            if (s.refused_) return;
            s.refused_ = true;
            s.closing_ = true;
            if (auto owner = s.delegate()) owner->didDisconnectWith(&s, error);
        });
        return;
    }
    onQueue([preset](QVREALITYTLSSocket& s) { s.preset_ = preset; });
    socket()->connectTo(host, port, false, peerName, true, tfo);
}

void QVREALITYTLSSocket::forceDisconnect() {
    onQueue([](QVREALITYTLSSocket& s) { s.closing_ = true; });
    socket()->forceDisconnect();
}

void QVREALITYTLSSocket::write(std::span<const uint8_t> data) { write(data, -1); }

void QVREALITYTLSSocket::write(std::span<const uint8_t> data, int64_t) {
    if (data.empty()) return;
    onQueue([bytes = Bytes(data.begin(), data.end())](QVREALITYTLSSocket& s) {
        if (s.closing_ || !s.established_ || !s.engine_) return;
        if (auto records = s.engine_->encryptApplicationData(bytes))
            s.socket()->write(std::make_shared<const Bytes>(std::move(*records)), 0);
    });
}

void QVREALITYTLSSocket::requestRead() {
    onQueue([](QVREALITYTLSSocket& s) {
        if (s.closing_) return;
        s.appReadRequested_ = true;
        s.pumpReads();
    });
}

bool QVREALITYTLSSocket::isConnected() const { return established_ && socket()->isConnected(); }

// --- transport callbacks

void QVREALITYTLSSocket::didConnectWith(QVTCPSocketProtocol*) {
    onQueue([](QVREALITYTLSSocket& s) {
        if (!s.closing_) s.buildAndSendClientHello();
    });
}

void QVREALITYTLSSocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    onQueue([data = std::move(data)](QVREALITYTLSSocket& s) mutable {
        s.recordBytes(std::move(data));
    });
}

void QVREALITYTLSSocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    onQueue([](QVREALITYTLSSocket& s) {
        if (s.internalWritesInFlight_ > 0) {
            --s.internalWritesInFlight_;
            if (!s.clientHelloSent_) {
                s.clientHelloSent_ = true;
                s.requestTransportRead();
            }
        } else if (s.established_) {
            if (auto owner = s.delegate()) owner->didWrite(nullptr, &s);
        }
    });
}

void QVREALITYTLSSocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (auto owner = delegate()) owner->didWriteTag(tag, this);
}

void QVREALITYTLSSocket::didDisconnectWith(QVTCPSocketProtocol*,
                                           const std::optional<QVError>& error) {
    onQueue([error](QVREALITYTLSSocket& s) { s.endStep(error); });
}

// --- handshake

void QVREALITYTLSSocket::buildAndSendClientHello() {
    std::array<uint8_t, 32> random{};
    if (RAND_bytes(random.data(), 32) != 1 &&
        getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        QVLOG(QVLogSectionTLSOS, QVLogLevelFatal,
              "REALITY clientRandom RNG failed; aborting handshake for %s", loggedServer().c_str());
        closeNow();
        return;
    }
    const auto plaintext = realityPlaintext(
        shortId_, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    std::array<uint8_t, 32> sessionId{};
    std::copy(plaintext.begin(), plaintext.end(), sessionId.begin());
    auto serverKey = decodeRealityPublicKey(publicKey_);
    if (!serverKey || serverKey->size() != 32) {
        failWithCode(kHandshakeFailed, "unusable server public key");
        return;
    }
    std::weak_ptr<QVREALITYTLSSocket> weak = weak_from_this();
    // The engine calls the sealer on this queue, from its builds.
    auto sealer = [this, key = *serverKey, plaintext](const Bytes& body, size_t offset,
                                                      const std::array<uint8_t, 32>& priv,
                                                      const std::array<uint8_t, 32>& rnd) {
        return sealClientHello(body, offset, priv, rnd, key, plaintext, &authKey_);
    };
    engine_ = std::make_unique<QVTLS13HandshakeEngine>(
        serverName_, std::vector<std::string>{"h2", "http/1.1"}, preset_, random, sessionId,
        std::array<uint8_t, 32>{}, std::nullopt, sealer);
    engine_->setSkipPeerAuthentication(true);
    auto hello = engine_->buildClientHelloHandshakeMessage();
    if (!hello) {
        closeNow();
        return;
    }
    engine_->onClientHelloSent(*hello);
    writeHandshakeRecord(*hello, 0x0301);
}

void QVREALITYTLSSocket::writeHandshakeRecord(const Bytes& message, uint16_t legacyVersion) {
    Bytes record = QVTLS13HandshakeEngine::handshakeRecord(message, legacyVersion);
    ++internalWritesInFlight_;
    socket()->write(std::make_shared<const Bytes>(std::move(record)), 0);
}

void QVREALITYTLSSocket::recordBytes(std::vector<uint8_t> data) {
    transportReadPending_ = false;
    if (closing_ || !engine_) return;
    if (established_) {
        // Opened in the read's own buffer, taken over whole when nothing
        // waits before it.
        const bool ok = engine_->openApplicationBytes(data);
        if (plaintext_.empty())
            plaintext_ = std::move(data);
        else
            plaintext_.insert(plaintext_.end(), data.begin(), data.end());
        pumpReads();
        if (ok) return;
        // The server's close_notify ends the connection like any alert,
        // but it is an orderly end.
        if (engine_->closeNotifyReceived()) {
            socket()->disconnect();
            return;
        }
        failWithCode(kUndecryptable, "application record could not be decrypted, disconnecting");
        return;
    }
    if (!engine_->processRecordBytes(data)) {
        QVLOG(QVLogSectionTLSOS, QVLogLevelWarning, "REALITY: handshake with %s: %s",
              loggedServer().c_str(), engine_->failureReason().c_str());
        failWithCode(kHandshakeFailed, "TLS handshake failed");
    } else if (engine_->needsHelloRetry()) {
        sendHelloRetryClientHello();
    } else if (engine_->handshakeComplete()) {
        onHandshakeComplete();
    } else {
        requestTransportRead();
    }
}

void QVREALITYTLSSocket::sendHelloRetryClientHello() {
    auto hello = engine_->buildHelloRetryClientHelloHandshakeMessage();
    if (!hello) {
        QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
              "REALITY: could not answer HelloRetryRequest from %s", loggedServer().c_str());
        closeNow();
        return;
    }
    clientHelloSent_ = false;
    writeHandshakeRecord(*hello, 0x0303);
}

void QVREALITYTLSSocket::onHandshakeComplete() {
    if (established_) return;
    const auto& chain = engine_->peerCertificateChainDER();
    realityVerified_ = !chain.empty() && verifyRealityLeafCertificate(chain.front(), authKey_);
    auto finished = engine_->buildClientFinishedRecord();
    if (!finished) {
        closeNow();
        return;
    }
    engine_->onClientFinishedSent();
    established_ = true;
    ++internalWritesInFlight_;
    socket()->write(std::make_shared<const Bytes>(std::move(*finished)), 0);
    QVLOG(QVLogSectionTLSOS, QVLogLevelVerbose, "REALITY: established");
    if (!realityVerified_) {
        sendSpiderRequestAndClose();
        return;
    }
    bool ok = engine_->processRecordBytes({});
    auto data = engine_->drainDecryptedAppData();
    plaintext_.insert(plaintext_.end(), data.begin(), data.end());
    if (!ok) {
        pumpReads();
        if (engine_->closeNotifyReceived()) {
            socket()->disconnect();
            return;
        }
        failWithCode(kUndecryptable, "application record could not be decrypted, disconnecting");
        return;
    }
    if (auto owner = delegate()) owner->didConnectWith(this);
    pumpReads();
}

void QVREALITYTLSSocket::sendSpiderRequestAndClose() {
    std::string path = spiderX_.empty() ? "/" : spiderX_;
    if (path.front() != '/') path.insert(path.begin(), '/');
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + serverName_ +
        "\r\nUser-Agent: Mozilla/5.0 AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.9\r\nConnection: close\r\n\r\n";
    if (auto records = engine_->encryptApplicationData(
            std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))) {
        ++internalWritesInFlight_;
        socket()->write(std::make_shared<const Bytes>(std::move(*records)), 0);
    }
    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning,
          "REALITY: authentication failed, sent fallback response for %s", loggedServer().c_str());
    // The close that follows carries the cause: a wrong public key or short
    // id looks exactly like this.
    if (!failureError_)
        failureError_ = QVError{QVuTLSErrorDomain, kHandshakeFailed,
                                "the server did not prove the REALITY key (check the public key "
                                "and short id)"};
    std::weak_ptr<QVREALITYTLSSocket> weak = weak_from_this();
    processQueue_->after(std::chrono::seconds(1), [weak] {
        if (auto self = weak.lock()) self->closeNow();
    });
}

// --- reads and the end

void QVREALITYTLSSocket::pumpReads() {
    if (!established_ || !realityVerified_ || closing_ || !appReadRequested_) return;
    if (plaintext_.empty()) {
        requestTransportRead();
        return;
    }
    appReadRequested_ = false;
    Bytes out;
    out.swap(plaintext_);
    if (auto owner = delegate()) owner->didRead(std::move(out), this);
}

void QVREALITYTLSSocket::requestTransportRead() {
    if (transportReadPending_ || closing_) return;
    transportReadPending_ = true;
    socket()->readData();
}

// A close decided here: the owner hears of it even when the transport does
// not report its own forced close.
void QVREALITYTLSSocket::closeNow() {
    forceDisconnect();
    endStep(std::nullopt);
}

void QVREALITYTLSSocket::failWithCode(int64_t code, const std::string& reason) {
    if (!failureError_)
        failureError_ =
            QVError{QVuTLSErrorDomain, code, reason.empty() ? "REALITY TLS failure" : reason};
    QVLOG(QVLogSectionTLSOS, QVLogLevelWarning, "REALITY: %s for %s",
          reason.empty() ? "TLS failure" : reason.c_str(), loggedServer().c_str());
    closeNow();
}

void QVREALITYTLSSocket::endStep(const std::optional<QVError>& error) {
    if (refused_ || ended_) return;
    ended_ = true;
    auto owner = delegate();
    if (established_ && realityVerified_ && !plaintext_.empty() && (!closing_ || failureError_)) {
        Bytes out;
        out.swap(plaintext_);
        if (owner) owner->didRead(std::move(out), this);
    }
    closing_ = true;
    if (owner) owner->didDisconnectWith(this, failureError_ ? failureError_ : error);
}
