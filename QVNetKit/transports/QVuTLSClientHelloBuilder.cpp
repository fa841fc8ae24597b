#include "QVuTLSClientHelloBuilder.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/random.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "QVSSLUtils.h"
#include "tls13_wire.h"

namespace {

using namespace tls13;

using Bytes = QVuTLSClientHelloBuilder::Bytes;

// Extension kinds: the rows of the extension table.
enum : uint32_t {
    kKindGREASE = 0,
    kKindServerName = 1,
    kKindExtendedMasterSecret = 2,
    kKindRenegotiationInfo = 3,
    kKindSupportedGroups = 4,
    kKindECPointFormats = 5,
    kKindSessionTicket = 6,
    kKindALPN = 7,
    kKindStatusRequest = 8,
    kKindSignatureAlgorithms = 9,
    kKindSignedCertificateTimestamp = 10,
    kKindKeyShare = 11,
    kKindPSKKeyExchangeModes = 12,
    kKindSupportedVersions = 13,
    kKindCompressCertificate = 14,
    kKindApplicationSettings = 15,
    kKindEncryptedClientHello = 16,
    kKindDelegatedCredentials = 17,
    kKindRecordSizeLimit = 18,
    kKindCookie = 19,
    kKindPaddingPosition = 20,
};

enum : uint64_t {
    kCategoryGREASE = 0,
    kCategoryPaddingPosition = 1,
    kCategoryMovable = 3,
};

// Wire type of each kind; GREASE takes its type from a seed and the padding
// position writes nothing.
constexpr std::array<uint16_t, 21> kExtensionTypes = {
    0x0000, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012,
    0x0033, 0x002d, 0x002b, 0x001b, 0x4469, 0xfe0d, 0x0022, 0x001c, 0x002c, 0x0000,
};
constexpr uint16_t kPaddingType = 0x0015;

constexpr QVuTLSExtensionItem kG1{kKindGREASE, kCategoryGREASE, 0};
constexpr QVuTLSExtensionItem kG2{kKindGREASE, kCategoryGREASE, 1};
constexpr QVuTLSExtensionItem kP{kKindPaddingPosition, kCategoryPaddingPosition, 0};
constexpr QVuTLSExtensionItem M(uint32_t kind) { return {kind, kCategoryMovable, 0}; }

constexpr std::array kChromePlan = {kG1,   M(1),  M(2),  M(3),  M(4),  M(5),  M(6),
                                    M(7),  M(8),  M(9),  M(10), M(11), M(12), M(13),
                                    M(14), M(15), M(16), kG2,   kP};
constexpr std::array kFirefoxPlan = {M(1),  M(2),  M(3),  M(4), M(5),  M(6),  M(7), M(8),
                                     M(17), M(11), M(13), M(9), M(12), M(18), M(16)};
constexpr std::array kSafariPlan = {kG1,  M(1),  M(2),  M(3),  M(4),  M(5),  M(7), M(8),
                                    M(9), M(10), M(11), M(12), M(13), M(14), kG2,  kP};
constexpr std::array kIOSPlan = {kG1,  M(1),  M(2),  M(3),  M(4),  M(5), M(7), M(8),
                                 M(9), M(10), M(11), M(12), M(13), kG2,  kP};

// Stands for the GREASE value of a seed in the lists below.
constexpr uint16_t kGREASEPlaceholder = 0x0a0a;

constexpr std::array<uint16_t, 16> kChromeSuites = {kGREASEPlaceholder,
                                                    0x1301,
                                                    0x1302,
                                                    0x1303,
                                                    0xc02b,
                                                    0xc02f,
                                                    0xc02c,
                                                    0xc030,
                                                    0xcca9,
                                                    0xcca8,
                                                    0xc013,
                                                    0xc014,
                                                    0x009c,
                                                    0x009d,
                                                    0x002f,
                                                    0x0035};
constexpr std::array<uint16_t, 17> kFirefoxSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                                                     0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                                                     0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr std::array<uint16_t, 23> kSafariSuites = {kGREASEPlaceholder,
                                                    0x1301,
                                                    0x1302,
                                                    0x1303,
                                                    0xc02c,
                                                    0xc02b,
                                                    0xcca9,
                                                    0xc030,
                                                    0xc02f,
                                                    0xcca8,
                                                    0xc00a,
                                                    0xc009,
                                                    0xc014,
                                                    0xc013,
                                                    0x009d,
                                                    0x009c,
                                                    0x003d,
                                                    0x003c,
                                                    0x0035,
                                                    0x002f,
                                                    0xc008,
                                                    0xc003,
                                                    0x000a};
constexpr std::array<uint16_t, 27> kIOSSuites = {kGREASEPlaceholder,
                                                 0x1301,
                                                 0x1302,
                                                 0x1303,
                                                 0xc02c,
                                                 0xc02b,
                                                 0xcca9,
                                                 0xc030,
                                                 0xc02f,
                                                 0xcca8,
                                                 0xc024,
                                                 0xc023,
                                                 0xc00a,
                                                 0xc009,
                                                 0xc028,
                                                 0xc027,
                                                 0xc014,
                                                 0xc013,
                                                 0x009d,
                                                 0x009c,
                                                 0x003d,
                                                 0x003c,
                                                 0x0035,
                                                 0x002f,
                                                 0xc008,
                                                 0xc003,
                                                 0x000a};

// 0x11ec is offered only with a post-quantum share.
constexpr std::array<uint16_t, 5> kChromeGroups = {kGREASEPlaceholder, kGroupX25519MLKEM768,
                                                   kGroupX25519, kGroupP256, kGroupP384};
constexpr std::array<uint16_t, 7> kFirefoxGroups = {
    kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384, kGroupP521, 0x0100, 0x0101};
constexpr std::array<uint16_t, 6> kSafariGroups = {
    kGREASEPlaceholder, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};

constexpr std::array<uint16_t, 8> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                                    0x0805, 0x0501, 0x0806, 0x0601};
constexpr std::array<uint16_t, 11> kFirefoxSigAlgs = {
    0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
// Safari lists rsa_pss_rsae_sha384 twice; so do we.
constexpr std::array<uint16_t, 11> kSafariSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                     0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

constexpr std::array<uint8_t, 5> kStatusRequestBody = {0x01, 0x00, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 5> kApplicationSettingsBody = {0x00, 0x03, 0x02, 'h', '2'};
constexpr std::array<uint8_t, 10> kDelegatedCredentialsBody = {0x00, 0x08, 0x04, 0x03, 0x05,
                                                               0x03, 0x06, 0x03, 0x02, 0x03};

constexpr uint16_t kHKDFSHA256 = 0x0001;
constexpr uint16_t kAES128GCM = 0x0001;
constexpr size_t kEncapsulatedKeyLength = 32;
constexpr size_t kFirefoxFakeECHPayloadLength = 239;
// The fake ECH key is a scalar times the X25519 base point: an ordinary
// public key, as a real sender's would be.
constexpr std::array<uint8_t, 32> kFakeECHPublicValue = {9};

constexpr uint64_t kZeroSeedShuffleState = 0x9e3779b97f4a7c15ULL;

bool defaultRandomSource(uint8_t* out, size_t length) {
    if (length == 0) return true;
    if (RAND_bytes(out, static_cast<int>(length)) == 1) return true;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::atomic<QVuTLSRandomSource> gRandomSource{&defaultRandomSource};

// A two-byte length to be filled by close16; answers where its body starts.
size_t open16(Bytes& out) {
    put16(out, 0);
    return out.size();
}
// False when the body written since open16 outgrows its prefix.
bool close16(Bytes& out, size_t bodyStart) {
    const size_t length = out.size() - bodyStart;
    if (length > 0xffff) return false;
    out[bodyStart - 2] = static_cast<uint8_t>(length >> 8);
    out[bodyStart - 1] = static_cast<uint8_t>(length);
    return true;
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool isIPLiteral(const std::string& name) { return QVSSLUtils::isIPAddressString(name); }

// Sets the per-build fields for one body and clears them whichever way the
// build ends.
class BuildScope {
public:
    BuildScope(std::optional<std::string>& sni, bool& inner, std::optional<std::string> sniValue,
               bool innerValue)
        : sni_(sni), inner_(inner) {
        sni_ = std::move(sniValue);
        inner_ = innerValue;
    }
    ~BuildScope() {
        sni_.reset();
        inner_ = false;
    }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

private:
    std::optional<std::string>& sni_;
    bool& inner_;
};

}  // namespace

std::optional<QVuTLSFingerprintPreset> qv_utls_fingerprint_preset_for_name(std::string_view name) {
    // The profile reader classifies names with the same table, so a name it
    // accepts is one the TLS layer can honour.
    uint64_t preset = 0;
    if (qv_fingerprint_choice_for_name(name, &preset) != QVuTLSFingerprintChoicePreset)
        return std::nullopt;
    return preset;
}

bool qv_utls_random_bytes(uint8_t* out, size_t length) { return gRandomSource.load()(out, length); }

QVuTLSRandomSource qv_utls_set_random_source_for_testing(QVuTLSRandomSource source) {
    return gRandomSource.exchange(source ? source : &defaultRandomSource);
}

// ---- Set-up

QVuTLSClientHelloBuilder::QVuTLSClientHelloBuilder(
    std::string serverName, std::vector<std::string> alpn, QVuTLSFingerprintPreset fingerprint,
    const Bytes32& clientRandom, const Bytes32& sessionId, const Bytes32& x25519PubKey,
    std::optional<GreaseSeed> greaseSeed)
    : serverName_(std::move(serverName)),
      alpn_(std::move(alpn)),
      fingerprint_(fingerprint),
      clientRandom_(clientRandom),
      sessionId_(sessionId),
      x25519PubKey_(x25519PubKey) {
    if (greaseSeed) {
        greaseSeed_ = *greaseSeed;
        greaseSeedProvided_ = true;
    }
    // Safe to call again. Should it fail, the fake ECH key's
    // multiplication fails too and the key is sent as zeros.
    if (sodium_init() < 0) return;
}

void QVuTLSClientHelloBuilder::setAdditionalKeyShareGroup(uint16_t group, Bytes publicKey) {
    extraKeyShareGroup_ = group;
    extraKeySharePubKey_ = std::move(publicKey);
}

void QVuTLSClientHelloBuilder::setPostQuantumKeyShare(Bytes keyShare) {
    pqKeyShare_ = std::move(keyShare);
}

void QVuTLSClientHelloBuilder::configureHelloRetryWithGroup(uint16_t group, Bytes publicKey,
                                                            Bytes cookie) {
    helloRetry_ = true;
    retryGroup_ = group;
    retryPubKey_ = std::move(publicKey);
    retryCookie_ = std::move(cookie);
}

void QVuTLSClientHelloBuilder::configureECHWithConfig(std::optional<QVECHConfig> config,
                                                      std::optional<Bytes32> innerRandom,
                                                      std::string outerSNIOverride) {
    echConfig_ = std::move(config);
    echEnabled_ = echConfig_.has_value();
    if (innerRandom) innerRandom_ = innerRandom;
    outerSNI_ = std::move(outerSNIOverride);
}

// ---- Public builds

std::optional<Bytes> QVuTLSClientHelloBuilder::buildClientHelloBody() {
    return buildBodyWithOptions(nullptr);
}

std::optional<Bytes> QVuTLSClientHelloBuilder::buildEncodedClientHelloInner() {
    if (!echEnabled_ || !echConfig_) return std::nullopt;
    if (!innerRandom_) {
        // An inner random that repeats the outer one, or stays zero, would
        // tie the two ClientHellos together.
        Bytes32 random{};
        if (!qv_utls_random_bytes(random.data(), random.size())) return std::nullopt;
        innerRandom_ = random;
    }
    QVuTLSBodyOptions options;
    options.withECH = true;
    options.inner = true;
    options.random = innerRandom_;
    options.emptySessionId = true;
    auto body = buildBodyWithOptions(&options);
    if (!body) return std::nullopt;

    // Padding hides the length of the real name (RFC 9849, section 6.1.3).
    const size_t nameLength = innerServerNameByteLength();
    const size_t maximumNameLength = echConfig_->maximumNameLength();
    size_t amount = nameLength != 0
                        ? (maximumNameLength > nameLength ? maximumNameLength - nameLength : 0)
                        : maximumNameLength + 9;
    amount += (32 - (body->size() + amount) % 32) % 32;
    body->resize(body->size() + amount, 0);
    return body;
}

std::optional<Bytes> QVuTLSClientHelloBuilder::buildOuterClientHelloBodyWithECHInner(
    const Bytes& encodedInner, size_t* payloadOffsetOut, size_t* payloadLenOut) {
    if (!echEnabled_ || !echConfig_) return std::nullopt;
    constexpr size_t kTagLength = 16;
    const size_t payloadLength = encodedInner.size() + kTagLength;
    QVuTLSBodyOptions options;
    options.withECH = true;
    options.sniOverride =
        outerSNI_.empty() ? echConfig_->publicName().value_or(std::string()) : outerSNI_;
    options.echPayload.assign(payloadLength, 0);
    // The offset is written only when the real extension was.
    constexpr size_t kNotWritten = SIZE_MAX;
    size_t offset = kNotWritten;
    options.payloadOffsetOut = &offset;
    auto body = buildBodyWithOptions(&options);
    if (!body) return std::nullopt;
    if (offset == kNotWritten || offset > body->size() || body->size() - offset < payloadLength)
        return std::nullopt;
    if (payloadOffsetOut) *payloadOffsetOut = offset;
    if (payloadLenOut) *payloadLenOut = payloadLength;
    return body;
}

// ---- Assembly

std::optional<Bytes> QVuTLSClientHelloBuilder::buildBodyWithOptions(
    const QVuTLSBodyOptions* options) {
    if (!settleGreaseSeeds()) return std::nullopt;
    const bool inner = options && options->inner;
    const bool withECH = options && options->withECH;
    BuildScope scope(sniOverride_, innerMode_, options ? options->sniOverride : std::nullopt,
                     inner);

    auto suites = buildCipherSuites();
    auto items = buildExtensionItems();
    if (!suites || !items) return std::nullopt;
    if (withECH) ensureECHExtensionSlot(*items);
    if (helloRetry_ && !retryCookie_.empty()) items->push_back({kKindCookie, kCategoryMovable, 0});
    if (fingerprint_ == QVuTLSFingerprintPresetChrome) shuffleChromeExtensions(*items);

    Bytes extensions;
    std::optional<size_t> payloadOffsetInExtensions;
    for (const auto& item : *items) {
        if (withECH && item.kind == kKindEncryptedClientHello) {
            if (inner) {
                // The inner marker: ECHClientHelloType inner, nothing else.
                put16(extensions, kExtensionTypes[kKindEncryptedClientHello]);
                put16(extensions, 1);
                put8(extensions, 0x01);
            } else {
                size_t offset = 0;
                if (!serializeRealECHExtensionWithPayload(options->echPayload, &offset, extensions))
                    return std::nullopt;
                payloadOffsetInExtensions = offset;
            }
            continue;
        }
        if (!serializeExtensionItem(item, extensions)) return std::nullopt;
    }

    Bytes body;
    body.reserve(512);
    put16(body, 0x0303);
    putBytes(body, options && options->random ? *options->random : clientRandom_);
    if (options && options->emptySessionId) {
        put8(body, 0);
    } else {
        put8(body, 32);
        putBytes(body, options && options->sessionId ? *options->sessionId : sessionId_);
    }
    const size_t suitesStart = open16(body);
    for (uint16_t suite : *suites) put16(body, suite);
    if (!close16(body, suitesStart)) return std::nullopt;
    put8(body, 0x01);  // one compression method,
    put8(body, 0x00);  // null
    const size_t extensionsStart = open16(body);
    putBytes(body, extensions);
    if (!close16(body, extensionsStart)) return std::nullopt;

    if (usesPadding() && !inner) {
        if (const auto padding = paddingLengthForBodyLength(body.size())) {
            put16(body, kPaddingType);
            put16(body, static_cast<uint16_t>(*padding));
            body.resize(body.size() + *padding, 0);
            if (!close16(body, extensionsStart)) return std::nullopt;
        }
    }

    if (payloadOffsetInExtensions && options->payloadOffsetOut)
        *options->payloadOffsetOut = extensionsStart + *payloadOffsetInExtensions;
    return body;
}

std::optional<size_t> QVuTLSClientHelloBuilder::paddingLengthForBodyLength(size_t bodyLength) {
    // Some middleboxes mishandle a ClientHello of 256 to 511 bytes; browsers
    // pad it past that range.
    constexpr size_t kHeader = 4;
    if (bodyLength + kHeader < 256 || bodyLength + kHeader > 511) return std::nullopt;
    return bodyLength < 504 ? 504 - bodyLength : 1;
}

bool QVuTLSClientHelloBuilder::settleGreaseSeeds() {
    if (!greaseSeedProvided_) {
        uint8_t drawn[10];
        if (!qv_utls_random_bytes(drawn, sizeof drawn)) return false;
        std::memcpy(greaseSeed_.data(), drawn, sizeof drawn);
        greaseSeedProvided_ = true;
    }
    // The two GREASE extensions must not share a type.
    if (((greaseSeed_[3] ^ greaseSeed_[2]) & 0xf0) == 0) greaseSeed_[3] ^= 0x1010;
    return true;
}

uint16_t QVuTLSClientHelloBuilder::grease(size_t seedIndex) const {
    return static_cast<uint16_t>(((greaseSeed_[seedIndex] >> 4) & 0xf) * 0x1010 + 0x0a0a);
}

std::optional<std::vector<uint16_t>> QVuTLSClientHelloBuilder::buildCipherSuites() const {
    std::span<const uint16_t> table;
    switch (fingerprint_) {
        case QVuTLSFingerprintPresetChrome:
            table = kChromeSuites;
            break;
        case QVuTLSFingerprintPresetFirefox:
            table = kFirefoxSuites;
            break;
        case QVuTLSFingerprintPresetSafari:
            table = kSafariSuites;
            break;
        case QVuTLSFingerprintPresetIOS:
            table = kIOSSuites;
            break;
        default:
            return std::nullopt;
    }
    std::vector<uint16_t> suites;
    suites.reserve(table.size());
    for (uint16_t suite : table) {
        const bool isGREASE = (suite & 0x0f) == 0x0a && (suite >> 8) == (suite & 0xff);
        suites.push_back(isGREASE ? grease(0) : suite);
    }
    return suites;
}

std::optional<std::vector<QVuTLSExtensionItem>> QVuTLSClientHelloBuilder::buildExtensionItems()
    const {
    std::span<const QVuTLSExtensionItem> plan;
    switch (fingerprint_) {
        case QVuTLSFingerprintPresetChrome:
            plan = kChromePlan;
            break;
        case QVuTLSFingerprintPresetFirefox:
            plan = kFirefoxPlan;
            break;
        case QVuTLSFingerprintPresetSafari:
            plan = kSafariPlan;
            break;
        case QVuTLSFingerprintPresetIOS:
            plan = kIOSPlan;
            break;
        default:
            return std::nullopt;
    }
    std::vector<QVuTLSExtensionItem> items;
    items.reserve(32);
    items.assign(plan.begin(), plan.end());
    return items;
}

void QVuTLSClientHelloBuilder::ensureECHExtensionSlot(std::vector<QVuTLSExtensionItem>& items) {
    for (const auto& item : items)
        if (item.kind == kKindEncryptedClientHello) return;
    // After the last extension that may move: before the trailing GREASE
    // extension and the padding position.
    size_t at = 0;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].category >= 2) at = i + 1;
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
                 {kKindEncryptedClientHello, kCategoryMovable, 0});
}

void QVuTLSClientHelloBuilder::shuffleChromeExtensions(std::vector<QVuTLSExtensionItem>& items) {
    if (!shuffleSeedProvided_) {
        uint8_t drawn[8];
        if (!qv_utls_random_bytes(drawn, sizeof drawn)) return;
        std::memcpy(&shuffleSeed_, drawn, sizeof drawn);
        shuffleSeedProvided_ = true;
    }
    uint64_t x = shuffleSeed_ != 0 ? shuffleSeed_ : kZeroSeedShuffleState;
    for (size_t i = items.size(); i-- > 1;) {
        if (items[i].category < kCategoryMovable) continue;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const size_t j = static_cast<size_t>(x % (i + 1));
        if (items[j].category >= kCategoryMovable) std::swap(items[i], items[j]);
    }
}

bool QVuTLSClientHelloBuilder::usesPadding() const {
    return fingerprint_ == QVuTLSFingerprintPresetChrome ||
           fingerprint_ == QVuTLSFingerprintPresetSafari ||
           fingerprint_ == QVuTLSFingerprintPresetIOS;
}

size_t QVuTLSClientHelloBuilder::innerServerNameByteLength() const {
    if (serverName_.empty() || isIPLiteral(serverName_)) return 0;
    return serverName_.size();
}

// ---- Extensions

bool QVuTLSClientHelloBuilder::serializeExtensionItem(const QVuTLSExtensionItem& item, Bytes& out) {
    if (item.kind > kKindPaddingPosition) return false;
    if (item.kind == kKindPaddingPosition) return true;
    const std::string& name = sniOverride_ ? *sniOverride_ : serverName_;
    if (item.kind == kKindServerName && (name.empty() || isIPLiteral(name))) return true;
    // An empty protocol list is malformed (RFC 7301): with no protocol fit
    // to send, the ClientHello offers none.
    if (item.kind == kKindALPN && alpnProtocols().empty()) return true;

    const size_t start = out.size();
    put16(out,
          item.kind == kKindGREASE ? grease(item.extra == 0 ? 2 : 3) : kExtensionTypes[item.kind]);
    const size_t bodyStart = open16(out);
    bool ok = true;
    switch (item.kind) {
        case kKindGREASE:
            if (item.extra == 1) put8(out, 0);
            break;
        case kKindServerName:
            ok = writeSNI(out);
            break;
        case kKindExtendedMasterSecret:
        case kKindSessionTicket:
        case kKindSignedCertificateTimestamp:
            break;
        case kKindRenegotiationInfo:
            put8(out, 0);
            break;
        case kKindSupportedGroups:
            ok = writeSupportedGroups(out);
            break;
        case kKindECPointFormats:
            put8(out, 0x01);  // one format,
            put8(out, 0x00);  // uncompressed
            break;
        case kKindALPN:
            ok = writeALPN(out);
            break;
        case kKindStatusRequest:
            putBytes(out, kStatusRequestBody);
            break;
        case kKindSignatureAlgorithms:
            ok = writeSigAlgs(out);
            break;
        case kKindKeyShare:
            ok = writeKeyShare(out);
            break;
        case kKindPSKKeyExchangeModes:
            put8(out, 0x01);  // one mode,
            put8(out, 0x01);  // psk_dhe_ke
            break;
        case kKindSupportedVersions:
            ok = writeSupportedVersions(out);
            break;
        case kKindCompressCertificate:
            writeCompressCert(out);
            break;
        case kKindApplicationSettings:
            putBytes(out, kApplicationSettingsBody);
            break;
        case kKindEncryptedClientHello:
            writeECHGREASE(out);
            break;
        case kKindDelegatedCredentials:
            putBytes(out, kDelegatedCredentialsBody);
            break;
        case kKindRecordSizeLimit:
            put16(out, 0x4001);
            break;
        case kKindCookie:
            ok = writeCookie(out);
            break;
        default:
            ok = false;
    }
    if (!ok || !close16(out, bodyStart)) {
        out.resize(start);
        return false;
    }
    return true;
}

bool QVuTLSClientHelloBuilder::serializeRealECHExtensionWithPayload(const Bytes& payload,
                                                                    size_t* payloadOffsetOut,
                                                                    Bytes& extensions) const {
    if (!echConfig_) return false;
    const QVECHCipherSuite suite = echConfig_->firstSupportedCipherSuite();
    put16(extensions, kExtensionTypes[kKindEncryptedClientHello]);
    const size_t bodyStart = open16(extensions);
    put8(extensions, 0x00);  // outer
    put16(extensions, suite.kdfId());
    put16(extensions, suite.aeadId());
    put8(extensions, echConfig_->configId());
    put16(extensions, kEncapsulatedKeyLength);
    extensions.resize(extensions.size() + kEncapsulatedKeyLength, 0);
    const size_t payloadStart = open16(extensions);
    putBytes(extensions, payload);
    if (!close16(extensions, payloadStart) || !close16(extensions, bodyStart)) return false;
    *payloadOffsetOut = payloadStart;
    return true;
}

bool QVuTLSClientHelloBuilder::writeSNI(Bytes& out) const {
    const std::string& name = sniOverride_ ? *sniOverride_ : serverName_;
    const size_t listStart = open16(out);
    put8(out, 0);  // host_name
    const size_t nameStart = open16(out);
    putBytes(out, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    return close16(out, nameStart) && close16(out, listStart);
}

std::vector<std::string_view> QVuTLSClientHelloBuilder::alpnProtocols() const {
    static const std::vector<std::string> kDefault = {"h2", "http/1.1"};
    std::vector<std::string_view> protocols;
    for (const auto& protocol : alpn_.empty() ? kDefault : alpn_)
        if (!protocol.empty() && protocol.size() <= 255 && isASCII(protocol))
            protocols.push_back(protocol);
    return protocols;
}

bool QVuTLSClientHelloBuilder::writeALPN(Bytes& out) const {
    const size_t listStart = open16(out);
    for (std::string_view protocol : alpnProtocols()) {
        put8(out, static_cast<uint8_t>(protocol.size()));
        putBytes(out,
                 std::span(reinterpret_cast<const uint8_t*>(protocol.data()), protocol.size()));
    }
    return close16(out, listStart);
}

bool QVuTLSClientHelloBuilder::writeSupportedGroups(Bytes& out) const {
    std::span<const uint16_t> table;
    if (fingerprint_ == QVuTLSFingerprintPresetChrome)
        table = kChromeGroups;
    else if (fingerprint_ == QVuTLSFingerprintPresetFirefox)
        table = kFirefoxGroups;
    else
        table = kSafariGroups;
    const size_t start = open16(out);
    for (uint16_t group : table) {
        if (group == kGroupX25519MLKEM768 && pqKeyShare_.empty()) continue;
        put16(out, group == kGREASEPlaceholder ? grease(1) : group);
    }
    return close16(out, start);
}

bool QVuTLSClientHelloBuilder::writeSigAlgs(Bytes& out) const {
    std::span<const uint16_t> table;
    if (fingerprint_ == QVuTLSFingerprintPresetChrome)
        table = kChromeSigAlgs;
    else if (fingerprint_ == QVuTLSFingerprintPresetFirefox)
        table = kFirefoxSigAlgs;
    else
        table = kSafariSigAlgs;
    const size_t start = open16(out);
    for (uint16_t scheme : table) put16(out, scheme);
    return close16(out, start);
}

bool QVuTLSClientHelloBuilder::writeCookie(Bytes& out) const {
    const size_t start = open16(out);
    putBytes(out, retryCookie_);
    return close16(out, start);
}

bool QVuTLSClientHelloBuilder::appendKeyShareEntry(Bytes& out, uint16_t group,
                                                   const uint8_t* pubKey, size_t pubLen) {
    // A key exchange value is 1 to 65,535 bytes.
    if (pubLen == 0 || pubLen > 0xffff) return false;
    put16(out, group);
    put16(out, static_cast<uint16_t>(pubLen));
    out.insert(out.end(), pubKey, pubKey + pubLen);
    return true;
}

void QVuTLSClientHelloBuilder::appendP256KeyShareEntry(Bytes& out) {
    // Only the public point is sent; the private key is never used.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) return;
    uint8_t point[65];
    size_t length = 0;
    const bool ok = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                    sizeof point, &length) == 1 &&
                    length == sizeof point && point[0] == 0x04;
    EVP_PKEY_free(key);
    if (ok) appendKeyShareEntry(out, kGroupP256, point, sizeof point);
}

bool QVuTLSClientHelloBuilder::writeKeyShare(Bytes& out) const {
    const size_t start = open16(out);
    bool ok = true;
    if (helloRetry_) {
        ok = appendKeyShareEntry(out, retryGroup_, retryPubKey_.data(), retryPubKey_.size());
    } else if (fingerprint_ == QVuTLSFingerprintPresetFirefox) {
        if (!pqKeyShare_.empty())
            ok = appendKeyShareEntry(out, kGroupX25519MLKEM768, pqKeyShare_.data(),
                                     pqKeyShare_.size());
        ok = ok &&
             appendKeyShareEntry(out, kGroupX25519, x25519PubKey_.data(), x25519PubKey_.size());
        if (!extraKeySharePubKey_.empty())
            ok = ok && appendKeyShareEntry(out, extraKeyShareGroup_, extraKeySharePubKey_.data(),
                                           extraKeySharePubKey_.size());
        else
            appendP256KeyShareEntry(out);
    } else {
        const uint8_t greaseKey = 0;
        ok = appendKeyShareEntry(out, grease(1), &greaseKey, 1);
        if (!pqKeyShare_.empty())
            ok = ok && appendKeyShareEntry(out, kGroupX25519MLKEM768, pqKeyShare_.data(),
                                           pqKeyShare_.size());
        ok = ok &&
             appendKeyShareEntry(out, kGroupX25519, x25519PubKey_.data(), x25519PubKey_.size());
    }
    return ok && close16(out, start);
}

bool QVuTLSClientHelloBuilder::writeSupportedVersions(Bytes& out) const {
    const size_t lengthAt = out.size();
    put8(out, 0);
    if (fingerprint_ != QVuTLSFingerprintPresetFirefox) put16(out, grease(4));
    put16(out, 0x0304);
    if (!innerMode_) {
        put16(out, 0x0303);
        if (fingerprint_ == QVuTLSFingerprintPresetSafari ||
            fingerprint_ == QVuTLSFingerprintPresetIOS) {
            put16(out, 0x0302);
            put16(out, 0x0301);
        }
    }
    out[lengthAt] = static_cast<uint8_t>(out.size() - lengthAt - 1);
    return true;
}

void QVuTLSClientHelloBuilder::writeCompressCert(Bytes& out) const {
    put8(out, 0x02);                                                  // the algorithms' byte length
    put16(out, fingerprint_ == QVuTLSFingerprintPresetSafari ? 0x0001 /* zlib */
                                                             : 0x0002 /* brotli */);
}

void QVuTLSClientHelloBuilder::writeECHGREASE(Bytes& out) const {
    // Looks like a real outer ECH extension sealed to a configuration the
    // server does not have (RFC 9849, section 6.2).
    uint8_t configId = 0;
    if (!qv_utls_random_bytes(&configId, 1)) configId = 0;
    size_t payloadLength = kFirefoxFakeECHPayloadLength;
    if (fingerprint_ != QVuTLSFingerprintPresetFirefox) {
        uint8_t r = 0;
        if (!qv_utls_random_bytes(&r, 1)) r = 0;
        payloadLength = 128 + 32 * (r & 0x03) + 16;
    }
    std::array<uint8_t, 32> scalar{};
    if (!qv_utls_random_bytes(scalar.data(), scalar.size())) scalar.fill(0);
    scalar[0] &= 0xf8;
    scalar[31] = static_cast<uint8_t>((scalar[31] & 0x3f) | 0x40);
    std::array<uint8_t, 32> encapsulatedKey{};
    if (crypto_scalarmult(encapsulatedKey.data(), scalar.data(), kFakeECHPublicValue.data()) != 0)
        encapsulatedKey.fill(0);
    sodium_memzero(scalar.data(), scalar.size());

    put8(out, 0x00);  // outer
    put16(out, kHKDFSHA256);
    put16(out, kAES128GCM);
    put8(out, configId);
    put16(out, kEncapsulatedKeyLength);
    putBytes(out, encapsulatedKey);
    put16(out, static_cast<uint16_t>(payloadLength));
    const size_t payloadStart = out.size();
    out.resize(payloadStart + payloadLength, 0);
    if (!qv_utls_random_bytes(out.data() + payloadStart, payloadLength))
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(payloadStart), out.end(), 0);
}
