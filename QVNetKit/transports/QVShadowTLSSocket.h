#pragma once
// QVShadowTLSSocket: the client side of ShadowTLS v3 over any stream socket.
//
// Handshake phase: a real TLS 1.3 handshake with the cover site, relayed by
// the ShadowTLS server. The client proves the password with an HMAC tag in
// the last 4 bytes of the ClientHello session id; the server marks the
// encrypted handshake records it relays with tags of its own (and XORs
// their bodies), which the socket checks and undoes before the engine sees
// them.
//
// Data phase (after the client Finished): the owner's bytes travel as
// application-data records of at most 16384 payload bytes, each led by a
// 4-byte tag chained over everything sent before in that direction. The
// payload is not encrypted: the tags only authenticate the stream.
//
// Reads deliver whatever plaintext is waiting (all four read operations
// alike), and the socket below is read only while the owner waits and
// nothing is buffered, so at most one record's worth (bounded by the
// 524,288-byte record limit) is held beyond what the owner asked for.
// Writes before the handshake completed or after an abort are dropped.
// Errors are in the "QVuTLS" domain: 102 for a refused certificate, and the
// uTLS socket's refusal (105) for an unusable fingerprint name.
//
// All state lives on a private serial queue; `didConnectWith` reaches the
// owner on the main queue, every other owner callback on the private queue.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVLayeredSocket.h"
#include "QVShadowTLSFraming.h"

class QVTLS13HandshakeEngine;

class QVShadowTLSSocket : public QVLayeredSocket,
                          public std::enable_shared_from_this<QVShadowTLSSocket> {
public:
    using Bytes = std::vector<uint8_t>;

    // Becomes the delegate of `socket`.
    static std::shared_ptr<QVShadowTLSSocket> initWithSocket(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& password,
        const std::string& serverName, const std::string& fingerprint, bool skipVerify);
    ~QVShadowTLSSocket() override;

    // The TLS-OS section.
    static int64_t logSection();

    // The ClientHello handshake message (type, 24-bit length, `body`) with
    // the first 4 bytes of HMAC-SHA-1(password, message) written over the
    // last 4 bytes of the session id at `sessionIdOffset` in the body, which
    // must be zero; none when the session id does not fit.
    static std::optional<Bytes> tagClientHello(const std::string& password, const Bytes& body,
                                               size_t sessionIdOffset);

    // QVTCPSocketProtocol. The socket below connects with TLS off, the
    // server name as its peer name and verification off; the caller's TLS,
    // peer-name and verification arguments are not used.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    using QVLayeredSocket::write;
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> delimiter) override;
    using QVLayeredSocket::readDataToData;
    void readDataToMaxLength(int64_t maximum) override;
    // Once in the data phase and while the socket below is.
    bool isConnected() const override;

    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket);
    std::optional<QVError> failureError() const;
    void setFailureError(std::optional<QVError> error);

    // Whether a relayed handshake record carried a valid server tag
    // (informational: the data phase stands or falls by its own tags).
    bool shadowTLSVerified() const;
    // The cover site's certificate chain (DER, leaf first) as the handshake
    // received it; empty before.
    std::vector<Bytes> peerCertificateChainDER() const;

    // QVTCPSocketDelegate (the socket below).
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVShadowTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string password,
                      std::string serverName, std::string fingerprint, bool skipVerify);

    void onQueue(std::function<void(QVShadowTLSSocket&)> step);
    std::string loggedHost() const;
    void requestRead();
    void sendClientHello();
    void writeHandshakeRecord(const Bytes& message, uint16_t legacyVersion);
    void handshakeBytes(std::vector<uint8_t> data);
    std::optional<Bytes> checkServerTag(std::span<const uint8_t> payload);
    void switchToDataPhase();
    void frameAndSend(const Bytes& data);
    bool unframe();
    void pumpReads();
    void requestTransportRead();
    void _abortDataPlaneSendingAlert(bool sendAlert, const std::string& reason);
    void _failWithCode(int64_t code, const std::string& reason);
    void closeNow();

    // Fixed at creation.
    const std::string serverName_;
    const std::string password_;
    const std::string fingerprint_;
    const bool skipVerify_;
    const qv::dispatch::QueuePtr processQueue_;

    std::atomic<bool> closing_{false};
    std::atomic<bool> established_{false};

    // Queue state.
    std::unique_ptr<QVTLS13HandshakeEngine> engine_;
    bool clientHelloSent_ = false;
    uint64_t internalWritesInFlight_ = 0;
    bool shadowTLSVerified_ = false;
    uint64_t preset_ = 0;
    bool refused_ = false;
    bool appReadRequested_ = false;
    bool transportReadPending_ = false;
    std::optional<QVShadowTLSHMAC> hmacC2S_;
    // hmacAuth: the server's tags on the handshake records it relays.
    QVShadowTLSHandshakeAuth handshakeAuth_;
    // The server's records: hmacS2C, hmacIgnore, the overflow recovery,
    // dataReadBuf and plaintext.
    std::optional<QVShadowTLSRecordReader> reader_;
    std::optional<QVError> failureError_;
    bool disconnectReported_ = false;
};
