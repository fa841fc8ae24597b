#pragma once
// QVTLS13HandshakeEngine: a TLS 1.3 client state machine over bytes, for
// handshakes whose ClientHello the caller must shape or seal itself (the
// REALITY session id is sealed over the ClientHello it sits in, with the
// key share's private key, which no TLS library hands out).
//
// It holds no socket: the owner hands it what the transport read and sends
// what it produces. Its ClientHellos are the ClientHello builder's browser
// shapes, to which it adds the key material (X25519, optionally the
// X25519MLKEM768 hybrid share, P-256 beside X25519 for the Firefox shape;
// with an ECH configuration the outer hello around the sealed inner one,
// whose acceptance the ServerHello tells). It
// answers one HelloRetryRequest with a P-curve share, runs the key
// schedule, collects the server's encrypted flight and processes it once its
// Finished is complete (checking the CertificateVerify against the leaf's
// key, tolerated with peer authentication off), builds the client Finished
// and then protects application data both ways. The trust decision on the
// chain is `verifyServerCertificate`, which the owner calls before it sends
// the client Finished.
//
// Stages: 0 new, 1 hello sent (again after the second hello and after the
// server Finished verified), 2 ServerHello accepted, 3 established, 4 failed.
// Stage 4 is final. No alert is ever produced: the owner closes.
//
// Not thread-safe: one owner drives it from one queue; the hooks run
// synchronously inside the calls that build a hello or take records.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QVECHConfig.h"
#include "QVError.h"

class QVMLKEM768;
struct x509_st;
class QVuTLSClientHelloBuilder;

class QVTLS13HandshakeEngine {
public:
    using Bytes = std::vector<uint8_t>;
    using Bytes32 = std::array<uint8_t, 32>;
    // The ClientHello builder's GREASE seed; a zero first value lets the
    // builder draw its own.
    using GreaseSeed = std::array<uint16_t, 5>;
    // (ClientHello body, offset of the 32-byte session id in it, the key
    // share's private key, the client random) -> the complete handshake
    // message to send instead, or none to fail the build.
    using SessionIdMutator =
        std::function<std::optional<Bytes>(const Bytes& body, size_t sessionIdOffset,
                                           const Bytes32& privateKey, const Bytes32& clientRandom)>;
    // Body of an application-data record that arrived before the server's
    // Finished verified -> the body of an encrypted handshake record to
    // open instead, or none to treat the record as if there were no hook.
    using ApplicationRecordTransform =
        std::function<std::optional<Bytes>(std::span<const uint8_t> body)>;

    // Largest plaintext per application record the engine writes.
    static constexpr size_t kMaxRecordPlaintext = 16383;

    // `fingerprint`: 0 Chrome, 1 Firefox, 2 Safari, 3 iOS.
    QVTLS13HandshakeEngine(std::string serverName, std::vector<std::string> alpn,
                           uint64_t fingerprint, const Bytes32& clientRandom,
                           const Bytes32& sessionId, const Bytes32& x25519PubKey,
                           std::optional<GreaseSeed> greaseSeed, SessionIdMutator sessionIdMutator);
    ~QVTLS13HandshakeEngine();
    QVTLS13HandshakeEngine(const QVTLS13HandshakeEngine&) = delete;
    QVTLS13HandshakeEngine& operator=(const QVTLS13HandshakeEngine&) = delete;

    // Settings, made before the first ClientHello is built.
    void setSkipPeerAuthentication(bool skip) { skipPeerAuthentication_ = skip; }
    bool skipPeerAuthentication() const { return skipPeerAuthentication_; }
    void setOfferPostQuantumKeyShare(bool offer) { offerPostQuantumKeyShare_ = offer; }
    bool offerPostQuantumKeyShare() const { return offerPostQuantumKeyShare_; }
    void setEchConfig(std::optional<QVECHConfig> config) { echConfig_ = std::move(config); }
    const std::optional<QVECHConfig>& echConfig() const { return echConfig_; }
    void setEchPublicName(std::string name) { echPublicName_ = std::move(name); }
    const std::string& echPublicName() const { return echPublicName_; }
    void setECHInnerRandom(const Bytes32& random) { innerRandom_ = random; }
    bool echEnabled() const { return echConfig_.has_value(); }
    void setEchAccepted(bool accepted) { echAccepted_ = accepted; }
    bool echAccepted() const { return echAccepted_; }
    void setEchRejected(bool rejected) { echRejected_ = rejected; }
    bool echRejected() const { return echRejected_; }
    void setHandshakeApplicationRecordTransform(ApplicationRecordTransform transform) {
        applicationRecordTransform_ = std::move(transform);
    }
    const ApplicationRecordTransform& handshakeApplicationRecordTransform() const {
        return applicationRecordTransform_;
    }

    // The handshake, in the order the owner calls it.
    std::optional<Bytes> buildClientHelloHandshakeMessage();
    void onClientHelloSent(const Bytes& message);
    // Appends to the record buffer and processes what it can; false once the
    // handshake or the connection failed (and from then on, without looking
    // at the bytes).
    bool processRecordBytes(std::span<const uint8_t> bytes);
    // As processRecordBytes with one record of `recordType` around `body`.
    bool processHandshakeRecord(std::span<const uint8_t> body, uint8_t recordType);
    bool needsHelloRetry() const { return needsHelloRetry_; }
    std::optional<Bytes> buildHelloRetryClientHelloHandshakeMessage();
    bool handshakeComplete() const { return serverFinishedVerified_; }
    bool serverFinishedVerified() const { return serverFinishedVerified_; }
    bool certificateVerifyVerified() const { return certificateVerifyVerified_; }
    // The system trust evaluation of the server's chain for `peerName`,
    // after its CertificateVerify verified. Errors in the "QVuTLS" domain
    // (1 no certificate, 2 leaf unreadable, 11 CertificateVerify missing or
    // invalid) or passed through from the trust evaluation.
    bool verifyServerCertificate(const std::string& peerName, bool skipVerify,
                                 QVError* error = nullptr);
    // The protected client Finished record; the engine then uses the
    // application keys (stage 3).
    std::optional<Bytes> buildClientFinishedRecord();
    void onClientFinishedSent() {}

    // Application data.
    std::optional<Bytes> encryptApplicationData(std::span<const uint8_t> bytes);
    // Opens one whole application record with the server's application keys;
    // none for anything that does not carry application data.
    std::optional<Bytes> decryptApplicationRecord(std::span<const uint8_t> record);
    // What was opened so far (empty: nothing).
    Bytes drainDecryptedAppData();
    // Once established: opens the records `data` (bytes just read from the
    // transport) completes, in the same buffer, which then holds their
    // plaintext in order; a record cut at its end waits for the next call.
    // False as processRecordBytes.
    bool openApplicationBytes(Bytes& data);

    // The buffered bytes not yet taken as records, handed out once.
    std::optional<Bytes> takeUnconsumedBytes();
    std::optional<Bytes32> serverRandom() const;
    const std::vector<Bytes>& peerCertificateChainDER() const { return certChainDER_; }
    uint64_t stage() const { return stage_; }
    // The server sent close_notify (which ends the connection, stage 4).
    bool closeNotifyReceived() const { return closeNotify_; }
    // Why the engine failed, for the owner's log; no secrets.
    const std::string& failureReason() const { return failure_; }
    std::string selectedALPN() const { return alpnSelected_; }
    // The log section of the engine's lines (MitM).
    static int64_t logSection();
    // A handshake message in one plaintext record of `recordVersion` (0x0301
    // for a first ClientHello, 0x0303 for the one after a HelloRetryRequest),
    // as owners send the hellos this engine builds.
    static Bytes handshakeRecord(std::span<const uint8_t> message, uint16_t recordVersion);

    // The DER certificates of a Certificate message body, leaf first; the
    // walk stops at the first entry that does not fit.
    static std::vector<Bytes> parseCertificateEntriesFromMessageBody(std::span<const uint8_t> body);
    // Whether a CertificateVerify body signs `transcriptHash` with the
    // leaf's key.
    static bool verifyCertificateVerifySignature(std::span<const uint8_t> body,
                                                 std::span<const uint8_t> leafDER,
                                                 std::span<const uint8_t> transcriptHash);
    // The same with the leaf already parsed (the trust check reuses it).
    static bool verifyCertificateVerifySignature(std::span<const uint8_t> body, x509_st* leaf,
                                                 std::span<const uint8_t> transcriptHash);
    struct X509Free {
        void operator()(x509_st* certificate) const;
    };

    struct Keys;
    struct Transcript;

private:
    bool fail(std::string reason);
    std::string loggedName() const;
    std::unique_ptr<QVuTLSClientHelloBuilder> makeBuilder() const;
    // The hook's framing of a ClientHello body, or the plain one.
    std::optional<Bytes> frameClientHello(Bytes body);
    bool generateECKey(uint16_t group);
    void clearECKey();

    bool processRecords();
    bool handleServerHello(std::span<const uint8_t> body);
    bool prepareHelloRetry(uint16_t group, std::optional<Bytes> cookie);
    bool updateCipherFromServerHelloCipher(uint16_t suite);
    bool deriveSharedSecret();
    bool deriveHandshakeKeys();
    void deriveApplicationKeys();
    bool handleEncryptedHandshake(std::span<const uint8_t> header, std::span<const uint8_t> body);
    bool processHandshakeFlight(std::span<const uint8_t> flight);
    std::optional<Bytes> buildECHClientHelloHandshakeMessage(QVuTLSClientHelloBuilder& builder);
    static Bytes reconstructInnerHandshakeMessage(std::span<const uint8_t> encoded,
                                                  const Bytes32& outerSessionId);
    void checkECHAcceptance(std::span<const uint8_t> serverHello);
    void parseEchRetryConfigs(std::span<const uint8_t> encryptedExtensionsBody);
    bool drainAppRecords();
    // Appends the record's application data to `out`; false when it
    // carried none.
    bool openApplicationRecord(std::span<const uint8_t> record, Bytes& out,
                               bool* authenticationFailed);
    // Opens one whole record where it lies; its application data then
    // starts 5 bytes in. Answers its length, 0 when it carried none.
    size_t openApplicationRecordInPlace(std::span<uint8_t> record, bool* authenticationFailed);
    // The content length of an opened inner plaintext after its padding and
    // type (0, wiped, when it carries no application data).
    size_t takeOpenedContent(uint8_t* plain, size_t length, bool* authenticationFailed);
    Bytes transcriptHash() const;

    std::string serverName_;
    std::vector<std::string> alpn_;
    uint64_t fingerprint_ = 0;
    Bytes32 clientRandom_;
    Bytes32 sessionId_;
    Bytes32 ourPrivKey_{};
    Bytes32 ourPubKey_{};
    std::shared_ptr<QVMLKEM768> mlkem_;
    Bytes32 pqX25519Priv_{};
    Bytes32 pqX25519Pub_{};
    std::optional<GreaseSeed> greaseSeed_;
    SessionIdMutator sessionIdMutator_;
    uint64_t stage_ = 0;

    bool gotServerKeyShare_ = false;
    uint16_t serverKeyShareGroup_ = 0;
    Bytes serverKeyShare_;
    Bytes sharedSecret_;
    struct ECKey;
    std::unique_ptr<ECKey> ecKey_;
    // The leaf of certChainDER_, parsed once for CertificateVerify.
    std::unique_ptr<x509_st, X509Free> leaf_;
    uint16_t ecKeyGroup_ = 0;
    Bytes ecPubKey_;

    bool helloRetryHandled_ = false;
    bool needsHelloRetry_ = false;
    uint16_t retryGroup_ = 0;
    uint16_t helloRetryCipherSuite_ = 0;
    std::optional<Bytes> retryCookie_;
    Bytes32 serverRandom_{};
    bool serverRandomKnown_ = false;

    uint16_t suite_ = 0;
    Bytes hsSecret_, clientHSTrafficSecret_, serverHSTrafficSecret_;
    std::unique_ptr<Keys> read_, write_;
    std::unique_ptr<Transcript> transcript_;

    Bytes readBuf_;
    Bytes sentClientHello_;
    std::vector<Bytes> certChainDER_;
    Bytes pendingAppData_;
    Bytes straddlePlain_;
    Bytes hsPlaintextBuf_;
    Bytes32 innerRandom_{};
    Bytes sentInnerClientHello_;
    bool serverFinishedVerified_ = false;
    bool certificateVerifyVerified_ = false;
    bool skipPeerAuthentication_ = false;
    bool offerPostQuantumKeyShare_ = false;
    bool echAccepted_ = false;
    bool echRejected_ = false;
    std::optional<QVECHConfig> echConfig_;
    std::string echPublicName_;
    ApplicationRecordTransform applicationRecordTransform_;

    bool closeNotify_ = false;
    std::string failure_;
    std::string alpnSelected_;
};
