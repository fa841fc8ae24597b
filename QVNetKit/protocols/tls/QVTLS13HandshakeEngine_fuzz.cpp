// Fuzzes what the TLS 1.3 engine does with a server's bytes: an OpenSSL
// server answers a real ClientHello in memory, and the input either replaces
// the server's first flight (odd first byte) or flips bytes of it, and
// decides the pieces it arrives in. Whatever arrives, the engine must
// complete or refuse, never crash, loop or read out of bounds.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "QVTLS13HandshakeEngine.h"

namespace {

using Bytes = QVTLS13HandshakeEngine::Bytes;

SSL_CTX* serverContext() {
    static SSL_CTX* ctx = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return c;
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    QVTLS13HandshakeEngine::Bytes32 random{}, session{};
    QVTLS13HandshakeEngine engine("server.example", {"h2"}, 0, random, session, {}, std::nullopt,
                                  nullptr);
    engine.setSkipPeerAuthentication(data[0] & 2);
    auto hello = engine.buildClientHelloHandshakeMessage();
    if (!hello) return 0;
    engine.onClientHelloSent(*hello);

    Bytes flight;
    if (data[0] & 1) {
        flight.assign(data + 2, data + size);
    } else {
        SSL* ssl = SSL_new(serverContext());
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        Bytes record = {22, 3, 1, static_cast<uint8_t>(hello->size() >> 8),
                        static_cast<uint8_t>(hello->size())};
        record.insert(record.end(), hello->begin(), hello->end());
        BIO_write(in, record.data(), static_cast<int>(record.size()));
        SSL_do_handshake(ssl);
        flight.resize(static_cast<size_t>(BIO_ctrl_pending(out)));
        if (!flight.empty()) BIO_read(out, flight.data(), static_cast<int>(flight.size()));
        SSL_free(ssl);
        ERR_clear_error();
        for (size_t i = 2; i + 2 < size && !flight.empty(); i += 3) {
            size_t at = (size_t(data[i]) << 8 | data[i + 1]) % flight.size();
            flight[at] ^= data[i + 2];
        }
    }
    const size_t piece = data[1] % 64 + 1;
    for (size_t at = 0; at < flight.size(); at += piece) {
        size_t n = std::min(piece, flight.size() - at);
        if (!engine.processRecordBytes(std::span(flight).subspan(at, n))) break;
    }
    if (engine.handshakeComplete() && engine.buildClientFinishedRecord()) {
        engine.processRecordBytes({});
        engine.drainDecryptedAppData();
        engine.encryptApplicationData(Bytes(100, 1));
    }
    return 0;
}
