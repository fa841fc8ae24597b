#pragma once
// Test-only: a REALITY server, since no packaged server speaks REALITY. It
// reads the ClientHello, derives the authentication key from its own X25519
// key and the client's X25519 key share, opens the sealed session id, and
// then lets OpenSSL run the TLS 1.3 server side with an Ed25519 leaf whose
// signature is the REALITY proof (or an ordinary one, to play the camouflage
// site), signing its CertificateVerify with Ed25519 as REALITY servers do.
// The seal is opened from the protocol's definition, independently of the
// client code.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QVREALITYTLSSocket.h"
#include "QVUtils.h"
#include "SocketTestPeers.h"

namespace realitytest {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

struct KeyPair {
    Key32 priv{}, pub{};
    KeyPair() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        size_t n = 32;
        EVP_PKEY_get_raw_private_key(key, priv.data(), &n);
        n = 32;
        EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
        EVP_PKEY_free(key);
    }
};

inline Bytes x25519(const Key32& priv, std::span<const uint8_t> pub) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    Bytes shared(32);
    size_t n = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, shared.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
    return shared;
}

// The server's side of the REALITY seal: RFC 5869 through OpenSSL's own HKDF.
struct OpenedHello {
    bool ok = false;
    Key32 authKey{};
    std::array<uint8_t, 16> plaintext{};
    Bytes share;  // the client's X25519 key share the seal was opened with
};

// `knownShare`: the X25519 share of an earlier hello of the connection, for
// a second hello that carries only the share a HelloRetryRequest asked for.
inline OpenedHello openClientHello(std::span<const uint8_t> message, const Key32& serverPriv,
                                   std::span<const uint8_t> knownShare = {}) {
    OpenedHello result;
    // message: type, 24-bit length, version, random, session id, ...
    if (message.size() < 4 + 2 + 32 + 1 + 32 || message[0] != 1 || message[38] != 32) return result;
    std::span<const uint8_t> random = message.subspan(6, 32);
    const size_t sessionAt = 39;
    // Find the X25519 key share among the extensions.
    size_t at = sessionAt + 32;
    auto u16 = [&](size_t i) { return size_t(message[i]) << 8 | message[i + 1]; };
    at += 2 + u16(at);              // cipher suites
    at += 1 + message[at];          // compression
    size_t end = at + 2 + u16(at);  // extensions
    at += 2;
    if (end > message.size()) return result;
    std::span<const uint8_t> share;
    while (at + 4 <= end) {
        const size_t type = u16(at), length = u16(at + 2);
        if (at + 4 + length > end) return result;
        // The X25519 entry of the key_share list, wherever the shape puts it
        // (GREASE and the hybrid share may come first).
        if (type == 0x0033 && length >= 2) {
            const size_t listEnd = std::min(at + 4 + length, at + 6 + u16(at + 4));
            for (size_t entry = at + 6; entry + 4 <= listEnd;) {
                const size_t group = u16(entry), keyLength = u16(entry + 2);
                if (entry + 4 + keyLength > listEnd) break;
                if (group == 0x001d && keyLength == 32) share = message.subspan(entry + 4, 32);
                entry += 4 + keyLength;
            }
        }
        at += 4 + length;
    }
    if (share.empty()) share = knownShare;
    if (share.size() != 32) return result;
    result.share.assign(share.begin(), share.end());
    Bytes shared = x25519(serverPriv, share);
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t keyLen = 32;
    EVP_PKEY_derive_init(kdf);
    EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(kdf, random.data(), 20);
    EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), static_cast<int>(shared.size()));
    EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
    EVP_PKEY_derive(kdf, result.authKey.data(), &keyLen);
    EVP_PKEY_CTX_free(kdf);

    Bytes aad(message.begin(), message.end());
    std::fill_n(aad.begin() + sessionAt, 32, 0);
    EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes tag(message.begin() + sessionAt + 16, message.begin() + sessionAt + 32);
    result.ok =
        EVP_DecryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, result.authKey.data(),
                           random.data() + 20) > 0 &&
        EVP_DecryptUpdate(gcm, nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
        EVP_DecryptUpdate(gcm, result.plaintext.data(), &n, message.data() + sessionAt, 16) > 0 &&
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) > 0 &&
        EVP_DecryptFinal_ex(gcm, result.plaintext.data() + n, &n) > 0;
    EVP_CIPHER_CTX_free(gcm);
    return result;
}

// Browsers offer no Ed25519 signatures and OpenSSL signs with no scheme the
// client did not offer, but a REALITY server signs with its Ed25519 leaf
// whatever was offered: its clients check that leaf their own way. By the
// time this ClientHello callback runs OpenSSL has taken the hello into the
// transcript as sent, so turning the last offered scheme into Ed25519 (0x0807)
// here changes only what OpenSSL believes was offered.
inline int offerEd25519(SSL* ssl, int*, void*) {
    for (int type : {TLSEXT_TYPE_signature_algorithms, TLSEXT_TYPE_signature_algorithms_cert}) {
        const unsigned char* data = nullptr;
        size_t length = 0;
        if (SSL_client_hello_get0_ext(ssl, static_cast<unsigned>(type), &data, &length) != 1 ||
            length < 4 || length % 2 != 0 || (size_t(data[0]) << 8 | data[1]) != length - 2)
            continue;
        auto* last = const_cast<unsigned char*>(data + length - 2);
        last[0] = 0x08;
        last[1] = 0x07;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// An Ed25519 leaf; with `authKey` its signature is replaced by the REALITY
// proof, HMAC-SHA-512 of its public key.
struct Leaf {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    explicit Leaf(const Key32* authKey) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("camouflage.example"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, nullptr);
        if (authKey) {
            uint8_t raw[32], mac[64];
            size_t n = 32;
            unsigned int macLen = 0;
            EVP_PKEY_get_raw_public_key(key, raw, &n);
            HMAC(EVP_sha512(), authKey->data(), 32, raw, 32, mac, &macLen);
            const ASN1_BIT_STRING* signature = nullptr;
            X509_get0_signature(&signature, nullptr, cert);
            ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(signature), mac, 64);
        }
    }
    ~Leaf() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    Bytes der() const {
        unsigned char* out = nullptr;
        int n = i2d_X509(cert, &out);
        Bytes d(out, out + n);
        OPENSSL_free(out);
        return d;
    }
};

// The REALITY server: for each connection it checks the seal and the short
// id, then serves TLS 1.3 with OpenSSL (authentic, for a client whose seal
// opens and whose short id matches) and echoes, or hands the connection to
// `session`; otherwise it plays the camouflage site and records what the
// client sends it.
class RealityServer {
public:
    // What an authentic server does with the connection once the handshake
    // is done, in place of echoing.
    using Session = std::function<void(SSL*)>;

    // `suites`: the TLS 1.3 suites the server accepts (OpenSSL's names).
    // `retry`: the first ClientHello gets a HelloRetryRequest (for P-384 and
    // a cookie).
    RealityServer(bool authentic, std::string shortId, std::string suites = "", bool retry = false,
                  Session session = nullptr)
        : authentic_(authentic),
          retry_(retry),
          shortId_(std::move(shortId)),
          suites_(std::move(suites)),
          session_(std::move(session)),
          server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    std::string publicKeyBase64URL() const {
        std::string b = QVUtils::base64EncodeData(keys_.pub);
        for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!b.empty() && b.back() == '=') b.pop_back();
        return b;
    }
    std::atomic<bool> sealOpened{false}, shortIdMatched{false}, handshook{false}, retried{false};
    std::mutex mutex;
    std::string camouflageReceived;

private:
    // Peeks the next ClientHello record, so OpenSSL reads it again from the
    // socket; answers its record version and the opened seal.
    std::optional<std::pair<uint16_t, OpenedHello>> peekHello(
        int fd, std::span<const uint8_t> knownShare = {}) {
        Bytes record(5 + 16384);
        size_t have = 0;
        for (int i = 0; i < 500; ++i) {
            ssize_t n = ::recv(fd, record.data(), record.size(), MSG_PEEK);
            if (n <= 0) return std::nullopt;
            have = static_cast<size_t>(n);
            if (have >= 5 && have >= 5 + (size_t(record[3]) << 8 | record[4])) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (have < 5) return std::nullopt;
        size_t length = size_t(record[3]) << 8 | record[4];
        return std::make_pair(
            static_cast<uint16_t>(record[1] << 8 | record[2]),
            openClientHello(std::span(record.data() + 5, length), keys_.priv, knownShare));
    }

    void serve(int fd) {
        auto first = peekHello(fd);
        if (!first) return;
        OpenedHello hello = first->second;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        if (!suites_.empty()) SSL_CTX_set_ciphersuites(ctx, suites_.c_str());
        SSL_CTX_set_client_hello_cb(ctx, offerEd25519, nullptr);
        SSL_CTX_set_stateless_cookie_generate_cb(ctx, [](SSL*, unsigned char* c, size_t* n) {
            std::memcpy(c, "cookie", 6);
            *n = 6;
            return 1;
        });
        SSL_CTX_set_stateless_cookie_verify_cb(
            ctx, [](SSL*, const unsigned char*, size_t n) { return n == 6 ? 1 : 0; });
        // OpenSSL offers TLS 1.3 only with a certificate in place; the
        // proving one replaces it once the seal is open.
        Leaf provisional(nullptr);
        SSL_CTX_use_certificate(ctx, provisional.cert);
        SSL_CTX_use_PrivateKey(ctx, provisional.key);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_accept_state(ssl);
        if (retry_) {
            // A group the first hello carries no share for: the retry asks
            // for it beside the cookie.
            SSL_set1_groups_list(ssl, "P-384");
            // OpenSSL answers statelessly and rebuilds its HelloRetryRequest
            // from the second hello, whose session id is a new seal, so the
            // handshake cannot go on from here: the test checks the seal.
            if (SSL_stateless(ssl) == 0) {
                auto second = peekHello(fd, hello.share);
                if (second && second->first == 0x0303) {
                    retried = true;
                    sealOpened = second->second.ok;
                }
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ERR_clear_error();
            return;
        }
        sealOpened = hello.ok;
        auto expected = QVREALITYTLSSocket::realityPlaintext(shortId_, 0);
        shortIdMatched = hello.ok && std::equal(hello.plaintext.begin() + 8, hello.plaintext.end(),
                                                expected.begin() + 8);
        // A client with another short id is not one of the server's.
        const bool proves = authentic_ && hello.ok && shortIdMatched;
        Leaf leaf(proves ? &hello.authKey : nullptr);
        SSL_use_certificate(ssl, leaf.cert);
        SSL_use_PrivateKey(ssl, leaf.key);
        if (SSL_accept(ssl) == 1) {
            handshook = true;
            if (proves && session_) {
                session_(ssl);
                SSL_free(ssl);
                SSL_CTX_free(ctx);
                ERR_clear_error();
                return;
            }
            char buffer[16384];
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                if (proves) {
                    if (SSL_write(ssl, buffer, n) <= 0) break;
                } else {
                    std::lock_guard lock(mutex);
                    camouflageReceived.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    }

    bool authentic_;
    bool retry_;
    std::string shortId_;
    std::string suites_;
    Session session_;
    KeyPair keys_;
    sockettest::TCPServer server_;
};

}  // namespace realitytest
