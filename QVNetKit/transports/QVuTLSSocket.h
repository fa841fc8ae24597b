#pragma once
// QVuTLSSocket: the engine's own TLS 1.3 client as a stream-socket layer.
//
// It wraps any stream socket (raw, a hop through another policy, a
// transport), becomes its delegate and runs QVTLS13HandshakeEngine over it:
// a ClientHello shaped after a browser preset, optionally with Encrypted
// Client Hello, then application data protected both ways.
//
// Its class operations are the one place where client-fingerprint names are
// classified and unknown names refused: a wrapping operation answers no
// socket for an empty, "none" or "unsafe" name (the caller picks another TLS
// layer) and a socket that refuses the connection for a name nobody can
// honour.
//
// Ciphertext is read from the socket below only while a handshake step or an
// application read waits, so an owner that stops reading stops the flow.
// Framed reads (exact length, delimiter) buffer at most 262,144 bytes of
// plaintext. Writes made before the handshake completed leave, in order,
// right after the client Finished.
//
// All state lives on a serial queue of the socket's own; every owner
// callback arrives there. Errors are in the "QVuTLS" domain (codes 100-105).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVECHConfig.h"
#include "QVError.h"
#include "QVFingerprintNames.h"
#include "QVLayeredSocket.h"
#include "QVLogManager.h"
#include "QVTransportErrors.h"

class QVTLS13HandshakeEngine;

using QVuTLSFingerprintChoice = uint64_t;
using QVuTLSFingerprintPreset = uint64_t;

// One application write: a copy of the caller's bytes and its tag.
struct QVuTLSPendingWrite {
    std::vector<uint8_t> payload;
    int64_t tag = 0;
    bool tagged = false;  // came through write(data, tag)
};

// Decrypted bytes waiting for the owner, and the one read request it made.
class QVuTLSReadBuffer {
public:
    using Bytes = std::vector<uint8_t>;
    enum Mode : uint64_t {
        ModeNone = 0,
        ModeAny = 1,
        ModeExactLength = 2,
        ModeDelimiter = 3,
        ModeMaxLength = 4,
    };
    static constexpr uint64_t kDefaultMaximumBufferedLength = 262144;

    void appendData(std::span<const uint8_t> data);
    // The same; into an empty buffer the bytes are taken over, not copied,
    // which is the common case of a reader that keeps up.
    void appendData(Bytes&& data);
    // Replaces the pending request.
    void requestMode(Mode mode, uint64_t length, std::span<const uint8_t> delimiter);
    bool hasPendingRequest() const { return mode_ != ModeNone; }
    uint64_t bufferedLength() const { return buffer_.size(); }
    // The chunk that satisfies the pending request, taken from the front and
    // clearing the request; none when it cannot be satisfied yet.
    std::optional<Bytes> takeSatisfiedChunk();
    // A framed request that cannot be satisfied within the limit.
    bool isOverflowed() const;
    void reset();
    // Everything buffered, leaving the request as it was.
    Bytes takeAll();

    Mode mode() const { return mode_; }
    uint64_t maximumBufferedLength() const { return maximumBufferedLength_; }
    // 0 switches the limit off.
    void setMaximumBufferedLength(uint64_t limit) { maximumBufferedLength_ = limit; }

private:
    void clearRequest();

    Bytes buffer_;
    Mode mode_ = ModeNone;
    uint64_t target_ = 0;
    Bytes delimiter_;
    uint64_t maximumBufferedLength_ = kDefaultMaximumBufferedLength;
};

class QVuTLSSocket : public QVLayeredSocket, public std::enable_shared_from_this<QVuTLSSocket> {
public:
    using Bytes = std::vector<uint8_t>;
    // (domain, completion with the ECHConfigList as base64, empty for none).
    using ECHConfigLookup = std::function<void(const std::string& domain,
                                               std::function<void(std::string base64)> complete)>;

    // ---- Fingerprint names ------------------------------------------------
    // `preset`, when given, is set to 0 first and to the preset for a known
    // name.
    static QVuTLSFingerprintChoice choiceForFingerprintName(const std::string& name,
                                                            QVuTLSFingerprintPreset* preset);
    static QVuTLSFingerprintPreset fingerprintForName(const std::string& name, bool* recognized);
    static bool isSupportedFingerprintName(const std::string& name);
    // Logs the refusal and answers its error (code 105). For unknown names
    // only.
    static QVError refuseConnectionForFingerprintName(const std::string& name,
                                                      const std::string& host);

    // ---- Wrapping -----------------------------------------------------------
    // A layer over `socket` for a known or unknown name (the latter refusing
    // the connection), none otherwise or without a socket.
    static std::shared_ptr<QVuTLSSocket> _socketWrapping(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
        const std::string& fingerprintName, std::vector<std::string> alpn,
        QVuTLSFingerprintChoice* choice);
    static std::shared_ptr<QVuTLSSocket> socketWrapping(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                        const std::string& peerName,
                                                        bool skipVerify,
                                                        const std::string& fingerprintName,
                                                        std::vector<std::string> alpn);
    static std::shared_ptr<QVuTLSSocket> socketWrapping(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                        const std::string& peerName,
                                                        bool skipVerify,
                                                        const std::string& fingerprintName,
                                                        std::vector<std::string> alpn,
                                                        std::optional<QVECHConfig> echConfig);
    // `certificatePin`: when not empty, the SHA-256 of the server's leaf in
    // hex (colons and white space ignored), checked after the handshake on
    // top of the chain check, or alone under skipVerify.
    static std::shared_ptr<QVuTLSSocket> socketWrapping(
        std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& peerName, bool skipVerify,
        const std::string& fingerprintName, std::vector<std::string> alpn, bool echEnabled,
        const std::string& echConfigBase64, const std::string& echPublicName,
        const std::string& certificatePin = {});

    static int64_t logSection() { return QVLogSectionTLSOS; }

    // Where ECH configurations come from when a policy asks for ECH without
    // one of its own (the resolver lives above this layer). Process-wide;
    // none: ECH is left out with a warning.
    static void setECHConfigLookup(ECHConfigLookup lookup);

    // ---- The socket ---------------------------------------------------------
    static std::shared_ptr<QVuTLSSocket> initWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                                        const std::string& peerName,
                                                        bool skipVerify,
                                                        QVuTLSFingerprintPreset fingerprint,
                                                        std::vector<std::string> alpn);
    ~QVuTLSSocket() override;

    // The socket below connects with TLS off and this socket's own peer
    // name; the caller's TLS, peer-name and verification arguments are
    // not used.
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
    // Once the client Finished is out and while the socket below is.
    bool isConnected() const override;

    // The engine's answers; none or false before the handshake starts.
    bool echAccepted() const;
    std::vector<Bytes> peerCertificateChainDER() const;
    bool certificateVerifyVerified() const;

    double handshakeTimeout() const { return handshakeTimeout_; }
    // 0 or below means 20 seconds.
    void setHandshakeTimeout(double seconds) { handshakeTimeout_ = seconds; }
    void setSocket(std::shared_ptr<QVTCPSocketProtocol> socket);

    // Callbacks of the socket below.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVuTLSSocket(std::shared_ptr<QVTCPSocketProtocol> socket, std::string peerName, bool skipVerify,
                 QVuTLSFingerprintPreset fingerprint, std::vector<std::string> alpn);

    void onQueue(std::function<void(QVuTLSSocket&)> step);
    std::string loggedPeer() const;
    void queueWrite(std::span<const uint8_t> data, int64_t tag, bool tagged);
    void requestRead(QVuTLSReadBuffer::Mode mode, uint64_t length,
                     std::span<const uint8_t> delimiter);

    void startHandshake();
    void _resolveECHConfigThenStartHandshake();
    void startHandshakeWithResolvedConfig();
    void writeHandshakeRecord(const Bytes& message, uint16_t recordVersion);
    void receivedBytes(std::vector<uint8_t> data);
    void _sendHelloRetryClientHello();
    void _onHandshakeComplete();
    std::optional<std::string> certificatePinFailure() const;
    void _encryptAndSend(QVuTLSPendingWrite write);
    void _pumpApplicationReads();
    void _requestTransportRead();
    void _failWithCode(int64_t code, const std::string& reason);
    void failAfterRecords();
    void closeNow();
    void _armHandshakeWatchdog();
    void inboundEnded(const std::optional<QVError>& error);

    // Fixed at creation.
    const std::string peerName_;
    const bool skipVerify_;
    const QVuTLSFingerprintPreset fingerprint_;
    const std::vector<std::string> alpn_;
    const qv::dispatch::QueuePtr processQueue_;

    // Set by the wrapping operations before the socket is handed out.
    std::optional<QVError> refusalError_;
    std::optional<QVECHConfig> echConfig_;
    bool echEnabled_ = false;
    std::string echConfigBase64_;
    std::string echPublicName_;
    std::string certificatePin_;

    std::atomic<bool> closing_{false};
    std::atomic<bool> established_{false};
    std::atomic<double> handshakeTimeout_{20.0};

    // Queue state.
    std::unique_ptr<QVTLS13HandshakeEngine> engine_;
    bool clientHelloSent_ = false;
    bool transportReadPending_ = false;
    uint64_t internalWritesInFlight_ = 0;
    QVuTLSReadBuffer readBuffer_;
    std::deque<QVuTLSPendingWrite> writeQueue_;
    std::vector<QVuTLSPendingWrite> deferredWrites_;
    std::optional<QVError> failureError_;
    bool handshakeWatchdogArmed_ = false;
    bool refusalReported_ = false;
};
