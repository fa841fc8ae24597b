#pragma once
// QVTLS13HandshakeEngine: a TLS 1.3 client state machine over bytes, for
// handshakes whose ClientHello the caller must shape or seal itself (the
// REALITY session id is sealed over the ClientHello it sits in, with the
// key share's private key, which no TLS library hands out).
//
// It builds the ClientHello (an X25519 key share, TLS 1.3 suites with
// AES-GCM and ChaCha20-Poly1305, a browser-like extension list), answers a
// HelloRetryRequest once, runs the key schedule, decrypts the server's
// handshake (checking its Finished, and its CertificateVerify against the
// leaf's key unless told to skip that; the CertificateVerify's scheme must
// in any case be one the ClientHello offered, one TLS 1.3 allows there and
// one the leaf's key makes), builds the client Finished and then protects
// application data both ways.
//
// So far one ClientHello shape serves every preset; the per-browser shapes
// come with the TLS camouflage protocols. Not thread-safe: one owner drives
// it from one queue.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QVTLS13HandshakeEngine {
public:
    using Bytes = std::vector<uint8_t>;
    using Bytes32 = std::array<uint8_t, 32>;
    // (ClientHello body, offset of the 32-byte session id in it, the key
    // share's private key, the client random) -> the complete handshake
    // message to send instead, or none to fail the build.
    using SessionIdMutator =
        std::function<std::optional<Bytes>(const Bytes& body, size_t sessionIdOffset,
                                           const Bytes32& privateKey, const Bytes32& clientRandom)>;

    // Largest plaintext per application record the engine writes.
    static constexpr size_t kMaxRecordPlaintext = 16383;

    QVTLS13HandshakeEngine(std::string serverName, std::vector<std::string> alpn, uint64_t preset,
                           const Bytes32& clientRandom, const Bytes32& sessionId,
                           const Bytes32& x25519PubKey, std::optional<uint64_t> greaseSeed,
                           SessionIdMutator sessionIdMutator);
    ~QVTLS13HandshakeEngine();
    QVTLS13HandshakeEngine(const QVTLS13HandshakeEngine&) = delete;
    QVTLS13HandshakeEngine& operator=(const QVTLS13HandshakeEngine&) = delete;

    void setSkipPeerAuthentication(bool skip) { skipPeerAuthentication_ = skip; }

    std::optional<Bytes> buildClientHelloHandshakeMessage();
    void onClientHelloSent(const Bytes& message);
    // Appends to the record buffer and processes every complete record;
    // false once a record failed (and from then on).
    bool processRecordBytes(std::span<const uint8_t> bytes);
    bool needsHelloRetry() const { return needsHelloRetry_; }
    std::optional<Bytes> buildHelloRetryClientHelloHandshakeMessage();
    bool handshakeComplete() const { return handshakeComplete_; }
    Bytes drainDecryptedAppData();
    const std::vector<Bytes>& peerCertificateChainDER() const { return peerChain_; }
    // The protected client Finished record; the engine then uses the
    // application keys.
    std::optional<Bytes> buildClientFinishedRecord();
    void onClientFinishedSent() {}
    std::optional<Bytes> encryptApplicationData(std::span<const uint8_t> bytes);
    // The server's close_notify arrived.
    bool closeNotifyReceived() const { return closeNotify_; }
    const std::string& failureReason() const { return failure_; }
    std::string selectedALPN() const { return alpnSelected_; }

    struct Keys;

private:
    bool fail(std::string reason);
    std::optional<Bytes> buildClientHello(const Bytes* cookie);
    bool processRecord(uint8_t type, std::span<const uint8_t> header,
                       std::span<const uint8_t> body);
    bool processHandshakeMessages();
    bool handleServerHello(std::span<const uint8_t> body, std::span<const uint8_t> message);
    bool handleEncryptedExtensions(std::span<const uint8_t> body);
    bool handleCertificate(std::span<const uint8_t> body);
    bool handleCertificateVerify(std::span<const uint8_t> body);
    bool handleFinished(std::span<const uint8_t> body);
    Bytes transcriptHash() const;

    std::string serverName_;
    std::vector<std::string> alpn_;
    Bytes32 clientRandom_;
    Bytes32 sessionId_;
    Bytes32 publicKey_{};
    Bytes32 privateKey_{};
    SessionIdMutator mutator_;
    bool skipPeerAuthentication_ = false;

    uint16_t suite_ = 0;
    Bytes transcript_;      // handshake messages so far
    Bytes records_;         // record bytes not yet processed
    Bytes handshakeBytes_;  // handshake bytes not yet a whole message
    bool helloRetried_ = false;
    bool needsHelloRetry_ = false;
    Bytes cookie_;
    enum class Expect {
        ServerHello,
        EncryptedExtensions,
        Certificate,
        CertificateVerify,
        Finished,
        Done
    } expect_ = Expect::ServerHello;
    bool handshakeComplete_ = false;
    bool failed_ = false;
    bool closeNotify_ = false;
    std::string failure_;
    std::string alpnSelected_;
    std::vector<Bytes> peerChain_;
    Bytes appData_;

    Bytes handshakeSecret_, clientHandshakeSecret_, serverHandshakeSecret_;
    Bytes clientAppSecret_, serverAppSecret_;
    Bytes transcriptAtServerFinished_;
    std::unique_ptr<Keys> read_, write_;
};
