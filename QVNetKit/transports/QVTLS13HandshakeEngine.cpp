#include "QVTLS13HandshakeEngine.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "QVLogManager.h"
#include "tls13_hkdf.h"

using Bytes = QVTLS13HandshakeEngine::Bytes;

namespace {

enum : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};
enum : uint8_t {
    kClientHello = 1,
    kServerHello = 2,
    kNewSessionTicket = 4,
    kEncryptedExtensions = 8,
    kCertificate = 11,
    kCertificateVerify = 15,
    kFinished = 20,
    kKeyUpdate = 24,
    kMessageHash = 254,
};
constexpr size_t kMaxRecordBody = 16384 + 256;
// Bytes of handshake messages the server may send before its Finished.
constexpr size_t kMaxHandshakeBytes = 256 * 1024;

// signature_algorithms of the ClientHello, in its order. The PKCS #1 v1.5
// entries are for the certificates' own signatures only.
constexpr uint16_t kOfferedSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                 0x0501, 0x0806, 0x0601, 0x0807};

// What a CertificateVerify scheme requires of the leaf's key (RFC 8446
// section 4.2.3): its type, for ECDSA its curve, the digest (none for
// EdDSA) and whether RSA signs with PSS. Only schemes TLS 1.3 allows in a
// CertificateVerify are here.
struct VerifyScheme {
    uint16_t scheme;
    int keyType;
    int curve;  // 0: any
    const EVP_MD* (*digest)();
    bool pss;
};
constexpr VerifyScheme kVerifySchemes[] = {
    {0x0403, EVP_PKEY_EC, NID_X9_62_prime256v1, EVP_sha256, false},
    {0x0503, EVP_PKEY_EC, NID_secp384r1, EVP_sha384, false},
    {0x0603, EVP_PKEY_EC, NID_secp521r1, EVP_sha512, false},
    {0x0804, EVP_PKEY_RSA, 0, EVP_sha256, true},
    {0x0805, EVP_PKEY_RSA, 0, EVP_sha384, true},
    {0x0806, EVP_PKEY_RSA, 0, EVP_sha512, true},
    {0x0807, EVP_PKEY_ED25519, 0, nullptr, false},
};

// The curve of an EC key, NID_undef when it has none or a named one cannot be read.
int curveOf(const EVP_PKEY* key) {
    char name[64] = {0};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return NID_undef;
    return OBJ_sn2nid(name);
}

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

const EVP_MD* hashOf(uint16_t suite) { return suite == 0x1302 ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* cipherOf(uint16_t suite) {
    switch (suite) {
        case 0x1301:
            return EVP_aes_128_gcm();
        case 0x1302:
            return EVP_aes_256_gcm();
        default:
            return EVP_chacha20_poly1305();
    }
}

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes& b, size_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void putBytes(Bytes& b, std::span<const uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }
// Writes the 16-bit length of what was appended since `at`.
void closeLength16(Bytes& b, size_t at) {
    size_t n = b.size() - at - 2;
    b[at] = static_cast<uint8_t>(n >> 8);
    b[at + 1] = static_cast<uint8_t>(n);
}
size_t open16(Bytes& b) {
    size_t at = b.size();
    put16(b, 0);
    return at;
}
void extension(Bytes& b, uint16_t type, std::span<const uint8_t> body) {
    put16(b, type);
    put16(b, static_cast<uint16_t>(body.size()));
    putBytes(b, body);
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

Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return tls13_hmac(md, key, data);
}

Bytes expandLabel(const EVP_MD* md, std::span<const uint8_t> secret, const std::string& label,
                  std::span<const uint8_t> context, size_t length) {
    return tls13_hkdf_expand_label(md, secret, label, context, length);
}

Bytes deriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, const std::string& label,
                   std::span<const uint8_t> transcriptHash) {
    return expandLabel(md, secret, label, transcriptHash, static_cast<size_t>(EVP_MD_get_size(md)));
}

bool x25519KeyPair(QVTLS13HandshakeEngine::Bytes32& priv, QVTLS13HandshakeEngine::Bytes32& pub) {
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

std::optional<Bytes> x25519(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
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
    if (!ok) return std::nullopt;
    return shared;
}

}  // namespace

// One direction's record protection.
struct QVTLS13HandshakeEngine::Keys {
    const EVP_CIPHER* cipher;
    Bytes key, iv;
    uint64_t seq = 0;

    Keys(uint16_t suite, std::span<const uint8_t> secret)
        : cipher(cipherOf(suite)),
          key(expandLabel(hashOf(suite), secret, "key", {},
                          static_cast<size_t>(EVP_CIPHER_get_key_length(cipherOf(suite))))),
          iv(expandLabel(hashOf(suite), secret, "iv", {}, 12)) {}

    std::array<uint8_t, 12> nonce() const {
        std::array<uint8_t, 12> n;
        std::copy(iv.begin(), iv.end(), n.begin());
        for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
        return n;
    }

    // A whole record (header included) carrying `plaintext` as `type`.
    std::optional<Bytes> seal(uint8_t type, std::span<const uint8_t> plaintext) {
        Bytes record;
        size_t length = plaintext.size() + 1 + 16;
        put8(record, kApplicationData);
        put16(record, 0x0303);
        put16(record, static_cast<uint16_t>(length));
        record.resize(5 + length);
        auto n = nonce();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int outLen = 0, finLen = 0;
        uint8_t* out = record.data() + 5;
        bool ok = ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), n.data()) > 0 &&
                  EVP_EncryptUpdate(ctx, nullptr, &outLen, record.data(), 5) > 0 &&
                  EVP_EncryptUpdate(ctx, out, &outLen, plaintext.data(),
                                    static_cast<int>(plaintext.size())) > 0;
        int typeLen = 0;
        ok = ok && EVP_EncryptUpdate(ctx, out + outLen, &typeLen, &type, 1) > 0 &&
             EVP_EncryptFinal_ex(ctx, out + outLen + typeLen, &finLen) > 0 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size() + 1) > 0;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return std::nullopt;
        ++seq;
        return record;
    }

    // The inner plaintext's content and type, or none when it does not open.
    std::optional<std::pair<uint8_t, Bytes>> open(std::span<const uint8_t> header,
                                                  std::span<const uint8_t> body) {
        if (body.size() < 17) return std::nullopt;
        size_t cipherLen = body.size() - 16;
        Bytes plain(cipherLen);
        auto n = nonce();
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int outLen = 0, finLen = 0;
        bool ok = ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), n.data()) > 0 &&
                  EVP_DecryptUpdate(ctx, nullptr, &outLen, header.data(),
                                    static_cast<int>(header.size())) > 0 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &outLen, body.data(),
                                    static_cast<int>(cipherLen)) > 0 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                      const_cast<uint8_t*>(body.data() + cipherLen)) > 0 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + outLen, &finLen) > 0;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return std::nullopt;
        ++seq;
        while (!plain.empty() && plain.back() == 0) plain.pop_back();
        if (plain.empty()) return std::nullopt;
        uint8_t type = plain.back();
        plain.pop_back();
        return std::make_pair(type, std::move(plain));
    }
};

QVTLS13HandshakeEngine::QVTLS13HandshakeEngine(std::string serverName,
                                               std::vector<std::string> alpn, uint64_t,
                                               const Bytes32& clientRandom,
                                               const Bytes32& sessionId,
                                               const Bytes32& x25519PubKey, std::optional<uint64_t>,
                                               SessionIdMutator sessionIdMutator)
    : serverName_(std::move(serverName)),
      alpn_(std::move(alpn)),
      clientRandom_(clientRandom),
      sessionId_(sessionId),
      publicKey_(x25519PubKey),
      mutator_(std::move(sessionIdMutator)) {}

QVTLS13HandshakeEngine::~QVTLS13HandshakeEngine() {
    OPENSSL_cleanse(privateKey_.data(), privateKey_.size());
}

bool QVTLS13HandshakeEngine::fail(std::string reason) {
    if (!failed_) failure_ = std::move(reason);
    failed_ = true;
    return false;
}

Bytes QVTLS13HandshakeEngine::transcriptHash() const {
    return digest(hashOf(suite_ ? suite_ : 0x1301), transcript_);
}

// --- ClientHello

std::optional<Bytes> QVTLS13HandshakeEngine::buildClientHello(const Bytes* cookie) {
    Bytes body;
    put16(body, 0x0303);
    putBytes(body, clientRandom_);
    put8(body, 32);
    const size_t sessionIdOffset = body.size();
    putBytes(body, sessionId_);
    // TLS 1.3 suites first; the TLS 1.2 ones are offered as browsers do and
    // refused if chosen.
    static constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                           0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                           0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    put16(body, sizeof kSuites);
    for (uint16_t s : kSuites) put16(body, s);
    put8(body, 1);
    put8(body, 0);

    const size_t extensionsAt = open16(body);
    Bytes e;
    auto isAddress = [](const std::string& name) {
        in6_addr a6;
        in_addr a4;
        return inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
               inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    };
    if (!serverName_.empty() && !isAddress(serverName_) && serverName_.size() < 256) {
        Bytes sni;
        put16(sni, static_cast<uint16_t>(serverName_.size() + 3));
        put8(sni, 0);
        put16(sni, static_cast<uint16_t>(serverName_.size()));
        sni.insert(sni.end(), serverName_.begin(), serverName_.end());
        extension(body, 0x0000, sni);
    }
    extension(body, 0x0017, {});                         // extended_master_secret
    extension(body, 0xff01, std::array<uint8_t, 1>{0});  // renegotiation_info
    extension(body, 0x000a, std::array<uint8_t, 8>{0, 6, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18});
    extension(body, 0x000b, std::array<uint8_t, 2>{1, 0});  // ec_point_formats
    extension(body, 0x0023, {});                            // session_ticket
    if (!alpn_.empty()) {
        Bytes list;
        size_t at = open16(list);
        for (const auto& p : alpn_) {
            if (p.empty() || p.size() > 255) continue;
            put8(list, static_cast<uint8_t>(p.size()));
            list.insert(list.end(), p.begin(), p.end());
        }
        closeLength16(list, at);
        extension(body, 0x0010, list);
    }
    extension(body, 0x0005, std::array<uint8_t, 5>{1, 0, 0, 0, 0});  // status_request
    e.clear();
    put16(e, sizeof kOfferedSignatureSchemes);
    for (uint16_t s : kOfferedSignatureSchemes) put16(e, s);
    extension(body, 0x000d, e);
    extension(body, 0x0012, {});  // signed_certificate_timestamp
    e.clear();
    put16(e, 36);
    put16(e, 0x001d);
    put16(e, 32);
    putBytes(e, publicKey_);
    extension(body, 0x0033, e);                                      // key_share
    extension(body, 0x002d, std::array<uint8_t, 2>{1, 1});           // psk_key_exchange_modes
    extension(body, 0x002b, std::array<uint8_t, 5>{4, 3, 4, 3, 3});  // supported_versions
    if (cookie) extension(body, 0x002c, *cookie);
    closeLength16(body, extensionsAt);

    if (mutator_) return mutator_(body, sessionIdOffset, privateKey_, clientRandom_);
    Bytes message;
    put8(message, kClientHello);
    put24(message, body.size());
    putBytes(message, body);
    return message;
}

std::optional<Bytes> QVTLS13HandshakeEngine::buildClientHelloHandshakeMessage() {
    if (!x25519KeyPair(privateKey_, publicKey_)) {
        fail("no X25519 key pair");
        return std::nullopt;
    }
    return buildClientHello(nullptr);
}

void QVTLS13HandshakeEngine::onClientHelloSent(const Bytes& message) {
    putBytes(transcript_, message);
}

std::optional<Bytes> QVTLS13HandshakeEngine::buildHelloRetryClientHelloHandshakeMessage() {
    if (!needsHelloRetry_) return std::nullopt;
    needsHelloRetry_ = false;
    auto message = buildClientHello(cookie_.empty() ? nullptr : &cookie_);
    if (message) putBytes(transcript_, *message);
    return message;
}

// --- records

bool QVTLS13HandshakeEngine::processRecordBytes(std::span<const uint8_t> bytes) {
    if (failed_) return false;
    putBytes(records_, bytes);
    size_t at = 0;
    while (records_.size() - at >= 5) {
        // Records after the server's Finished wait for the application keys,
        // which the client Finished brings.
        if (handshakeComplete_ && !write_) break;
        const uint8_t* h = records_.data() + at;
        size_t length = (size_t(h[3]) << 8) | h[4];
        if (length > kMaxRecordBody) return fail("record too long");
        if (records_.size() - at < 5 + length) break;
        std::span<const uint8_t> header(h, 5), body(h + 5, length);
        if (!processRecord(h[0], header, body)) return false;
        at += 5 + length;
    }
    records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(at));
    return true;
}

bool QVTLS13HandshakeEngine::processRecord(uint8_t type, std::span<const uint8_t> header,
                                           std::span<const uint8_t> body) {
    if (type == kChangeCipherSpec) return true;  // compatibility mode
    if (type == kAlert && !read_) return fail("alert from the server");
    if (type == kHandshake && !read_) {
        putBytes(handshakeBytes_, body);
        return processHandshakeMessages();
    }
    if (type != kApplicationData || !read_) return fail("unexpected record");
    auto opened = read_->open(header, body);
    if (!opened) return fail("record could not be decrypted");
    auto& [inner, content] = *opened;
    switch (inner) {
        case kHandshake:
            putBytes(handshakeBytes_, content);
            if (handshakeBytes_.size() > kMaxHandshakeBytes) return fail("handshake too long");
            return processHandshakeMessages();
        case kApplicationData:
            if (!handshakeComplete_) return fail("application data before Finished");
            putBytes(appData_, content);
            return true;
        case kAlert:
            if (content.size() == 2 && content[1] == 0) {
                closeNotify_ = true;
                return true;
            }
            return fail("alert from the server");
        default:
            return fail("unexpected record");
    }
}

bool QVTLS13HandshakeEngine::processHandshakeMessages() {
    for (;;) {
        if (handshakeBytes_.size() < 4) return true;
        size_t length = (size_t(handshakeBytes_[1]) << 16) | (size_t(handshakeBytes_[2]) << 8) |
                        handshakeBytes_[3];
        if (length > kMaxHandshakeBytes) return fail("handshake message too long");
        if (handshakeBytes_.size() < 4 + length) return true;
        Bytes message(handshakeBytes_.begin(),
                      handshakeBytes_.begin() + static_cast<ptrdiff_t>(4 + length));
        handshakeBytes_.erase(handshakeBytes_.begin(),
                              handshakeBytes_.begin() + static_cast<ptrdiff_t>(4 + length));
        std::span<const uint8_t> body(message.data() + 4, length);
        const uint8_t type = message[0];
        bool ok = false;
        if (type == kNewSessionTicket && handshakeComplete_) {
            ok = true;  // resumption is not offered
        } else if (type == kKeyUpdate && handshakeComplete_) {
            // The server's next key; an update asked of us is not answered,
            // which the server may take as a reason to close.
            serverAppSecret_ = expandLabel(hashOf(suite_), serverAppSecret_, "traffic upd", {},
                                           serverAppSecret_.size());
            read_ = std::make_unique<Keys>(suite_, serverAppSecret_);
            ok = true;
        } else if (type == kServerHello && expect_ == Expect::ServerHello) {
            ok = handleServerHello(body, message);
        } else if (type == kEncryptedExtensions && expect_ == Expect::EncryptedExtensions) {
            putBytes(transcript_, message);
            ok = handleEncryptedExtensions(body);
        } else if (type == kCertificate && expect_ == Expect::Certificate) {
            putBytes(transcript_, message);
            ok = handleCertificate(body);
        } else if (type == kCertificateVerify && expect_ == Expect::CertificateVerify) {
            ok = handleCertificateVerify(body);
            putBytes(transcript_, message);
        } else if (type == kFinished && expect_ == Expect::Finished) {
            ok = handleFinished(body);
            putBytes(transcript_, message);
            if (ok) transcriptAtServerFinished_ = transcriptHash();
        } else {
            return fail("unexpected handshake message");
        }
        if (!ok) return fail(failure_.empty() ? "malformed handshake message" : failure_);
        if (needsHelloRetry_) return true;
    }
}

bool QVTLS13HandshakeEngine::handleServerHello(std::span<const uint8_t> body,
                                               std::span<const uint8_t> message) {
    Reader r{body};
    r.u(2);
    auto random = r.bytes(32);
    auto session = r.vec(1);
    uint16_t suite = static_cast<uint16_t>(r.u(2));
    r.u(1);
    auto extensions = r.vec(2);
    if (!r.ok || !r.done()) return false;
    if (suite != 0x1301 && suite != 0x1302 && suite != 0x1303)
        return fail("the server chose no TLS 1.3 suite");
    if (!std::equal(session.begin(), session.end(), sessionId_.begin(), sessionId_.end()) &&
        !mutator_)
        return fail("session id not echoed");
    uint16_t version = 0;
    std::span<const uint8_t> share;
    uint16_t group = 0;
    Bytes cookie;
    Reader ex{extensions};
    while (ex.ok && !ex.done()) {
        uint16_t type = static_cast<uint16_t>(ex.u(2));
        Reader v{ex.vec(2)};
        if (type == 0x002b) version = static_cast<uint16_t>(v.u(2));
        if (type == 0x0033) {
            group = static_cast<uint16_t>(v.u(2));
            if (!v.done()) share = v.vec(2);
        }
        if (type == 0x002c) {
            auto c = v.vec(2);
            cookie.clear();
            put16(cookie, static_cast<uint16_t>(c.size()));
            putBytes(cookie, c);
        }
        if (!v.ok) return false;
    }
    if (!ex.ok) return false;
    if (version != 0x0304) return fail("the server did not choose TLS 1.3");
    suite_ = suite;
    const bool retry = std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom));
    if (retry) {
        if (helloRetried_) return fail("a second HelloRetryRequest");
        // No key share named: the retry is for the cookie alone.
        if (group != 0 && group != 0x001d)
            return fail("the server asked for a key share other than X25519");
        helloRetried_ = true;
        needsHelloRetry_ = true;
        cookie_ = std::move(cookie);
        // The first ClientHello is replaced by its hash in the transcript.
        Bytes first = digest(hashOf(suite_), transcript_);
        transcript_.clear();
        put8(transcript_, kMessageHash);
        put24(transcript_, first.size());
        putBytes(transcript_, first);
        putBytes(transcript_, message);
        return true;
    }
    if (group != 0x001d || share.size() != 32) return fail("no usable key share");
    putBytes(transcript_, message);
    auto shared = x25519(privateKey_, share);
    if (!shared) return fail("the key exchange failed");
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
    Bytes zeros(hashLen, 0);
    Bytes early = hmac(md, zeros, zeros);
    Bytes derived = deriveSecret(md, early, "derived", digest(md, {}));
    handshakeSecret_ = hmac(md, derived, *shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    Bytes hash = transcriptHash();
    clientHandshakeSecret_ = deriveSecret(md, handshakeSecret_, "c hs traffic", hash);
    serverHandshakeSecret_ = deriveSecret(md, handshakeSecret_, "s hs traffic", hash);
    read_ = std::make_unique<Keys>(suite_, serverHandshakeSecret_);
    expect_ = Expect::EncryptedExtensions;
    return true;
}

bool QVTLS13HandshakeEngine::handleEncryptedExtensions(std::span<const uint8_t> body) {
    Reader r{body};
    Reader ex{r.vec(2)};
    if (!r.ok || !r.done()) return false;
    while (ex.ok && !ex.done()) {
        uint16_t type = static_cast<uint16_t>(ex.u(2));
        Reader v{ex.vec(2)};
        if (type == 0x0010) {
            Reader list{v.vec(2)};
            auto name = list.vec(1);
            if (!list.ok) return false;
            alpnSelected_.assign(name.begin(), name.end());
        }
    }
    if (!ex.ok) return false;
    expect_ = Expect::Certificate;
    return true;
}

bool QVTLS13HandshakeEngine::handleCertificate(std::span<const uint8_t> body) {
    Reader r{body};
    r.vec(1);  // request context
    Reader list{r.vec(3)};
    if (!r.ok || !r.done()) return false;
    peerChain_.clear();
    while (list.ok && !list.done()) {
        auto der = list.vec(3);
        list.vec(2);  // extensions
        if (!list.ok || der.empty()) return false;
        peerChain_.emplace_back(der.begin(), der.end());
    }
    if (!list.ok || peerChain_.empty()) return fail("no server certificate");
    expect_ = Expect::CertificateVerify;
    return true;
}

bool QVTLS13HandshakeEngine::handleCertificateVerify(std::span<const uint8_t> body) {
    Reader r{body};
    uint16_t scheme = static_cast<uint16_t>(r.u(2));
    auto signature = r.vec(2);
    if (!r.ok || !r.done()) return false;
    expect_ = Expect::Finished;
    // What the server signed: 64 spaces, the context string, 0, the hash.
    Bytes content(64, 0x20);
    const char* context = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), context, context + std::strlen(context) + 1);
    putBytes(content, transcriptHash());

    // The scheme is checked whether or not the signature is: a server that
    // picks one the client did not offer, or one its key cannot make, is not
    // speaking TLS 1.3, whoever judges its certificate.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", scheme);
    const std::string refused =
        std::string("the server's CertificateVerify does not verify: ") + "scheme " + hex;
    const bool offered =
        std::find(std::begin(kOfferedSignatureSchemes), std::end(kOfferedSignatureSchemes),
                  scheme) != std::end(kOfferedSignatureSchemes);
    if (!offered) return fail(refused + " was not offered");
    const VerifyScheme* rule = nullptr;
    for (const auto& candidate : kVerifySchemes)
        if (candidate.scheme == scheme) rule = &candidate;
    if (!rule) return fail(refused + " is not allowed in a TLS 1.3 CertificateVerify");

    const uint8_t* der = peerChain_.front().data();
    X509* leaf = d2i_X509(nullptr, &der, static_cast<long>(peerChain_.front().size()));
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (key && (EVP_PKEY_get_base_id(key) != rule->keyType ||
                (rule->curve != 0 && curveOf(key) != rule->curve))) {
        X509_free(leaf);
        return fail(refused + " does not match the certificate's key");
    }
    const EVP_MD* md = rule->digest ? rule->digest() : nullptr;
    const bool pss = rule->pss;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool verified = key && ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) > 0;
    if (verified && pss)
        verified = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    verified = verified && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(),
                                            content.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(leaf);
    if (verified) return true;
    if (!skipPeerAuthentication_) return fail("the server's CertificateVerify does not verify");
    QVLOG(QVLogSectionTLSOS, QVLogLevelVerbose,
          "TLS 1.3: CertificateVerify of %s not verified; the caller judges the server",
          serverName_.empty() ? "unknown host" : serverName_.substr(0, 253).c_str());
    return true;
}

bool QVTLS13HandshakeEngine::handleFinished(std::span<const uint8_t> body) {
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
    Bytes finishedKey = expandLabel(md, serverHandshakeSecret_, "finished", {}, hashLen);
    Bytes expected = hmac(md, finishedKey, transcriptHash());
    if (body.size() != expected.size() ||
        CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0)
        return fail("the server's Finished does not verify");
    handshakeComplete_ = true;
    expect_ = Expect::Done;
    return true;
}

// Runs after the server's Finished was added to the transcript.
std::optional<Bytes> QVTLS13HandshakeEngine::buildClientFinishedRecord() {
    if (!handshakeComplete_ || failed_ || clientAppSecret_.size()) return std::nullopt;
    const EVP_MD* md = hashOf(suite_);
    const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
    // Application secrets hang on the transcript through the server's Finished.
    Bytes zeros(hashLen, 0);
    Bytes derived = deriveSecret(md, handshakeSecret_, "derived", digest(md, {}));
    Bytes master = hmac(md, derived, zeros);
    clientAppSecret_ = deriveSecret(md, master, "c ap traffic", transcriptAtServerFinished_);
    serverAppSecret_ = deriveSecret(md, master, "s ap traffic", transcriptAtServerFinished_);

    Bytes finishedKey = expandLabel(md, clientHandshakeSecret_, "finished", {}, hashLen);
    Bytes message;
    put8(message, kFinished);
    put24(message, hashLen);
    putBytes(message, hmac(md, finishedKey, transcriptAtServerFinished_));
    Keys handshakeWrite(suite_, clientHandshakeSecret_);
    auto record = handshakeWrite.seal(kHandshake, message);
    putBytes(transcript_, message);
    if (!record) return std::nullopt;
    read_ = std::make_unique<Keys>(suite_, serverAppSecret_);
    write_ = std::make_unique<Keys>(suite_, clientAppSecret_);
    // Records that came with the server's Finished are read with the new keys.
    return record;
}

std::optional<Bytes> QVTLS13HandshakeEngine::encryptApplicationData(
    std::span<const uint8_t> bytes) {
    if (!write_ || failed_) return std::nullopt;
    Bytes out;
    out.reserve(bytes.size() + (bytes.size() / kMaxRecordPlaintext + 1) * 22);
    for (size_t at = 0; at < bytes.size(); at += kMaxRecordPlaintext) {
        auto record = write_->seal(
            kApplicationData, bytes.subspan(at, std::min(kMaxRecordPlaintext, bytes.size() - at)));
        if (!record) return std::nullopt;
        putBytes(out, *record);
    }
    return out;
}

Bytes QVTLS13HandshakeEngine::drainDecryptedAppData() {
    Bytes out;
    out.swap(appData_);
    return out;
}
