#pragma once
// The engine's one TLS layer: an OpenSSL connection over memory buffers.
// Ciphertext from the peer is fed in, ciphertext for the peer is taken out,
// and nothing ever touches a descriptor, so the same session serves the
// stream socket (which moves the ciphertext to and from its descriptor) and
// the layered TLS socket (which moves it through any transport). Reads and
// writes go through OpenSSL in record-sized or larger steps.
//
// Failures are QVError values in the "kCFStreamErrorDomainSSL" domain with
// the platform's status codes, and their messages carry the reason: the
// certificate verification error (self-signed, expired, wrong name, ...),
// the alert or protocol error OpenSSL met, or the end of stream that came
// without close_notify. A client that verifies against the system store and
// has no server name fails closed.
//
// Not thread-safe: one owner drives it from one serial queue. Internal to the
// socket layer.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "GCDStreamSocketPreBuffer.h"
#include "QVError.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::detail {

// An error of the "kCFStreamErrorDomainSSL" domain with `reason` in its text.
QVError tlsError(int32_t code, const std::string& reason);

class TLSSession {
public:
    enum class Side { Client, Server };
    // How a client judges the server's certificate chain.
    enum class Verify {
        System,  // the system trust store, for the server name
        Manual,  // the handshake pauses (Status::Trust) for the owner's decision
        None,    // any certificate is accepted
    };
    enum class Status {
        Done,       // the step completed
        WantInput,  // more ciphertext from the peer is needed
        Trust,      // (Manual) the chain waits for `setTrustDecision`
        Closed,     // the peer sent close_notify
        Failed,     // see `error()`
    };

    // Null only when OpenSSL cannot make a connection (out of memory).
    static std::unique_ptr<TLSSession> create(Side side);
    // A session of a context its owner built and shares among many sessions
    // (a server presenting one certificate to many clients, say); the
    // session holds a reference of its own to it. Prepare such a context
    // once with `prepareContext` before its first session.
    static std::unique_ptr<TLSSession> create(Side side, SSL_CTX* context);
    // Installs what every session relies on (moving write buffers, no
    // renegotiation; for servers the ALPN selection among the protocols each
    // session names with `setALPN`, for clients the certificate check).
    static void prepareContext(SSL_CTX* context, Side side);
    ~TLSSession();
    TLSSession(const TLSSession&) = delete;
    TLSSession& operator=(const TLSSession&) = delete;

    // --- set-up, before the first handshake step; each answers success.
    // The server name: SNI for a host name (none for an address literal) and
    // the name or address the certificate must carry.
    bool setPeerName(const std::string& name);
    void setVerify(Verify verify);
    // Client: the server's leaf certificate must have this SHA-256 digest,
    // written as hex digits in either case, optionally split by colons or
    // white space. The pin is checked before anything else about the
    // certificate; with Verify::None it is the only check, otherwise the
    // chain must pass as well. False for a text that is not such a digest.
    bool setCertificatePin(std::string_view pin);
    using CertificatePin = std::array<uint8_t, 32>;
    // The digest a pin text names, or none when it names none.
    static std::optional<CertificatePin> parseCertificatePin(std::string_view text);
    // Own certificate chain (leaf first) and private key, PEM.
    bool setIdentity(const std::string& chainPEM, const std::string& keyPEM);
    // Client: sessions are resumed among connections with the same key (and
    // the same way of judging the server).
    void setResumptionKey(std::vector<uint8_t> key);
    // TLS wire versions (0x0303 is TLS 1.2); 0 leaves a bound open.
    bool setProtocolVersions(uint16_t min, uint16_t max);
    // Cipher suites by IANA number; TLS 1.3 suites are told apart by number.
    bool setCipherSuites(const std::vector<uint32_t>& suites);
    // OpenSSL cipher lists for TLS 1.2 and below and for TLS 1.3.
    bool setCipherLists(const char* tls12, const char* tls13);
    bool setDiffieHellmanParameters(const std::string& pem);
    // Client: offered protocols; `required` makes a server that selects none
    // of them fail the handshake. Server: protocols to select from, in order
    // of preference. Names are 1 to 255 bytes.
    bool setALPN(const std::vector<std::string>& protocols, bool required = false);

    // --- ciphertext from the peer
    void feed(std::span<const uint8_t> bytes);
    // Taken without a copy when nothing else waits.
    void feed(std::vector<uint8_t>&& bytes);
    // Room for `n` bytes to be read straight into the session; `commitInput`
    // then says how many arrived.
    uint8_t* inputSpace(size_t n);
    void commitInput(size_t n);
    // The peer's stream has ended.
    void feedEndOfStream();
    bool inputEnded() const { return inputEnded_; }
    // Ciphertext fed and not yet taken by OpenSSL.
    size_t inputPending() const;

    // --- ciphertext for the peer
    size_t outputPending() const { return output_.size() - outputOffset_; }
    const uint8_t* outputData() const { return output_.data() + outputOffset_; }
    void outputConsumed(size_t n);
    // All of it, without a copy, as a buffer that goes back to the session
    // for later output once every holder has let go (so a busy connection
    // reuses its memory instead of taking new pages for every flush).
    std::shared_ptr<const std::vector<uint8_t>> takeOutput();

    // --- the connection
    // One handshake step; Done once the handshake has completed and the
    // server (for a client) has been accepted.
    Status handshake();
    bool handshakeDone() const { return handshakeDone_; }
    // Manual trust: the server's chain (DER, leaf first) and the answer.
    const std::vector<std::vector<uint8_t>>& trustChain() const { return trustChain_; }
    void setTrustDecision(bool trusted);
    // Decrypts into `buffer`: the bytes read (positive) with Done, or 0 with
    // WantInput, Closed or Failed. Everything decrypted is read before
    // Closed or a truncation is reported.
    size_t read(uint8_t* buffer, size_t length, Status* status);
    // Plaintext waiting inside OpenSSL, readable without new input.
    bool hasBufferedPlaintext() const;
    // Encrypts all of `bytes` into the output; false when the session failed.
    bool write(std::span<const uint8_t> bytes);
    // Queues close_notify (once).
    void shutdown();
    bool closeNotifyReceived() const { return closeNotifyReceived_; }

    // The failure of the last Failed step.
    const QVError& error() const { return error_; }
    // The ALPN protocol the handshake selected; empty when none.
    std::string selectedALPN() const;
    const std::string& peerName() const { return peerName_; }
    SSL* ssl() const { return ssl_; }

    // Drops the buffers an idle connection does not need (OpenSSL's own
    // included).
    void trim();

    struct Access;

private:
    TLSSession() = default;
    Status fail(int result);
    Status failWith(int32_t code, const std::string& reason);

    Side side_ = Side::Client;
    Verify verify_ = Verify::System;
    SSL* ssl_ = nullptr;
    BIO* bio_ = nullptr;  // owned by ssl_
    std::string peerName_;
    std::vector<std::string> alpn_;
    bool alpnRequired_ = false;
    std::optional<std::vector<uint8_t>> resumptionKey_;
    std::optional<CertificatePin> pin_;
    // The leaf's digest when it did not match the pin.
    std::optional<CertificatePin> pinMismatch_;

    // Input: a fed vector taken whole, then the buffer.
    std::vector<uint8_t> adopted_;
    size_t adoptedOffset_ = 0;
    GCDStreamSocketPreBuffer input_{16384};
    bool inputEnded_ = false;
    // Output, consumed from `outputOffset_`.
    std::vector<uint8_t> output_;
    size_t outputOffset_ = 0;
    // Output buffers given back by their holders.
    struct BufferPool;
    std::shared_ptr<BufferPool> pool_;

    bool handshakeDone_ = false;
    bool closeNotifyReceived_ = false;
    bool shutdownSent_ = false;
    // A close or failure met after plaintext that was read first.
    std::optional<Status> deferred_;
    bool trustDecided_ = false;
    bool trustAccepted_ = false;
    std::vector<std::vector<uint8_t>> trustChain_;
    // The verifier's reason, kept for the handshake's failure.
    int verifyError_ = 0;
    QVError error_;
};

}  // namespace qv::detail
