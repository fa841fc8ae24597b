#pragma once
// Fuzz-only: an OpenSSL TLS server in memory, so that a target can hand the
// engine's TLS clients a real server's records and then change them.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tlsfuzz {

using Bytes = std::vector<uint8_t>;

// A server context with a fresh self-signed P-256 certificate. Key
// generation is slow: a target makes its context once and keeps it.
// `minVersion` 0 allows every version OpenSSL has; without tickets, the
// client reads nothing it did not ask for.
inline SSL_CTX* newServerContext(int minVersion, bool tickets) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (minVersion) SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    if (!tickets) SSL_CTX_set_num_tickets(ctx, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// One server connection on memory buffers: what the client sends goes in by
// feed(), what the server wrote comes out by drain().
class MemoryServer {
public:
    explicit MemoryServer(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty buffer reads as "try again", never as the end.
        BIO_set_mem_eof_return(in_, -1);
        BIO_set_mem_eof_return(out_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~MemoryServer() { SSL_free(ssl_); }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    SSL* ssl() const { return ssl_; }
    void feed(std::span<const uint8_t> bytes) { BIO_write(in_, bytes.data(), int(bytes.size())); }
    Bytes drain() {
        Bytes bytes(BIO_ctrl_pending(out_));
        if (!bytes.empty()) BIO_read(out_, bytes.data(), int(bytes.size()));
        return bytes;
    }
    // Takes a ClientHello handshake message (in a record, as a client sends
    // it) and answers the server's first flight.
    Bytes answerClientHello(std::span<const uint8_t> hello) {
        Bytes record = {22, 3, 1, uint8_t(hello.size() >> 8), uint8_t(hello.size())};
        record.insert(record.end(), hello.begin(), hello.end());
        feed(record);
        SSL_do_handshake(ssl_);
        return drain();
    }

private:
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

}  // namespace tlsfuzz
