#pragma once
// The body of a TLS 1.3 ClientHello (everything after the 4-byte handshake
// header) shaped after one of four browser families: their cipher suites,
// extension order, GREASE values, key shares and padding. It also builds the
// two halves of Encrypted Client Hello: the encoded inner ClientHello and the
// outer ClientHello with zeroed room for the encapsulated key and the sealed
// payload, which the handshake engine fills in.
//
// One builder serves one ClientHello. The GREASE seeds and the shuffle seed
// are drawn on the first build that needs them and kept, so every body one
// builder makes (the inner and the outer of an ECH ClientHello) shares GREASE
// values and extension order. The only keys made here are thrown away: the
// encapsulated key of the fake ECH extension and the P-256 share the Firefox
// shape sends when it is given no second share. Not thread-safe; nothing
// here logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QVECHConfig.h"
#include "QVFingerprintNames.h"

// A browser family, 0 Chrome, 1 Firefox, 2 Safari, 3 iOS
// (QVuTLSFingerprintPresetChrome and its siblings).
using QVuTLSFingerprintPreset = uint64_t;

// The preset a fingerprint name selects, the name compared after trimming
// white space and line breaks and lower-casing; none for an empty or unknown
// name and for "none" and "unsafe", which select no preset.
std::optional<QVuTLSFingerprintPreset> qv_utls_fingerprint_preset_for_name(std::string_view name);

// Fills `out` from the TLS library's generator, else the system's; false
// when neither could.
bool qv_utls_random_bytes(uint8_t* out, size_t length);

// Tests replace the generator to drive the draws and their failures; the
// previous one is answered so it can be put back. Null restores the default.
using QVuTLSRandomSource = bool (*)(uint8_t* out, size_t length);
QVuTLSRandomSource qv_utls_set_random_source_for_testing(QVuTLSRandomSource source);

// One entry of the ordered extension plan. `kind` is the row of the
// extension table (0 GREASE ... 19 cookie, 20 the padding position);
// `category` 0 a GREASE extension, 1 the padding position, 3 an extension
// that may move; `extra` tells the two GREASE extensions apart.
struct QVuTLSExtensionItem {
    uint32_t kind = 0;
    uint64_t category = 0;
    uint32_t extra = 0;
};

// How one body is built; none of it for a plain ClientHello.
struct QVuTLSBodyOptions {
    bool withECH = false;  // the ECH extension is real (inner marker or outer)
    bool inner = false;
    std::optional<std::array<uint8_t, 32>> random;
    std::optional<std::array<uint8_t, 32>> sessionId;
    bool emptySessionId = false;
    std::optional<std::string> sniOverride;
    std::vector<uint8_t> echPayload;  // the outer ECH extension's placeholder
    size_t* payloadOffsetOut = nullptr;
};

class QVuTLSClientHelloBuilder {
public:
    using Bytes = std::vector<uint8_t>;
    using Bytes32 = std::array<uint8_t, 32>;
    // Index 0 cipher suite, 1 supported group and key share, 2 first GREASE
    // extension, 3 second GREASE extension, 4 supported version.
    using GreaseSeed = std::array<uint16_t, 5>;

    // An empty server name sends no server_name; an empty ALPN list offers
    // "h2" and "http/1.1".
    QVuTLSClientHelloBuilder(std::string serverName, std::vector<std::string> alpn,
                             QVuTLSFingerprintPreset fingerprint, const Bytes32& clientRandom,
                             const Bytes32& sessionId, const Bytes32& x25519PubKey,
                             std::optional<GreaseSeed> greaseSeed = std::nullopt);

    // Where the 32-byte session id starts in a body: after the version and
    // the random and the session id's length byte.
    static constexpr size_t sessionIdOffsetInBody() { return 35; }

    // The length of the zeros the padding extension adds to a body of
    // `bodyLength` bytes, or none when the body is not padded: a
    // ClientHello of 256 to 511 bytes (with its 4-byte handshake header)
    // grows to 512, one at 508 or more by one byte.
    static std::optional<size_t> paddingLengthForBodyLength(size_t bodyLength);

    // The Firefox shape's third key share; without one it sends a fresh
    // P-256 share.
    void setAdditionalKeyShareGroup(uint16_t group, Bytes publicKey);
    // The X25519MLKEM768 share (encapsulation key, then X25519 public key);
    // non-empty, it also adds the group 0x11ec.
    void setPostQuantumKeyShare(Bytes keyShare);
    // The body answers a HelloRetryRequest: the one key share is the
    // server's group, and a non-empty cookie is echoed.
    void configureHelloRetryWithGroup(uint16_t group, Bytes publicKey, Bytes cookie);
    // An absent configuration turns ECH off. Without an inner random the
    // first inner body draws one; a non-empty outer name replaces the
    // configuration's public name in the outer ClientHello.
    void configureECHWithConfig(std::optional<QVECHConfig> config,
                                std::optional<Bytes32> innerRandom, std::string outerSNIOverride);

    // None when the random source fails, the preset is unknown or a field
    // outgrows its length prefix.
    std::optional<Bytes> buildClientHelloBody();
    // The inner body padded as ECH asks; none when ECH is off or building
    // fails.
    std::optional<Bytes> buildEncodedClientHelloInner();
    // The outer body around zeroed room for the sealed inner: the payload
    // (the inner's length plus the 16-byte tag) at `*payloadOffsetOut`, the
    // 32-byte encapsulated key 34 bytes before it. None when ECH is off,
    // building fails or the payload does not lie within the body.
    std::optional<Bytes> buildOuterClientHelloBodyWithECHInner(const Bytes& encodedInner,
                                                               size_t* payloadOffsetOut,
                                                               size_t* payloadLenOut);

private:
    std::optional<Bytes> buildBodyWithOptions(const QVuTLSBodyOptions* options);
    bool settleGreaseSeeds();
    std::optional<std::vector<uint16_t>> buildCipherSuites() const;
    std::optional<std::vector<QVuTLSExtensionItem>> buildExtensionItems() const;
    static void ensureECHExtensionSlot(std::vector<QVuTLSExtensionItem>& items);
    void shuffleChromeExtensions(std::vector<QVuTLSExtensionItem>& items);
    bool usesPadding() const;
    bool serializeExtensionItem(const QVuTLSExtensionItem& item, Bytes& out);
    bool serializeRealECHExtensionWithPayload(const Bytes& payload, size_t* payloadOffsetOut,
                                              Bytes& extensions) const;
    size_t innerServerNameByteLength() const;
    // The ALPN list as sent: empty, overlong and non-ASCII names left out.
    std::vector<std::string_view> alpnProtocols() const;
    uint16_t grease(size_t seedIndex) const;

    // Each appends one extension body; false when it would not fit its
    // length prefix.
    bool writeSNI(Bytes& out) const;
    bool writeALPN(Bytes& out) const;
    bool writeSupportedGroups(Bytes& out) const;
    bool writeSigAlgs(Bytes& out) const;
    bool writeCookie(Bytes& out) const;
    bool writeKeyShare(Bytes& out) const;
    bool writeSupportedVersions(Bytes& out) const;
    void writeCompressCert(Bytes& out) const;
    void writeECHGREASE(Bytes& out) const;
    static bool appendKeyShareEntry(Bytes& out, uint16_t group, const uint8_t* pubKey,
                                    size_t pubLen);
    static void appendP256KeyShareEntry(Bytes& out);

    std::string serverName_;
    std::vector<std::string> alpn_;
    QVuTLSFingerprintPreset fingerprint_;
    Bytes32 clientRandom_;
    Bytes32 sessionId_;
    Bytes32 x25519PubKey_;
    GreaseSeed greaseSeed_{};
    bool greaseSeedProvided_ = false;
    uint16_t extraKeyShareGroup_ = 0;
    Bytes extraKeySharePubKey_;
    Bytes pqKeyShare_;
    bool helloRetry_ = false;
    uint16_t retryGroup_ = 0;
    Bytes retryPubKey_;
    Bytes retryCookie_;
    uint64_t shuffleSeed_ = 0;
    bool shuffleSeedProvided_ = false;
    std::optional<QVECHConfig> echConfig_;
    std::optional<Bytes32> innerRandom_;
    std::string outerSNI_;
    bool echEnabled_ = false;
    // Only while one body is being built.
    std::optional<std::string> sniOverride_;
    bool innerMode_ = false;
};
