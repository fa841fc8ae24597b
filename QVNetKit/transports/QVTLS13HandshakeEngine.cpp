#include "QVTLS13HandshakeEngine.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "QVHPKE.h"
#include "QVLogManager.h"
#include "QVMLKEM768.h"
#include "QVSSLUtils.h"
#include "QVuTLSClientHelloBuilder.h"
#include "tls13_hkdf.h"
#include "tls13_wire.h"

using Bytes = QVTLS13HandshakeEngine::Bytes;
using Bytes32 = QVTLS13HandshakeEngine::Bytes32;

#define ENGINE_LOG(level, ...) QVLOG(QVLogSectionMitM, (level), __VA_ARGS__)

namespace {

using namespace tls13;

enum : uint8_t {
    kClientHello = 1,
    kServerHello = 2,
    kEncryptedExtensions = 8,
    kCertificate = 11,
    kCertificateVerify = 15,
    kFinished = 20,
};
constexpr size_t kMLKEMEncapsulationKeyLength = 1184;
constexpr size_t kMLKEMCiphertextLength = 1088;
constexpr size_t kHybridServerShareLength = kMLKEMCiphertextLength + 32;
// The server's encrypted flight is collected until its Finished; a server
// that never sends one must not make it grow without end.
constexpr size_t kMaxHandshakeFlight = 256 * 1024;

// What a CertificateVerify scheme asks of the leaf's key: its type (RSA
// schemes take an RSA or RSA-PSS key), the digest (none for EdDSA) and the
// RSA padding.
struct VerifyScheme {
    uint16_t scheme;
    int keyType;
    const EVP_MD* (*digest)();
    bool pss;
};
constexpr VerifyScheme kVerifySchemes[] = {
    {0x0401, EVP_PKEY_RSA, EVP_sha256, false},  {0x0501, EVP_PKEY_RSA, EVP_sha384, false},
    {0x0601, EVP_PKEY_RSA, EVP_sha512, false},  {0x0403, EVP_PKEY_EC, EVP_sha256, false},
    {0x0503, EVP_PKEY_EC, EVP_sha384, false},   {0x0603, EVP_PKEY_EC, EVP_sha512, false},
    {0x0804, EVP_PKEY_RSA, EVP_sha256, true},   {0x0809, EVP_PKEY_RSA, EVP_sha256, true},
    {0x0805, EVP_PKEY_RSA, EVP_sha384, true},   {0x080A, EVP_PKEY_RSA, EVP_sha384, true},
    {0x0806, EVP_PKEY_RSA, EVP_sha512, true},   {0x080B, EVP_PKEY_RSA, EVP_sha512, true},
    {0x0807, EVP_PKEY_ED25519, nullptr, false},
};

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Until the ServerHello names the suite, the widest settings stand.
const EVP_MD* hashOf(uint16_t suite) {
    return suite == 0x1301 || suite == 0x1303 ? EVP_sha256() : EVP_sha384();
}
size_t hashLenOf(uint16_t suite) { return static_cast<size_t>(EVP_MD_get_size(hashOf(suite))); }
const EVP_CIPHER* cipherOf(uint16_t suite) {
    switch (suite) {
        case 0x1301:
            return EVP_aes_128_gcm();
        case 0x1303:
            return EVP_chacha20_poly1305();
        default:
            return EVP_aes_256_gcm();
    }
}

// A bounds-checked reader of wire structures.
struct Reader {
    std::span<const uint8_t> data;
    size_t at = 0;
    bool ok = true;
    bool has(size_t n) {
        if (data.size() - at < n) ok = false;
        return ok;
    }
    uint32_t u(size_t n) {
        if (!has(n)) return 0;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | data[at++];
        return v;
    }
    std::span<const uint8_t> bytes(size_t n) {
        if (!has(n)) return {};
        auto s = data.subspan(at, n);
        at += n;
        return s;
    }
    std::span<const uint8_t> vec(size_t lengthBytes) { return bytes(u(lengthBytes)); }
    bool done() const { return at == data.size(); }
};

Bytes digest(const EVP_MD* md, std::span<const uint8_t> data) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

Bytes expandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t length) {
    return tls13_hkdf_expand_label(md, secret, label, context, length);
}

// An X25519 key pair from fresh randomness.
bool x25519KeyPair(Bytes32& priv, Bytes32& pub) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_keygen(ctx, &key) > 0;
    size_t n = 32, m = 32;
    ok = ok && EVP_PKEY_get_raw_private_key(key, priv.data(), &n) > 0 &&
         EVP_PKEY_get_raw_public_key(key, pub.data(), &m) > 0 && n == 32 && m == 32;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// X25519 of our private key and the peer's share; none for a share of the
// wrong size or an all-zero result (which OpenSSL refuses).
std::optional<Bytes> x25519(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
    if (peer.size() != 32) return std::nullopt;
    EVP_PKEY* own =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
    EVP_PKEY* other =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    Bytes shared(32);
    size_t n = shared.size();
    bool ok = ctx && other && EVP_PKEY_derive_init(ctx) > 0 &&
              EVP_PKEY_derive_set_peer(ctx, other) > 0 &&
              EVP_PKEY_derive(ctx, shared.data(), &n) > 0 && n == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(other);
    if (!ok) {
        ERR_clear_error();
        OPENSSL_cleanse(shared.data(), shared.size());
        return std::nullopt;
    }
    return shared;
}

const char* curveNameOf(uint16_t group) {
    switch (group) {
        case kGroupP256:
            return "prime256v1";
        case kGroupP384:
            return "secp384r1";
        case kGroupP521:
            return "secp521r1";
        default:
            return nullptr;
    }
}
size_t ecdhLengthOf(uint16_t group) {
    return group == kGroupP256 ? 32 : group == kGroupP384 ? 48 : 66;
}

}  // namespace

// One direction's record protection. The cipher context keeps the key
// schedule from its one initialisation; each record sets only its nonce.
struct QVTLS13HandshakeEngine::Keys {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<uint8_t, 12> iv{};
    uint64_t seq = 0;
    bool ready = false;

    Keys(uint16_t suite, std::span<const uint8_t> secret, bool encrypt) {
        const EVP_MD* md = hashOf(suite);
        const EVP_CIPHER* cipher = cipherOf(suite);
        Bytes key = expandLabel(md, secret, "key", {},
                                static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
        Bytes ivBytes = expandLabel(md, secret, "iv", {}, iv.size());
        ctx = EVP_CIPHER_CTX_new();
        if (ctx && ivBytes.size() == iv.size() && !key.empty()) {
            std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
            ready =
                EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) > 0 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
                EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) > 0;
        }
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(ivBytes.data(), ivBytes.size());
    }
    ~Keys() {
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(iv.data(), iv.size());
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    std::array<uint8_t, 12> nonce() const {
        std::array<uint8_t, 12> n = iv;
        for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
        return n;
    }

    // Appends one record carrying `plaintext` as `type` to `out`.
    bool sealInto(Bytes& out, uint8_t type, std::span<const uint8_t> plaintext) {
        const size_t length = plaintext.size() + 1 + 16;
        const size_t at = out.size();
        out.resize(at + 5 + length);
        uint8_t* header = out.data() + at;
        header[0] = kApplicationData;
        header[1] = 3;
        header[2] = 3;
        header[3] = static_cast<uint8_t>(length >> 8);
        header[4] = static_cast<uint8_t>(length);
        uint8_t* body = header + 5;
        const auto n = nonce();
        int outLen = 0, typeLen = 0, finLen = 0;
        bool ok =
            ready && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, n.data(), 1) > 0 &&
            EVP_CipherUpdate(ctx, nullptr, &outLen, header, 5) > 0 &&
            EVP_CipherUpdate(ctx, body, &outLen, plaintext.data(),
                             static_cast<int>(plaintext.size())) > 0 &&
            EVP_CipherUpdate(ctx, body + outLen, &typeLen, &type, 1) > 0 &&
            EVP_CipherFinal_ex(ctx, body + outLen + typeLen, &finLen) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body + plaintext.size() + 1) > 0;
        ++seq;
        if (!ok) out.resize(at);
        return ok;
    }

    // Opens a protected body under `header` (the AAD) into `plain`, which
    // has room for the body less its tag and may be the body itself; the
    // sequence number advances whether or not it opens.
    bool openInto(std::span<const uint8_t> header, std::span<const uint8_t> body, uint8_t* plain) {
        const auto n = nonce();
        ++seq;
        if (!ready || body.size() < 16) return false;
        const size_t cipherLength = body.size() - 16;
        int outLen = 0, finLen = 0;
        const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, n.data(), 0) > 0 &&
                        EVP_CipherUpdate(ctx, nullptr, &outLen, header.data(),
                                         static_cast<int>(header.size())) > 0 &&
                        EVP_CipherUpdate(ctx, plain, &outLen, body.data(),
                                         static_cast<int>(cipherLength)) > 0 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                            const_cast<uint8_t*>(body.data() + cipherLength)) > 0 &&
                        EVP_CipherFinal_ex(ctx, plain + outLen, &finLen) == 1;
        if (!ok) OPENSSL_cleanse(plain, cipherLength);
        return ok;
    }

    // The same, appending the inner plaintext to `out`; nothing is appended
    // when it does not open.
    bool open(std::span<const uint8_t> header, std::span<const uint8_t> body, Bytes& out) {
        if (body.size() < 16) return openInto(header, body, nullptr);
        const size_t at = out.size();
        out.resize(at + body.size() - 16);
        const bool ok = openInto(header, body, out.data() + at);
        if (!ok) out.resize(at);
        return ok;
    }
};

// The running transcript hash; a copy is finished for each hash taken.
struct QVTLS13HandshakeEngine::Transcript {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = nullptr;
    ~Transcript() { EVP_MD_CTX_free(ctx); }
    void restart(const EVP_MD* digest) {
        md = digest;
        if (ctx) EVP_DigestInit_ex(ctx, md, nullptr);
    }
    void update(std::span<const uint8_t> bytes) {
        if (ctx && md && !bytes.empty()) EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    }
    Bytes final() const {
        if (!ctx || !md) return {};
        Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
        unsigned int n = 0;
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        const bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx) > 0 &&
                        EVP_DigestFinal_ex(copy, out.data(), &n) > 0;
        EVP_MD_CTX_free(copy);
        if (!ok) return {};
        return out;
    }
};

struct QVTLS13HandshakeEngine::ECKey {
    EVP_PKEY* key = nullptr;
    ~ECKey() { EVP_PKEY_free(key); }
};

int64_t QVTLS13HandshakeEngine::logSection() { return QVLogSectionMitM; }

Bytes QVTLS13HandshakeEngine::handshakeRecord(std::span<const uint8_t> message,
                                              uint16_t recordVersion) {
    Bytes record;
    record.reserve(message.size() + 5);
    put8(record, kHandshake);
    put16(record, recordVersion);
    put16(record, static_cast<uint16_t>(message.size()));
    putBytes(record, message);
    return record;
}

QVTLS13HandshakeEngine::QVTLS13HandshakeEngine(
    std::string serverName, std::vector<std::string> alpn, uint64_t fingerprint,
    const Bytes32& clientRandom, const Bytes32& sessionId, const Bytes32& x25519PubKey,
    std::optional<GreaseSeed> greaseSeed, SessionIdMutator sessionIdMutator)
    : serverName_(std::move(serverName)),
      alpn_(std::move(alpn)),
      fingerprint_(fingerprint),
      clientRandom_(clientRandom),
      sessionId_(sessionId),
      ourPubKey_(x25519PubKey),
      greaseSeed_(greaseSeed),
      sessionIdMutator_(std::move(sessionIdMutator)),
      transcript_(std::make_unique<Transcript>()) {}

QVTLS13HandshakeEngine::~QVTLS13HandshakeEngine() {
    OPENSSL_cleanse(ourPrivKey_.data(), ourPrivKey_.size());
    OPENSSL_cleanse(pqX25519Priv_.data(), pqX25519Priv_.size());
    for (Bytes* secret : {&sharedSecret_, &hsSecret_, &clientHSTrafficSecret_,
                          &serverHSTrafficSecret_, &pendingAppData_, &hsPlaintextBuf_})
        OPENSSL_cleanse(secret->data(), secret->size());
}

bool QVTLS13HandshakeEngine::fail(std::string reason) {
    if (stage_ != 4) failure_ = std::move(reason);
    stage_ = 4;
    return false;
}

std::string QVTLS13HandshakeEngine::loggedName() const {
    if (serverName_.empty()) return "unknown host";
    return QVLogManager::boundedString(serverName_, 253);
}

Bytes QVTLS13HandshakeEngine::transcriptHash() const { return transcript_->final(); }

// --- ClientHello

bool QVTLS13HandshakeEngine::generateECKey(uint16_t group) {
    clearECKey();
    const char* curve = curveNameOf(group);
    if (!curve) return false;
    auto made = std::make_unique<ECKey>();
    made->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    unsigned char* point = nullptr;
    const size_t length = made->key ? EVP_PKEY_get1_encoded_public_key(made->key, &point) : 0;
    // Uncompressed points only: 0x04, then both coordinates.
    if (length == 0 || length > 133 || point[0] != 0x04) {
        OPENSSL_free(point);
        ERR_clear_error();
        return false;
    }
    ecPubKey_.assign(point, point + length);
    OPENSSL_free(point);
    ecKey_ = std::move(made);
    ecKeyGroup_ = group;
    return true;
}

void QVTLS13HandshakeEngine::clearECKey() {
    ecKey_.reset();
    ecKeyGroup_ = 0;
    ecPubKey_.clear();
}

// A builder for one hello of this handshake: the second hello is made with
// the same arguments as the first. The hybrid share goes along whenever one
// was made for the first hello.
std::unique_ptr<QVuTLSClientHelloBuilder> QVTLS13HandshakeEngine::makeBuilder() const {
    std::optional<QVuTLSClientHelloBuilder::GreaseSeed> seed;
    // A zero first value means no seed was given: the builder draws its own.
    if (greaseSeed_ && (*greaseSeed_)[0] != 0) seed = *greaseSeed_;
    auto builder = std::make_unique<QVuTLSClientHelloBuilder>(
        serverName_, alpn_, fingerprint_, clientRandom_, sessionId_, ourPubKey_, seed);
    if (mlkem_) {
        Bytes hybrid = mlkem_->encapsulationKey();
        putBytes(hybrid, pqX25519Pub_);
        builder->setPostQuantumKeyShare(std::move(hybrid));
    }
    return builder;
}

std::optional<Bytes> QVTLS13HandshakeEngine::frameClientHello(Bytes body) {
    if (sessionIdMutator_)
        return sessionIdMutator_(body, QVuTLSClientHelloBuilder::sessionIdOffsetInBody(),
                                 ourPrivKey_, clientRandom_);
    Bytes message;
    message.reserve(body.size() + 4);
    put8(message, kClientHello);
    put24(message, body.size());
    putBytes(message, body);
    return message;
}

std::optional<Bytes> QVTLS13HandshakeEngine::buildClientHelloHandshakeMessage() {
    if (!x25519KeyPair(ourPrivKey_, ourPubKey_)) {
        failure_ = "no X25519 key pair";
        return std::nullopt;
    }
    if (fingerprint_ == 1) generateECKey(kGroupP256);
    // The hybrid share has no room beside a session id sealed by the hook.
    if (offerPostQuantumKeyShare_ && !sessionIdMutator_) {
        mlkem_ = QVMLKEM768::create();
        if (mlkem_ && (mlkem_->encapsulationKey().size() != kMLKEMEncapsulationKeyLength ||
                       !x25519KeyPair(pqX25519Priv_, pqX25519Pub_)))
            mlkem_.reset();
    }
    auto builder = makeBuilder();
    if (fingerprint_ == 1 && ecKeyGroup_ == kGroupP256)
        builder->setAdditionalKeyShareGroup(kGroupP256, ecPubKey_);
    if (echConfig_) return buildECHClientHelloHandshakeMessage(*builder);
    auto body = builder->buildClientHelloBody();
    if (!body) return std::nullopt;
    return frameClientHello(std::move(*body));
}

void QVTLS13HandshakeEngine::onClientHelloSent(const Bytes& message) {
    sentClientHello_ = message;
    stage_ = 1;
}

std::optional<Bytes> QVTLS13HandshakeEngine::buildHelloRetryClientHelloHandshakeMessage() {
    if (!needsHelloRetry_) return std::nullopt;
    // The retry decision made the key for the group asked for.
    if (ecPubKey_.empty() || ecKeyGroup_ != retryGroup_) return std::nullopt;
    auto builder = makeBuilder();
    builder->configureHelloRetryWithGroup(retryGroup_, ecPubKey_, retryCookie_.value_or(Bytes{}));
    auto body = builder->buildClientHelloBody();
    if (!body) return std::nullopt;
    auto message = frameClientHello(std::move(*body));
    if (!message) return std::nullopt;
    transcript_->update(*message);
    needsHelloRetry_ = false;
    if (stage_ != 4) stage_ = 1;
    return message;
}

// --- record intake

bool QVTLS13HandshakeEngine::processRecordBytes(std::span<const uint8_t> bytes) {
    if (stage_ == 4) return false;
    putBytes(readBuf_, bytes);
    return processRecords();
}

bool QVTLS13HandshakeEngine::processHandshakeRecord(std::span<const uint8_t> body,
                                                    uint8_t recordType) {
    if (stage_ == 4) return false;
    if (body.size() > 0xFFFF) return fail("record too long");
    Bytes record{recordType, 3, 3};
    put16(record, static_cast<uint16_t>(body.size()));
    putBytes(readBuf_, record);
    putBytes(readBuf_, body);
    return processRecords();
}

std::optional<Bytes> QVTLS13HandshakeEngine::takeUnconsumedBytes() {
    if (readBuf_.empty()) return std::nullopt;
    Bytes out;
    out.swap(readBuf_);
    return out;
}

std::optional<Bytes32> QVTLS13HandshakeEngine::serverRandom() const {
    if (!serverRandomKnown_) return std::nullopt;
    return serverRandom_;
}

bool QVTLS13HandshakeEngine::processRecords() {
    if (stage_ == 3) return drainAppRecords();
    size_t at = 0;
    auto consume = [this, &at] {
        readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(at));
    };
    bool ok = true;
    while (!serverFinishedVerified_ && readBuf_.size() - at >= 5) {
        const uint8_t* h = readBuf_.data() + at;
        const size_t length = (size_t(h[3]) << 8) | h[4];
        if (readBuf_.size() - at < 5 + length) break;
        // A copy: a handler may not keep pointers into the buffer it runs on.
        const Bytes record(h, h + 5 + length);
        const std::span<const uint8_t> header(record.data(), 5), body(record.data() + 5, length);
        switch (record[0]) {
            case kHandshake:
                ok = handleServerHello(body);
                break;
            case kApplicationData: {
                std::optional<Bytes> transformed;
                if (applicationRecordTransform_) transformed = applicationRecordTransform_(body);
                if (transformed) {
                    if (transformed->size() > 0xFFFF) {
                        ok = fail("transformed record too long");
                        break;
                    }
                    const uint8_t aad[5] = {kApplicationData, 3, 3,
                                            static_cast<uint8_t>(transformed->size() >> 8),
                                            static_cast<uint8_t>(transformed->size())};
                    ok = handleEncryptedHandshake(aad, *transformed);
                } else if (body.size() > 3 && body[0] == kServerHello &&
                           body.size() >= get24(body, 1) + 4) {
                    // A plaintext ServerHello some servers wrap as application data.
                    ok = handleServerHello(body);
                } else {
                    ok = handleEncryptedHandshake(header, body);
                }
                break;
            }
            case kAlert:
                if (body.size() >= 2)
                    ENGINE_LOG(QVLogLevelWarning, "uTLS: alert lvl=%u desc=%u for %s",
                               unsigned(body[0]), unsigned(body[1]), loggedName().c_str());
                ok = fail("alert from the server");
                break;
            default:
                break;  // ChangeCipherSpec of the middlebox compatibility mode
        }
        if (!ok) {
            stage_ = 4;
            if (failure_.empty()) failure_ = "malformed handshake record";
            consume();
            return false;
        }
        at += 5 + length;
        if (serverFinishedVerified_ || needsHelloRetry_) break;
        if (readBuf_.size() - at <= 4) break;
    }
    consume();
    return true;
}

bool QVTLS13HandshakeEngine::handleServerHello(std::span<const uint8_t> record) {
    // A ServerHello after one was accepted would restart the key schedule
    // under the handshake already in flight.
    if (serverRandomKnown_) return fail("a second ServerHello");
    if (record.size() <= 5 || record[0] != kServerHello) return fail("malformed ServerHello");
    const size_t L = get24(record, 1);
    if (record.size() < L + 4 || L < 38) return fail("malformed ServerHello");
    const std::span<const uint8_t> message = record.first(L + 4);
    const std::span<const uint8_t> body = message.subspan(4);
    const auto random = body.subspan(2, 32);
    const bool retry = std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom));
    const size_t sessionIdLength = body[34];
    if (sessionIdLength + 38 > L) return fail("malformed ServerHello");
    const uint16_t suite = get16(body, 35 + sessionIdLength);
    if (helloRetryHandled_ && suite != helloRetryCipherSuite_) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: %s changed cipher suite after its HelloRetryRequest",
                   loggedName().c_str());
        return fail("cipher suite changed after the HelloRetryRequest");
    }
    if (!updateCipherFromServerHelloCipher(suite)) return fail("unsupported cipher suite");
    if (!retry) {
        if (!helloRetryHandled_) {
            transcript_->restart(hashOf(suite_));
            transcript_->update(sentClientHello_);
        }
        transcript_->update(message);
    } else if (helloRetryHandled_) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: %s sent a second HelloRetryRequest",
                   loggedName().c_str());
        return fail("a second HelloRetryRequest");
    } else {
        // The first ClientHello enters as the synthetic message_hash.
        transcript_->restart(hashOf(suite_));
        const Bytes first = digest(hashOf(suite_), sentClientHello_);
        const uint8_t header[4] = {0xFE, 0, 0, static_cast<uint8_t>(first.size())};
        transcript_->update(header);
        transcript_->update(first);
        transcript_->update(message);
    }

    // Extensions.
    size_t at = 38 + sessionIdLength;
    if (at + 2 > L) return fail("malformed ServerHello");
    const size_t extensionsLength = get16(body, at);
    at += 2;
    if (at + extensionsLength > L) return fail("malformed ServerHello");
    const auto block = body.subspan(at, extensionsLength);
    uint16_t selectedGroup = 0;
    std::optional<Bytes> cookie;
    for (size_t p = 0; p < block.size();) {
        if (block.size() - p < 4) return fail("malformed ServerHello extension");
        const uint16_t type = get16(block, p);
        const size_t length = get16(block, p + 2);
        if (block.size() - p - 4 < length) return fail("malformed ServerHello extension");
        const auto data = block.subspan(p + 4, length);
        p += 4 + length;
        if (type == 0x0033 && !retry) {
            if (data.size() < 4) continue;
            const size_t keyLength = get16(data, 2);
            if (keyLength == 0 || data.size() - 4 < keyLength) continue;
            serverKeyShareGroup_ = get16(data, 0);
            serverKeyShare_.assign(data.begin() + 4,
                                   data.begin() + 4 + static_cast<ptrdiff_t>(keyLength));
            gotServerKeyShare_ = true;
        } else if (type == 0x0033 && retry) {
            if (data.size() >= 2) selectedGroup = get16(data, 0);
        } else if (type == 0x002c && retry) {
            if (data.size() < 2) continue;
            const size_t cookieLength = get16(data, 0);
            if (cookieLength + 2 > data.size()) continue;
            cookie =
                Bytes(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(cookieLength));
        }
    }

    if (retry) {
        helloRetryCipherSuite_ = suite;
        return prepareHelloRetry(selectedGroup, std::move(cookie));
    }
    std::copy(random.begin(), random.end(), serverRandom_.begin());
    serverRandomKnown_ = true;
    if (echConfig_ && !sentInnerClientHello_.empty() && !helloRetryHandled_)
        checkECHAcceptance(message);
    if (!deriveHandshakeKeys()) return fail(failure_.empty() ? "no handshake keys" : failure_);
    stage_ = 2;
    return true;
}

bool QVTLS13HandshakeEngine::prepareHelloRetry(uint16_t group, std::optional<Bytes> cookie) {
    const std::string name = loggedName();
    if (echConfig_) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: %s sent a HelloRetryRequest while ECH was in use; refusing to retry, "
                   "because the second ClientHello would carry the real name in the clear",
                   name.c_str());
        return fail("HelloRetryRequest while ECH was in use");
    }
    const bool alreadyCarried = group == kGroupX25519 ||
                                (group == kGroupP256 && fingerprint_ == 1) ||
                                (group == kGroupX25519MLKEM768 && mlkem_);
    if (group == kGroupX25519) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: HelloRetryRequest from %s asked for group 0x%04x, which the first hello "
                   "already carried",
                   name.c_str(), unsigned(group));
        return fail("HelloRetryRequest for a group already offered");
    }
    if (group == 0) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: HelloRetryRequest from %s named no group",
                   name.c_str());
        return fail("HelloRetryRequest named no group");
    }
    if (alreadyCarried) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: HelloRetryRequest from %s asked for group 0x%04x, which the first hello "
                   "already carried",
                   name.c_str(), unsigned(group));
        return fail("HelloRetryRequest for a group already offered");
    }
    const bool advertised = group == kGroupP256 || group == kGroupP384 ||
                            (group == kGroupP521 && fingerprint_ >= 1 && fingerprint_ <= 3);
    if (!advertised) {
        ENGINE_LOG(
            QVLogLevelWarning,
            "uTLS: HelloRetryRequest from %s asked for group 0x%04x, which was never offered",
            name.c_str(), unsigned(group));
        return fail("HelloRetryRequest for a group never offered");
    }
    if (!generateECKey(group)) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: cannot produce a key share for group 0x%04x requested by %s",
                   unsigned(group), name.c_str());
        return fail("no key share for the HelloRetryRequest");
    }
    retryGroup_ = group;
    retryCookie_ = std::move(cookie);
    helloRetryHandled_ = true;
    needsHelloRetry_ = true;
    return true;
}

// --- key schedule

bool QVTLS13HandshakeEngine::updateCipherFromServerHelloCipher(uint16_t suite) {
    if (suite != 0x1301 && suite != 0x1302 && suite != 0x1303) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: unsupported TLS cipher 0x%04x for %s", unsigned(suite),
                   loggedName().c_str());
        return false;
    }
    suite_ = suite;
    return true;
}

bool QVTLS13HandshakeEngine::deriveSharedSecret() {
    OPENSSL_cleanse(sharedSecret_.data(), sharedSecret_.size());
    sharedSecret_.clear();
    const uint16_t group = serverKeyShareGroup_;
    if (group == kGroupX25519) {
        auto shared = x25519(ourPrivKey_, serverKeyShare_);
        if (!shared) return false;
        sharedSecret_ = std::move(*shared);
        return true;
    }
    if (group == kGroupP256 || group == kGroupP384 || group == kGroupP521) {
        if (serverKeyShare_.empty()) return false;
        if (!ecKey_ || ecKeyGroup_ != group) {
            ENGINE_LOG(QVLogLevelWarning,
                       "uTLS: %s selected group 0x%04x, which we hold no private key for",
                       loggedName().c_str(), unsigned(group));
            return false;
        }
        char* curve = const_cast<char*>(curveNameOf(group));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, serverKeyShare_.data(),
                                              serverKeyShare_.size()),
            OSSL_PARAM_construct_end()};
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        bool ok = build && EVP_PKEY_fromdata_init(build) > 0 &&
                  EVP_PKEY_fromdata(build, &peer, EVP_PKEY_PUBLIC_KEY, params) > 0;
        EVP_PKEY_CTX* derive = ok ? EVP_PKEY_CTX_new(ecKey_->key, nullptr) : nullptr;
        Bytes shared(ecdhLengthOf(group));
        size_t length = shared.size();
        ok = ok && derive && EVP_PKEY_derive_init(derive) > 0 &&
             EVP_PKEY_derive_set_peer(derive, peer) > 0 &&
             EVP_PKEY_derive(derive, shared.data(), &length) > 0 && length == shared.size();
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_CTX_free(build);
        EVP_PKEY_free(peer);
        if (!ok) {
            ERR_clear_error();
            OPENSSL_cleanse(shared.data(), shared.size());
            return false;
        }
        sharedSecret_ = std::move(shared);
        return true;
    }
    if (group == kGroupX25519MLKEM768) {
        if (!mlkem_ || serverKeyShare_.size() != kHybridServerShareLength) return false;
        const std::span<const uint8_t> share(serverKeyShare_);
        auto kem = mlkem_->decapsulate(share.first(kMLKEMCiphertextLength));
        if (!kem || kem->size() != 32) return false;
        auto classic = x25519(pqX25519Priv_, share.subspan(kMLKEMCiphertextLength));
        if (!classic) {
            OPENSSL_cleanse(kem->data(), kem->size());
            return false;
        }
        sharedSecret_ = std::move(*kem);
        putBytes(sharedSecret_, *classic);
        OPENSSL_cleanse(classic->data(), classic->size());
        return true;
    }
    return false;
}

bool QVTLS13HandshakeEngine::deriveHandshakeKeys() {
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = hashLenOf(suite_);
    const Bytes empty = digest(md, {});
    const Bytes zeros(hashLen, 0);
    Bytes early = tls13_hkdf_extract(md, zeros, zeros);
    Bytes derived = expandLabel(md, early, "derived", empty, hashLen);
    if (!gotServerKeyShare_) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: %s returned no key_share, i.e. it did not negotiate TLS 1.3; this "
                   "engine speaks TLS 1.3 only",
                   loggedName().c_str());
        failure_ = "the server returned no key share";
        return false;
    }
    if (!deriveSharedSecret()) {
        if (failure_.empty()) failure_ = "the key exchange failed";
        return false;
    }
    hsSecret_ = tls13_hkdf_extract(md, derived, sharedSecret_);
    OPENSSL_cleanse(sharedSecret_.data(), sharedSecret_.size());
    const Bytes hash = transcriptHash();
    clientHSTrafficSecret_ = expandLabel(md, hsSecret_, "c hs traffic", hash, hashLen);
    serverHSTrafficSecret_ = expandLabel(md, hsSecret_, "s hs traffic", hash, hashLen);
    read_ = std::make_unique<Keys>(suite_, serverHSTrafficSecret_, false);
    write_ = std::make_unique<Keys>(suite_, clientHSTrafficSecret_, true);
    return read_->ready && write_->ready;
}

void QVTLS13HandshakeEngine::deriveApplicationKeys() {
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = hashLenOf(suite_);
    const Bytes zeros(hashLen, 0);
    Bytes derived = expandLabel(md, hsSecret_, "derived", digest(md, {}), hashLen);
    Bytes master = tls13_hkdf_extract(md, derived, zeros);
    const Bytes hash = transcriptHash();
    Bytes clientSecret = expandLabel(md, master, "c ap traffic", hash, hashLen);
    Bytes serverSecret = expandLabel(md, master, "s ap traffic", hash, hashLen);
    write_ = std::make_unique<Keys>(suite_, clientSecret, true);
    read_ = std::make_unique<Keys>(suite_, serverSecret, false);
    for (Bytes* secret : {&master, &clientSecret, &serverSecret, &hsSecret_})
        OPENSSL_cleanse(secret->data(), secret->size());
}

// --- the server's encrypted flight

bool QVTLS13HandshakeEngine::handleEncryptedHandshake(std::span<const uint8_t> header,
                                                      std::span<const uint8_t> body) {
    if (body.size() < 17) return fail("encrypted record too short");
    Bytes plain;
    if (!read_ || !read_->open(header, body, plain)) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: HS decrypt fail for %s", loggedName().c_str());
        return fail("handshake record could not be decrypted");
    }
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    if (plain.empty() || plain.back() != kHandshake) return fail("unexpected inner record type");
    plain.pop_back();
    if (hsPlaintextBuf_.size() + plain.size() > kMaxHandshakeFlight)
        return fail("handshake flight too long");
    putBytes(hsPlaintextBuf_, plain);

    const std::span<const uint8_t> buffered(hsPlaintextBuf_);
    size_t at = 0;
    while (buffered.size() - at >= 4) {
        const uint8_t type = buffered[at];
        if (type < 1 || type > 20) return true;
        const size_t length = get24(buffered, at + 1);
        if (buffered.size() - at - 4 < length) return true;
        at += 4 + length;
        if (type == kFinished) {
            if (!processHandshakeFlight(buffered.first(at))) return false;
            stage_ = 1;
            return true;
        }
    }
    return true;
}

bool QVTLS13HandshakeEngine::processHandshakeFlight(std::span<const uint8_t> flight) {
    const std::string name = loggedName();
    const size_t hashLen = hashLenOf(suite_);
    for (size_t at = 0; flight.size() - at >= 4;) {
        const uint8_t type = flight[at];
        const size_t length = get24(flight, at + 1);
        const auto message = flight.subspan(at, 4 + length);
        const auto body = message.subspan(4);
        at += 4 + length;
        switch (type) {
            case kEncryptedExtensions: {
                if (echConfig_) parseEchRetryConfigs(body);
                // The protocol the server picked, if any.
                Reader r{body};
                Reader ex{r.vec(2)};
                while (r.ok && ex.ok && !ex.done()) {
                    const uint16_t kind = static_cast<uint16_t>(ex.u(2));
                    Reader v{ex.vec(2)};
                    if (kind != 0x0010) continue;
                    Reader list{v.vec(2)};
                    auto protocol = list.vec(1);
                    if (list.ok) alpnSelected_.assign(protocol.begin(), protocol.end());
                }
                break;
            }
            case kCertificate:
                certChainDER_ = parseCertificateEntriesFromMessageBody(body);
                leaf_.reset();
                if (!certChainDER_.empty() &&
                    certChainDER_[0].size() <= size_t(std::numeric_limits<long>::max())) {
                    const unsigned char* der = certChainDER_[0].data();
                    leaf_.reset(
                        d2i_X509(nullptr, &der, static_cast<long>(certChainDER_[0].size())));
                    ERR_clear_error();
                }
                break;
            case kCertificateVerify: {
                const Bytes hash = transcriptHash();
                const bool valid =
                    leaf_ && verifyCertificateVerifySignature(body, leaf_.get(), hash);
                if (valid) {
                    certificateVerifyVerified_ = true;
                } else if (skipPeerAuthentication_) {
                    ENGINE_LOG(QVLogLevelWarning,
                               "uTLS: server CertificateVerify did not validate for %s (ignored, "
                               "peer authentication is disabled)",
                               name.c_str());
                } else {
                    ENGINE_LOG(QVLogLevelWarning,
                               "uTLS: server CertificateVerify did not validate for %s",
                               name.c_str());
                    return fail("the server's CertificateVerify does not verify");
                }
                break;
            }
            case kFinished: {
                if (length != hashLen) {
                    ENGINE_LOG(QVLogLevelWarning, "uTLS: server Finished length mismatch for %s",
                               name.c_str());
                    return fail("the server's Finished has the wrong length");
                }
                const EVP_MD* md = hashOf(suite_);
                Bytes key = expandLabel(md, serverHSTrafficSecret_, "finished", {}, hashLen);
                const Bytes expected = tls13_hmac(md, key, transcriptHash());
                OPENSSL_cleanse(key.data(), key.size());
                if (expected.size() != body.size() ||
                    CRYPTO_memcmp(expected.data(), body.data(), body.size()) != 0) {
                    ENGINE_LOG(QVLogLevelWarning, "uTLS: server Finished verify failed for %s",
                               name.c_str());
                    return fail("the server's Finished does not verify");
                }
                serverFinishedVerified_ = true;
                transcript_->update(message);
                return true;
            }
            default:
                break;  // CertificateRequest and the like: the client sends no certificate
        }
        transcript_->update(message);
    }
    return fail("no Finished in the server's flight");
}

// --- Encrypted Client Hello

std::optional<Bytes> QVTLS13HandshakeEngine::buildECHClientHelloHandshakeMessage(
    QVuTLSClientHelloBuilder& builder) {
    builder.configureECHWithConfig(echConfig_, innerRandom_, echPublicName_);
    auto inner = builder.buildEncodedClientHelloInner();
    if (!inner) return std::nullopt;
    size_t payloadOffset = size_t(std::numeric_limits<int64_t>::max());
    size_t payloadLength = 0;
    auto outer =
        builder.buildOuterClientHelloBodyWithECHInner(*inner, &payloadOffset, &payloadLength);
    if (!outer || payloadLength != inner->size() + 16) return std::nullopt;
    if (payloadOffset == size_t(std::numeric_limits<int64_t>::max()) || payloadOffset < 34 ||
        payloadOffset > outer->size() || outer->size() - payloadOffset < payloadLength) {
        ENGINE_LOG(QVLogLevelWarning,
                   "uTLS: could not place the encrypted_client_hello extension for %s",
                   loggedName().c_str());
        return std::nullopt;
    }
    static constexpr std::string_view kInfoLabel("tls ech");
    Bytes info(kInfoLabel.begin(), kInfoLabel.end());
    info.push_back(0);
    putBytes(info, echConfig_->rawBytes());
    const QVECHCipherSuite suite = echConfig_->firstSupportedCipherSuite();
    auto context = QVHPKE::setupBaseS(echConfig_->publicKey(), echConfig_->kemId(), suite.kdfId(),
                                      suite.aeadId(), info);
    if (!context || context->enc().size() != 32) return std::nullopt;
    // The enc field sits before the payload's two length bytes.
    std::copy(context->enc().begin(), context->enc().end(),
              outer->begin() + static_cast<ptrdiff_t>(payloadOffset - 34));
    // The AAD is the outer body with the payload still zeros.
    const Bytes aad = *outer;
    auto sealed = context->seal(aad, *inner);
    if (!sealed || sealed->size() != payloadLength) return std::nullopt;
    std::copy(sealed->begin(), sealed->end(),
              outer->begin() + static_cast<ptrdiff_t>(payloadOffset));
    sentInnerClientHello_ = reconstructInnerHandshakeMessage(*inner, sessionId_);
    Bytes message;
    message.reserve(outer->size() + 4);
    put8(message, kClientHello);
    put24(message, outer->size());
    putBytes(message, *outer);
    return message;
}

// The inner ClientHello as the server rebuilds it from the encoded one: the
// outer session id in place of the empty one, the padding dropped.
Bytes QVTLS13HandshakeEngine::reconstructInnerHandshakeMessage(std::span<const uint8_t> encoded,
                                                               const Bytes32& outerSessionId) {
    const Bytes copy(encoded.begin(), encoded.end());
    if (encoded.size() < 37) return copy;
    const size_t suitesLength = get16(encoded, 35);
    if (encoded.size() < 41 + suitesLength) return copy;
    const size_t extensionsLength = get16(encoded, 39 + suitesLength);
    const size_t tail = suitesLength + extensionsLength + 6;
    // An encoded body whose extensions overrun it cannot be rebuilt.
    if (encoded.size() - 35 < tail) return copy;
    Bytes body;
    body.reserve(35 + 32 + tail);
    putBytes(body, encoded.first(34));
    put8(body, 32);
    putBytes(body, outerSessionId);
    putBytes(body, encoded.subspan(35, tail));
    Bytes message;
    put8(message, kClientHello);
    put24(message, body.size());
    putBytes(message, body);
    return message;
}

void QVTLS13HandshakeEngine::checkECHAcceptance(std::span<const uint8_t> serverHello) {
    if (serverHello.size() < 38) return;
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = hashLenOf(suite_);
    Bytes masked(serverHello.begin(), serverHello.end());
    std::fill(masked.begin() + 30, masked.begin() + 38, 0);
    Bytes both = sentInnerClientHello_;
    putBytes(both, masked);
    const Bytes hash = digest(md, both);
    Bytes prk = tls13_hkdf_extract(md, Bytes(hashLen, 0), innerRandom_);
    const Bytes confirmation = expandLabel(md, prk, "ech accept confirmation", hash, 8);
    OPENSSL_cleanse(prk.data(), prk.size());
    if (confirmation.size() == 8 &&
        CRYPTO_memcmp(confirmation.data(), serverHello.data() + 30, 8) == 0) {
        transcript_->restart(md);
        transcript_->update(sentInnerClientHello_);
        transcript_->update(serverHello);
        echAccepted_ = true;
        return;
    }
    echRejected_ = true;
    ENGINE_LOG(QVLogLevelTrace,
               "uTLS: ECH rejected by %s (accept_confirmation mismatch); downgrading to outer TLS",
               loggedName().c_str());
}

void QVTLS13HandshakeEngine::parseEchRetryConfigs(std::span<const uint8_t> body) {
    if (body.size() < 2) return;
    const size_t total = get16(body, 0);
    if (total > body.size() - 2) return;
    const auto block = body.subspan(2, total);
    for (size_t at = 0; block.size() - at >= 4;) {
        const uint16_t type = get16(block, at);
        const size_t length = get16(block, at + 2);
        if (block.size() - at - 4 < length) return;
        const auto data = block.subspan(at + 4, length);
        at += 4 + length;
        if (type != 0xFE0D || data.size() <= 1) continue;
        const size_t listLength = get16(data, 0);
        if (listLength + 2 > data.size()) continue;
        ENGINE_LOG(QVLogLevelTrace,
                   "uTLS: %s offered ECH retry_configs (%u bytes); the configured ECHConfig may "
                   "be stale. Consider refreshing.",
                   loggedName().c_str(), unsigned(listLength));
        return;
    }
}

// --- client Finished and application data

std::optional<Bytes> QVTLS13HandshakeEngine::buildClientFinishedRecord() {
    if (!serverFinishedVerified_ || stage_ == 3 || stage_ == 4 || !write_) return std::nullopt;
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = hashLenOf(suite_);
    const Bytes hash = transcriptHash();
    Bytes key = expandLabel(md, clientHSTrafficSecret_, "finished", {}, hashLen);
    Bytes message;
    put8(message, kFinished);
    put24(message, hashLen);
    putBytes(message, tls13_hmac(md, key, hash));
    OPENSSL_cleanse(key.data(), key.size());
    Bytes record;
    if (!write_->sealInto(record, kHandshake, message)) return std::nullopt;
    deriveApplicationKeys();
    transcript_->update(message);
    stage_ = 3;
    return record;
}

std::optional<Bytes> QVTLS13HandshakeEngine::encryptApplicationData(
    std::span<const uint8_t> bytes) {
    if (stage_ != 3 || !write_) return std::nullopt;
    Bytes out;
    const size_t records =
        bytes.empty() ? 1 : (bytes.size() + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext;
    out.reserve(bytes.size() + records * 22);
    size_t at = 0;
    do {
        const size_t piece = std::min(kMaxRecordPlaintext, bytes.size() - at);
        if (!write_->sealInto(out, kApplicationData, bytes.subspan(at, piece))) return std::nullopt;
        at += piece;
    } while (at < bytes.size());
    return out;
}

bool QVTLS13HandshakeEngine::drainAppRecords() {
    size_t at = 0;
    bool ok = true;
    // Plaintext is never longer than the records it comes from: one
    // allocation for the whole read, not one regrowth per record.
    pendingAppData_.reserve(pendingAppData_.size() + readBuf_.size());
    while (readBuf_.size() - at >= 5) {
        const size_t length = get16(readBuf_, at + 3);
        if (length > kMaxProtectedRecordBody) {
            ok = fail("record too long");
            break;
        }
        if (readBuf_.size() - at < 5 + length) break;
        bool failed = false;
        // Opened in place at the end of what waits to be drained.
        openApplicationRecord(std::span(readBuf_).subspan(at, 5 + length), pendingAppData_,
                              &failed);
        at += 5 + length;
        if (failed) {
            ok = fail(closeNotify_ ? "close_notify from the server"
                                   : "application record could not be read");
            break;
        }
        if (readBuf_.size() - at <= 4) break;
    }
    readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(at));
    return ok;
}

namespace {

// Whether a record's header can carry application data at all.
bool applicationRecordHeaderValid(std::span<const uint8_t> record) {
    if (record.size() < 22) return false;
    const size_t length = get16(record, 3);
    return length > 16 && length <= kMaxProtectedRecordBody && record.size() >= 5 + length &&
           record[0] == kApplicationData;
}

}  // namespace

size_t QVTLS13HandshakeEngine::takeOpenedContent(uint8_t* plain, size_t length,
                                                 bool* authenticationFailed) {
    size_t end = length;
    while (end > 0 && plain[end - 1] == 0) --end;
    const uint8_t type = end > 0 ? plain[end - 1] : 0;
    const size_t contentEnd = end > 0 ? end - 1 : 0;
    if (type == kApplicationData && contentEnd > 0) return contentEnd;
    if (type == kAlert && contentEnd == 2 && plain[1] == 0) closeNotify_ = true;
    // NewSessionTicket and KeyUpdate (22) are dropped: no resumption, no key
    // update here. An empty data record is nothing; anything else fails.
    if (type != kApplicationData && type != kHandshake) *authenticationFailed = true;
    OPENSSL_cleanse(plain, length);
    return 0;
}

bool QVTLS13HandshakeEngine::openApplicationRecord(std::span<const uint8_t> record, Bytes& out,
                                                   bool* authenticationFailed) {
    bool ignored = false;
    bool& failed = authenticationFailed ? *authenticationFailed : ignored;
    failed = false;
    if (!read_ || stage_ != 3 || !applicationRecordHeaderValid(record)) {
        failed = true;
        return false;
    }
    const size_t length = get16(record, 3);
    const size_t start = out.size();
    if (!read_->open(record.first(5), record.subspan(5, length), out)) {
        failed = true;
        return false;
    }
    const size_t content = takeOpenedContent(out.data() + start, out.size() - start, &failed);
    out.resize(start + content);
    return content > 0;
}

size_t QVTLS13HandshakeEngine::openApplicationRecordInPlace(std::span<uint8_t> record,
                                                            bool* authenticationFailed) {
    *authenticationFailed = false;
    if (!read_ || stage_ != 3 || !applicationRecordHeaderValid(record)) {
        *authenticationFailed = true;
        return 0;
    }
    const size_t length = get16(record, 3);
    uint8_t* body = record.data() + 5;
    if (!read_->openInto(record.first(5), record.subspan(5, length), body)) {
        *authenticationFailed = true;
        return 0;
    }
    return takeOpenedContent(body, length - 16, authenticationFailed);
}

bool QVTLS13HandshakeEngine::openApplicationBytes(Bytes& data) {
    if (stage_ != 3) {
        const bool ok = processRecordBytes(data);
        data = drainDecryptedAppData();
        return ok;
    }
    auto failure = [this] {
        return fail(closeNotify_ ? "close_notify from the server"
                                 : "application record could not be read");
    };
    bool ok = true;
    size_t at = 0;
    // A record the last read cut: completed from the front of this one and
    // opened aside, since its plaintext may be longer than what it takes here.
    straddlePlain_.clear();
    if (!readBuf_.empty()) {
        const size_t header = readBuf_.size() < 5 ? 5 - readBuf_.size() : 0;
        const size_t headerTake = std::min(header, data.size());
        readBuf_.insert(readBuf_.end(), data.begin(), data.begin() + ptrdiff_t(headerTake));
        at = headerTake;
        if (readBuf_.size() >= 5) {
            const size_t length = get16(readBuf_, 3);
            if (length > kMaxProtectedRecordBody) return fail("record too long");
            const size_t take = std::min(5 + length - readBuf_.size(), data.size() - at);
            readBuf_.insert(readBuf_.end(), data.begin() + ptrdiff_t(at),
                            data.begin() + ptrdiff_t(at + take));
            at += take;
            if (readBuf_.size() == 5 + length) {
                bool failed = false;
                openApplicationRecord(readBuf_, straddlePlain_, &failed);
                readBuf_.clear();
                if (failed) ok = failure();
            }
        }
    }
    // Every whole record after it is opened where it lies and its plaintext
    // moved down behind the last: the read's own buffer carries the data on.
    size_t written = 0;
    while (ok && data.size() - at >= 5) {
        const size_t length = get16(data, at + 3);
        if (length > kMaxProtectedRecordBody) {
            ok = fail("record too long");
            break;
        }
        if (data.size() - at < 5 + length) break;
        bool failed = false;
        const size_t content =
            openApplicationRecordInPlace(std::span(data).subspan(at, 5 + length), &failed);
        if (content > 0) std::memmove(data.data() + written, data.data() + at + 5, content);
        written += content;
        at += 5 + length;
        if (failed) ok = failure();
    }
    if (ok) readBuf_.insert(readBuf_.end(), data.begin() + ptrdiff_t(at), data.end());
    data.resize(written);
    if (!straddlePlain_.empty())
        data.insert(data.begin(), straddlePlain_.begin(), straddlePlain_.end());
    return ok;
}

std::optional<Bytes> QVTLS13HandshakeEngine::decryptApplicationRecord(
    std::span<const uint8_t> record) {
    Bytes plain;
    if (!openApplicationRecord(record, plain, nullptr)) return std::nullopt;
    return plain;
}

Bytes QVTLS13HandshakeEngine::drainDecryptedAppData() {
    Bytes out;
    out.swap(pendingAppData_);
    return out;
}

// --- server authentication

std::vector<Bytes> QVTLS13HandshakeEngine::parseCertificateEntriesFromMessageBody(
    std::span<const uint8_t> body) {
    std::vector<Bytes> chain;
    if (body.size() <= 3) return chain;
    const size_t contextLength = body[0];
    if (body.size() < 1 + contextLength + 3) return chain;
    const size_t listLength = get24(body, 1 + contextLength);
    const size_t listAt = 4 + contextLength;
    if (listLength > body.size() - listAt) return chain;
    const auto list = body.subspan(listAt, listLength);
    for (size_t at = 0; list.size() - at >= 3;) {
        const size_t certificateLength = get24(list, at);
        if (certificateLength == 0 || list.size() - at - 3 < certificateLength) break;
        const auto certificate = list.subspan(at + 3, certificateLength);
        at += 3 + certificateLength;
        if (list.size() - at < 2) break;
        const size_t extensionsLength = get16(list, at);
        if (list.size() - at - 2 < extensionsLength) break;
        at += 2 + extensionsLength;
        chain.emplace_back(certificate.begin(), certificate.end());
    }
    return chain;
}

void QVTLS13HandshakeEngine::X509Free::operator()(x509_st* certificate) const {
    X509_free(certificate);
}

bool QVTLS13HandshakeEngine::verifyCertificateVerifySignature(
    std::span<const uint8_t> body, std::span<const uint8_t> leafDER,
    std::span<const uint8_t> transcriptHash) {
    if (leafDER.empty() || leafDER.size() > size_t(std::numeric_limits<long>::max())) return false;
    const unsigned char* der = leafDER.data();
    std::unique_ptr<x509_st, X509Free> leaf(
        d2i_X509(nullptr, &der, static_cast<long>(leafDER.size())));
    ERR_clear_error();
    return leaf && verifyCertificateVerifySignature(body, leaf.get(), transcriptHash);
}

bool QVTLS13HandshakeEngine::verifyCertificateVerifySignature(
    std::span<const uint8_t> body, x509_st* leaf, std::span<const uint8_t> transcriptHash) {
    if (body.size() < 4 || !leaf || transcriptHash.empty()) return false;
    const uint16_t scheme = get16(body, 0);
    const size_t signatureLength = get16(body, 2);
    if (signatureLength + 4 != body.size()) return false;
    const VerifyScheme* rule = nullptr;
    for (const auto& candidate : kVerifySchemes)
        if (candidate.scheme == scheme) rule = &candidate;
    if (!rule) {
        ENGINE_LOG(QVLogLevelWarning, "uTLS: unsupported CertificateVerify scheme 0x%04x",
                   unsigned(scheme));
        return false;
    }
    Bytes content(64, 0x20);
    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), kContext.begin(), kContext.end());
    content.push_back(0);
    putBytes(content, transcriptHash);

    EVP_PKEY* key = X509_get0_pubkey(leaf);
    bool verified = false;
    if (key) {
        const int type = EVP_PKEY_get_base_id(key);
        const bool fits = rule->keyType == EVP_PKEY_RSA
                              ? type == EVP_PKEY_RSA || type == EVP_PKEY_RSA_PSS
                              : type == rule->keyType;
        if (!fits) {
            ENGINE_LOG(QVLogLevelWarning,
                       "uTLS: CertificateVerify scheme 0x%04x does not match the leaf key type",
                       unsigned(scheme));
        } else {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_PKEY_CTX* pctx = nullptr;
            verified =
                ctx && EVP_DigestVerifyInit(ctx, &pctx, rule->digest ? rule->digest() : nullptr,
                                            nullptr, key) > 0;
            if (verified && rule->pss)
                verified = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
            verified = verified && EVP_DigestVerify(ctx, body.data() + 4, signatureLength,
                                                    content.data(), content.size()) == 1;
            EVP_MD_CTX_free(ctx);
        }
    }
    ERR_clear_error();
    return verified;
}

bool QVTLS13HandshakeEngine::verifyServerCertificate(const std::string& peerName, bool skipVerify,
                                                     QVError* error) {
    auto refuse = [error](int64_t code, const char* message) {
        if (error) *error = QVError{"QVuTLS", code, message};
        return false;
    };
    if (skipVerify) {
        ENGINE_LOG(
            QVLogLevelWarning, "uTLS: certificate verification skipped for %s",
            peerName.empty() ? "unknown host" : QVLogManager::boundedString(peerName, 253).c_str());
        return true;
    }
    if (certChainDER_.empty()) return refuse(1, "No peer certificate");
    if (!certificateVerifyVerified_)
        return refuse(11, "Server CertificateVerify missing or invalid");
    if (!leaf_) return refuse(2, "Failed to parse leaf certificate");
    std::vector<X509*> intermediates;
    for (size_t i = 1; i < certChainDER_.size(); ++i) {
        const Bytes& der = certChainDER_[i];
        const unsigned char* in = der.data();
        if (der.size() > size_t(std::numeric_limits<long>::max())) continue;
        if (X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size())))
            intermediates.push_back(certificate);
    }
    ERR_clear_error();
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* certificate : intermediates)
        if (chain) sk_X509_push(chain, certificate);
    const bool trusted =
        QVSSLUtils::verifyOpenSSLPeerCertificate(leaf_.get(), chain, peerName, error);
    sk_X509_free(chain);
    for (X509* certificate : intermediates) X509_free(certificate);
    return trusted;
}
