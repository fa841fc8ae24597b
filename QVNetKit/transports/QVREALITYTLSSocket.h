#pragma once
// QVREALITYTLSSocket: the client side of REALITY, layered on any stream
// socket. The handshake is TLS 1.3 with a browser-like ClientHello whose
// session id carries, sealed with a key only the REALITY server can derive
// (X25519 of the server's key and our key share, HKDF over the random), the
// client version, the time and the short id. The server proves itself with
// a leaf certificate whose signature is HMAC-SHA-512 of its Ed25519 key
// under that same key. A server that cannot prove itself is treated as the
// site it pretends to be: it gets one plausible GET of the spider path and
// the connection closes a second later, never reported as connected.
//
// Reads deliver whatever plaintext is waiting (all read operations alike);
// writes before the handshake completed are dropped. Errors are in the
// "QVuTLS" domain: 101 "TLS handshake failed", 103 "application record
// could not be decrypted, disconnecting", 105 for a refused fingerprint.
// All protocol work and every callback run on a private serial queue.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVLayeredSocket.h"

class QVTLS13HandshakeEngine;

class QVREALITYTLSSocket : public QVLayeredSocket,
                           public std::enable_shared_from_this<QVREALITYTLSSocket> {
public:
    using Bytes = std::vector<uint8_t>;

    static std::shared_ptr<QVREALITYTLSSocket> initWithSocket(
        std::shared_ptr<QVTCPSocketProtocol> socket, std::string serverName, std::string shortId,
        std::string publicKey, std::string fingerprint, std::string spiderX);
    ~QVREALITYTLSSocket() override;

    // The 16-byte session-id plaintext: version 1.8.21, 0, the Unix time
    // (big-endian), the short id decoded from hexadecimal (zero-filled).
    static std::array<uint8_t, 16> realityPlaintext(const std::string& shortId, uint32_t now);
    // The server's X25519 key, URL-safe or standard Base64 with or without
    // padding; none unless it decodes.
    static std::optional<Bytes> decodeRealityPublicKey(const std::string& key);
    // The session-id sealer: derives the authentication key into `authKey`
    // and answers the ClientHello message with the sealed session id.
    static std::optional<Bytes> sealClientHello(const Bytes& body, size_t sessionIdOffset,
                                                const std::array<uint8_t, 32>& privateKey,
                                                const std::array<uint8_t, 32>& clientRandom,
                                                const Bytes& serverKey,
                                                const std::array<uint8_t, 16>& plaintext,
                                                std::array<uint8_t, 32>* authKey);
    // Whether the leaf (DER) proves knowledge of `authKey`.
    static bool verifyRealityLeafCertificate(const Bytes& der,
                                             const std::array<uint8_t, 32>& authKey);

    // QVTCPSocketProtocol (the graceful close, addresses, owner and queue
    // are the layer base's; a shared write comes as a span write).
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    using QVLayeredSocket::write;
    void readData() override { requestRead(); }
    void readDataToLength(int64_t) override { requestRead(); }
    void readDataToData(std::span<const uint8_t>) override { requestRead(); }
    void readDataToMaxLength(int64_t) override { requestRead(); }
    using QVLayeredSocket::readDataToData;
    // Once the handshake is done.
    bool isConnected() const override;

    // QVTCPSocketDelegate (the transport).
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVREALITYTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string serverName,
                       std::string shortId, std::string publicKey, std::string fingerprint,
                       std::string spiderX);
    void onQueue(std::function<void(QVREALITYTLSSocket&)> step);
    std::string loggedServer() const;
    void requestRead();
    void buildAndSendClientHello();
    void writeHandshakeRecord(const Bytes& message, uint16_t legacyVersion);
    void recordBytes(std::vector<uint8_t> data);
    void sendHelloRetryClientHello();
    void onHandshakeComplete();
    void sendSpiderRequestAndClose();
    void pumpReads();
    void requestTransportRead();
    void closeNow();
    void failWithCode(int64_t code, const std::string& reason);
    void endStep(const std::optional<QVError>& error);

    const std::string serverName_, shortId_, publicKey_, fingerprint_, spiderX_;
    const qv::dispatch::QueuePtr processQueue_;
    std::atomic<bool> established_{false};
    std::atomic<bool> closing_{false};

    // Queue state.
    std::unique_ptr<QVTLS13HandshakeEngine> engine_;
    std::array<uint8_t, 32> authKey_{};
    bool realityVerified_ = false;
    bool clientHelloSent_ = false;
    uint64_t internalWritesInFlight_ = 0;
    uint64_t preset_ = 0;
    bool refused_ = false;
    std::optional<QVError> failureError_;
    Bytes plaintext_;
    bool appReadRequested_ = false;
    bool transportReadPending_ = false;
    bool ended_ = false;
};
