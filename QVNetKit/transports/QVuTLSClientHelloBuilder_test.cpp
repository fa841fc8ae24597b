// The browser-shaped ClientHello bodies, read back with an independent
// parser: each preset's suites, extension order, groups, signature
// algorithms, versions, key shares and padding against the browsers' lists;
// the Chrome shuffle, GREASE, ECH inner and outer bodies, HelloRetryRequest
// answers and the fingerprint names. The random source is replaced where a
// test needs the draws fixed or failing. Last, `openssl s_server` on
// loopback answers bodies of three presets with a ServerHello.

#include "QVuTLSClientHelloBuilder.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ClientHelloTestParser.h"
#include "SocketTestPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bytes32 = QVuTLSClientHelloBuilder::Bytes32;
using namespace clienthellotest;

constexpr uint64_t kChrome = QVuTLSFingerprintPresetChrome;
constexpr uint64_t kFirefox = QVuTLSFingerprintPresetFirefox;
constexpr uint64_t kSafari = QVuTLSFingerprintPresetSafari;
constexpr uint64_t kIOS = QVuTLSFingerprintPresetIOS;

// GREASE values of these seeds: 0x3a3a, 0x7a7a, 0xbaba, 0xfafa, 0x2a2a.
constexpr QVuTLSClientHelloBuilder::GreaseSeed kSeeds = {0x1234, 0x5678, 0x9abc, 0xdef0, 0x4321};
constexpr uint16_t kGreaseSuite = 0x3a3a, kGreaseGroup = 0x7a7a, kGreaseExt1 = 0xbaba,
                   kGreaseExt2 = 0xfafa, kGreaseVersion = 0x2a2a;

Bytes32 filled(uint8_t v) {
    Bytes32 b;
    b.fill(v);
    return b;
}

// The random source for a test: bytes of a script, then zeros; or failure.
struct Script {
    static inline Bytes bytes;
    static inline size_t position = 0;
    static inline bool failing = false;
    static inline size_t calls = 0;
    static bool source(uint8_t* out, size_t length) {
        ++calls;
        if (failing) return false;
        for (size_t i = 0; i < length; ++i)
            out[i] = position < bytes.size() ? bytes[position++] : 0;
        return true;
    }
};

class ScriptedRandom {
public:
    explicit ScriptedRandom(Bytes bytes = {}, bool failing = false) {
        reset(std::move(bytes), failing);
        previous_ = qv_utls_set_random_source_for_testing(&Script::source);
    }
    ~ScriptedRandom() { qv_utls_set_random_source_for_testing(previous_); }
    static void reset(Bytes bytes = {}, bool failing = false) {
        Script::bytes = std::move(bytes);
        Script::position = 0;
        Script::failing = failing;
        Script::calls = 0;
    }
    ScriptedRandom(const ScriptedRandom&) = delete;
    ScriptedRandom& operator=(const ScriptedRandom&) = delete;

private:
    QVuTLSRandomSource previous_ = nullptr;
};

// Little-endian, as the builder copies the drawn bytes into the seed.
Bytes seedBytes(uint64_t seed) {
    Bytes b(8);
    std::memcpy(b.data(), &seed, 8);
    return b;
}

QVuTLSClientHelloBuilder makeBuilder(
    uint64_t preset, std::string name = "www.example.com", std::vector<std::string> alpn = {},
    std::optional<QVuTLSClientHelloBuilder::GreaseSeed> seeds = kSeeds) {
    return QVuTLSClientHelloBuilder(std::move(name), std::move(alpn), preset, filled(0x11),
                                    filled(0x22), filled(0x33), seeds);
}

ClientHello parsed(const std::optional<Bytes>& body) {
    EXPECT_TRUE(body);
    if (!body) return {};
    auto hello = parseClientHelloBody(*body);
    EXPECT_TRUE(hello) << "the body does not parse";
    return hello ? *hello : ClientHello{};
}

Bytes extBody(const ClientHello& hello, uint16_t type) {
    const Extension* e = hello.find(type);
    EXPECT_TRUE(e) << "no extension " << std::hex << type;
    return e ? e->body : Bytes{};
}

// The body length before the padding extension was added.
size_t lengthBeforePadding(const Bytes& body, const ClientHello& hello) {
    const Extension* padding = hello.find(kPadding);
    return padding ? body.size() - 4 - padding->body.size() : body.size();
}

QVECHConfig echConfig(uint8_t maximumNameLength, std::optional<std::string> publicName) {
    QVECHConfig config;
    config.setVersion(0xfe0d);
    config.setConfigId(0x2a);
    config.setKemId(0x0020);
    config.setPublicKey(Bytes(32, 0x44));
    config.setCipherSuites({QVECHCipherSuite(0x0001, 0x0099), QVECHCipherSuite(0x0001, 0x0003)});
    config.setMaximumNameLength(maximumNameLength);
    config.setPublicName(std::move(publicName));
    return config;
}

std::vector<uint16_t> groupsOf(const ClientHello& h) {
    return decodeSupportedGroups(extBody(h, kSupportedGroups)).value_or(std::vector<uint16_t>{});
}
std::vector<uint16_t> versionsOf(const ClientHello& h) {
    return decodeSupportedVersions(extBody(h, kSupportedVersions))
        .value_or(std::vector<uint16_t>{});
}
std::vector<KeyShareEntry> sharesOf(const ClientHello& h) {
    return decodeKeyShares(extBody(h, kKeyShare)).value_or(std::vector<KeyShareEntry>{});
}

// ---- The presets, field by field

struct PresetCase {
    uint64_t preset;
    std::vector<uint16_t> suites;
    std::vector<uint16_t> extensionsBeforePadding;  // unshuffled for Chrome
    std::vector<uint16_t> groups;
    std::vector<uint16_t> sigAlgs;
    std::vector<uint16_t> versions;
    Bytes compressCertificate;  // empty: not sent
    bool pads;
};

std::vector<PresetCase> presetCases() {
    const std::vector<uint16_t> safariSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                                 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
    return {
        {kChrome,
         {kGreaseSuite, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
          0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
         {kGreaseExt1, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
          0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x4469, 0xfe0d, kGreaseExt2},
         {kGreaseGroup, 0x001d, 0x0017, 0x0018},
         {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601},
         {kGreaseVersion, 0x0304, 0x0303},
         {0x02, 0x00, 0x02},
         true},
        {kFirefox,
         {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
          0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035},
         {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x0022, 0x0033, 0x002b,
          0x000d, 0x002d, 0x001c, 0xfe0d},
         {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101},
         {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
         {0x0304, 0x0303},
         {},
         false},
        {kSafari,
         {kGreaseSuite, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030,
          0xc02f,       0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c,
          0x003d,       0x003c, 0x0035, 0x002f, 0xc008, 0xc003, 0x000a},
         {kGreaseExt1, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x000d, 0x0012,
          0x0033, 0x002d, 0x002b, 0x001b, kGreaseExt2},
         {kGreaseGroup, 0x001d, 0x0017, 0x0018, 0x0019},
         safariSigAlgs,
         {kGreaseVersion, 0x0304, 0x0303, 0x0302, 0x0301},
         {0x02, 0x00, 0x01},
         true},
        {kIOS,
         {kGreaseSuite, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
          0xcca8,       0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
          0x009d,       0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc003, 0x000a},
         {kGreaseExt1, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0010, 0x0005, 0x000d, 0x0012,
          0x0033, 0x002d, 0x002b, kGreaseExt2},
         {kGreaseGroup, 0x001d, 0x0017, 0x0018, 0x0019},
         safariSigAlgs,
         {kGreaseVersion, 0x0304, 0x0303, 0x0302, 0x0301},
         {},
         true},
    };
}

TEST(QVuTLSClientHelloBuilder, EachPresetWritesItsBrowsersLists) {
    // A failing source keeps the Chrome plan in its order and the fake ECH
    // extension at its zero form.
    ScriptedRandom random({}, true);
    for (const auto& c : presetCases()) {
        SCOPED_TRACE(c.preset);
        auto builder = makeBuilder(c.preset);
        const auto body = builder.buildClientHelloBody();
        const ClientHello h = parsed(body);
        if (!body) continue;

        EXPECT_EQ(h.legacyVersion, 0x0303);
        EXPECT_EQ(h.random, filled(0x11));
        EXPECT_EQ(h.sessionId, Bytes(32, 0x22));
        EXPECT_EQ(QVuTLSClientHelloBuilder::sessionIdOffsetInBody(), 35u);
        EXPECT_EQ((*body)[34], 32);
        EXPECT_EQ(Bytes(body->begin() + 35, body->begin() + 67), Bytes(32, 0x22));
        EXPECT_EQ(h.cipherSuites, c.suites);
        EXPECT_EQ(h.compressionMethods, Bytes{0x00});

        auto types = h.extensionTypes();
        const size_t before = lengthBeforePadding(*body, h);
        const auto padding = QVuTLSClientHelloBuilder::paddingLengthForBodyLength(before);
        if (c.pads && padding) {
            ASSERT_EQ(types.back(), kPadding);
            EXPECT_EQ(extBody(h, kPadding), Bytes(*padding, 0));
            types.pop_back();
        } else {
            EXPECT_FALSE(h.find(kPadding));
        }
        EXPECT_EQ(types, c.extensionsBeforePadding);

        EXPECT_EQ(decodeServerName(extBody(h, kServerName)), "www.example.com");
        EXPECT_EQ(decodeALPN(extBody(h, kALPN)), (std::vector<std::string>{"h2", "http/1.1"}));
        EXPECT_EQ(groupsOf(h), c.groups);
        EXPECT_EQ(decodeSignatureAlgorithms(extBody(h, kSignatureAlgorithms)), c.sigAlgs);
        EXPECT_EQ(versionsOf(h), c.versions);

        std::vector<KeyShareEntry> shares = sharesOf(h);
        if (c.preset == kFirefox) {
            ASSERT_EQ(shares.size(), 2u);
            EXPECT_EQ(shares[0], (KeyShareEntry{0x001d, Bytes(32, 0x33)}));
            EXPECT_EQ(shares[1].group, 0x0017);
            ASSERT_EQ(shares[1].key.size(), 65u);
            EXPECT_EQ(shares[1].key[0], 0x04);
        } else {
            EXPECT_EQ(shares, (std::vector<KeyShareEntry>{{kGreaseGroup, {0x00}},
                                                          {0x001d, Bytes(32, 0x33)}}));
        }

        // The constant bodies.
        EXPECT_EQ(extBody(h, kExtendedMasterSecret), Bytes{});
        EXPECT_EQ(extBody(h, kRenegotiationInfo), Bytes{0x00});
        EXPECT_EQ(extBody(h, kECPointFormats), (Bytes{0x01, 0x00}));
        EXPECT_EQ(extBody(h, kStatusRequest), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(extBody(h, kPSKKeyExchangeModes), (Bytes{0x01, 0x01}));
        if (c.compressCertificate.empty())
            EXPECT_FALSE(h.find(kCompressCertificate));
        else
            EXPECT_EQ(extBody(h, kCompressCertificate), c.compressCertificate);
        if (c.preset == kChrome) {
            EXPECT_EQ(extBody(h, kApplicationSettings), (Bytes{0x00, 0x03, 0x02, 'h', '2'}));
            EXPECT_EQ(extBody(h, kSessionTicket), Bytes{});
        }
        if (c.preset == kFirefox) {
            EXPECT_EQ(extBody(h, kDelegatedCredentials),
                      (Bytes{0x00, 0x08, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x02, 0x03}));
            EXPECT_EQ(extBody(h, kRecordSizeLimit), (Bytes{0x40, 0x01}));
        }
        if (c.preset != kFirefox) {
            EXPECT_EQ(extBody(h, kSignedCertificateTimestamp), Bytes{});
            EXPECT_EQ(extBody(h, kGreaseExt1), Bytes{});
            EXPECT_EQ(extBody(h, kGreaseExt2), Bytes{0x00});
        }
    }
}

// The fake ECH extension: outer, HKDF-SHA256 with AES-128-GCM, a one-byte
// config id, a 32-byte key and a payload.
struct FakeECH {
    uint8_t configId;
    Bytes key;
    Bytes payload;
};
std::optional<FakeECH> readFakeECH(const Bytes& body) {
    Reader r(body);
    uint8_t type = 0, configId = 0;
    uint16_t kdf = 0, aead = 0;
    FakeECH ech;
    if (!r.u8(type) || type != 0 || !r.u16(kdf) || kdf != 1 || !r.u16(aead) || aead != 1 ||
        !r.u8(configId) || !r.vec16(ech.key) || ech.key.size() != 32 || !r.vec16(ech.payload) ||
        !r.atEnd())
        return std::nullopt;
    ech.configId = configId;
    return ech;
}

TEST(QVuTLSClientHelloBuilder, FakeECHPayloadLengths) {
    // Default source: the length varies with the draw for Chrome, Safari
    // plans have no ECH, Firefox always sends 239 bytes.
    std::set<size_t> chromeLengths;
    for (int i = 0; i < 64; ++i) {
        for (uint64_t preset : {kChrome, kFirefox}) {
            auto builder = makeBuilder(preset);
            const auto h = parsed(builder.buildClientHelloBody());
            auto ech = readFakeECH(extBody(h, kEncryptedClientHello));
            ASSERT_TRUE(ech);
            if (preset == kFirefox)
                EXPECT_EQ(ech->payload.size(), 239u);
            else
                chromeLengths.insert(ech->payload.size());
        }
    }
    EXPECT_EQ(chromeLengths, (std::set<size_t>{144, 176, 208, 240}));
    for (uint64_t preset : {kSafari, kIOS}) {
        auto builder = makeBuilder(preset);
        EXPECT_FALSE(parsed(builder.buildClientHelloBody()).find(kEncryptedClientHello));
    }
}

TEST(QVuTLSClientHelloBuilder, FailingRandomSourceLeavesZeroFakeECHAndNoShuffle) {
    ScriptedRandom random({}, true);
    auto builder = makeBuilder(kChrome);
    const auto h = parsed(builder.buildClientHelloBody());
    auto ech = readFakeECH(extBody(h, kEncryptedClientHello));
    ASSERT_TRUE(ech);
    EXPECT_EQ(ech->configId, 0);
    EXPECT_EQ(ech->payload, Bytes(144, 0));
    // The clamped zero scalar still gives a point.
    EXPECT_NE(ech->key, Bytes(32, 0));
    auto types = h.extensionTypes();
    ASSERT_EQ(types.back(), kPadding);
    types.pop_back();
    EXPECT_EQ(types, presetCases()[0].extensionsBeforePadding);

    // Firefox's P-256 share does not come from this source.
    auto firefox = makeBuilder(kFirefox);
    EXPECT_EQ(readFakeECH(extBody(parsed(firefox.buildClientHelloBody()), kEncryptedClientHello))
                  ->payload,
              Bytes(239, 0));
}

TEST(QVuTLSClientHelloBuilder, FailingRandomSourceWithoutSeedsBuildsNothing) {
    ScriptedRandom random({}, true);
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        auto builder = makeBuilder(preset, "www.example.com", {}, std::nullopt);
        builder.configureECHWithConfig(echConfig(32, "public.example"), filled(0x55), "");
        EXPECT_FALSE(builder.buildClientHelloBody());
        EXPECT_FALSE(builder.buildEncodedClientHelloInner());
        size_t offset = 0, length = 0;
        EXPECT_FALSE(builder.buildOuterClientHelloBodyWithECHInner(Bytes(64, 1), &offset, &length));
    }
}

TEST(QVuTLSClientHelloBuilder, UnknownPresetBuildsNothing) {
    auto builder = makeBuilder(4);
    EXPECT_FALSE(builder.buildClientHelloBody());
}

TEST(QVuTLSClientHelloBuilder, FieldsThatOutgrowTheirLengthBuildNothing) {
    // Each would wrap a 16-bit length on the wire.
    std::vector<std::string> manyProtocols(300, std::string(250, 'p'));
    struct Case {
        const char* what;
        std::function<void(QVuTLSClientHelloBuilder&)> configure;
        std::string name = "www.example.com";
        std::vector<std::string> alpn = {};
    };
    const std::vector<Case> cases = {
        {"server name", [](auto&) {}, std::string(65535, 'n')},
        {"ALPN list", [](auto&) {}, "www.example.com", manyProtocols},
        {"post-quantum share", [](auto& b) { b.setPostQuantumKeyShare(Bytes(65536, 1)); }},
        {"retry share", [](auto& b) { b.configureHelloRetryWithGroup(0x0017, Bytes(65536), {}); }},
        {"empty retry share", [](auto& b) { b.configureHelloRetryWithGroup(0x0017, {}, {}); }},
        {"cookie", [](auto& b) { b.configureHelloRetryWithGroup(0x0017, {4}, Bytes(65536)); }},
    };
    for (const auto& c : cases) {
        auto builder = makeBuilder(kChrome, c.name, c.alpn);
        c.configure(builder);
        EXPECT_FALSE(builder.buildClientHelloBody()) << c.what;
    }
    // The largest that still fit.
    auto builder = makeBuilder(kFirefox, std::string(60000, 'n'));
    EXPECT_EQ(decodeServerName(extBody(parsed(builder.buildClientHelloBody()), kServerName)),
              std::string(60000, 'n'));
}

TEST(QVuTLSClientHelloBuilder, PostQuantumShareAndFirefoxExtraShare) {
    const Bytes pq(1216, 0x66);
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        SCOPED_TRACE(preset);
        auto builder = makeBuilder(preset);
        builder.setPostQuantumKeyShare(pq);
        builder.setAdditionalKeyShareGroup(0x0018, Bytes(97, 0x77));
        const auto h = parsed(builder.buildClientHelloBody());
        auto groups = groupsOf(h);
        auto shares = sharesOf(h);
        if (preset == kFirefox) {
            EXPECT_EQ(groups.at(0), 0x11ec);
            EXPECT_EQ(shares,
                      (std::vector<KeyShareEntry>{
                          {0x11ec, pq}, {0x001d, Bytes(32, 0x33)}, {0x0018, Bytes(97, 0x77)}}));
        } else {
            EXPECT_EQ(groups.at(0), kGreaseGroup);
            EXPECT_EQ(groups.at(1), 0x11ec);
            // The extra share is the Firefox shape's only.
            EXPECT_EQ(shares,
                      (std::vector<KeyShareEntry>{
                          {kGreaseGroup, {0x00}}, {0x11ec, pq}, {0x001d, Bytes(32, 0x33)}}));
        }
    }
}

// ---- GREASE

// The last extension type before the padding: the second GREASE extension
// in the Chrome, Safari and iOS plans.
uint16_t lastBeforePadding(const std::vector<uint16_t>& types) {
    if (types.empty()) return 0;
    if (types.back() != kPadding) return types.back();
    return types.size() >= 2 ? types[types.size() - 2] : 0;
}

TEST(QVuTLSClientHelloBuilder, GreaseExtensionsNeverShareAType) {
    // Seeds 2 and 3 share their high nibble: the second becomes 0x100a.
    auto builder = makeBuilder(kSafari, "www.example.com", {},
                               QVuTLSClientHelloBuilder::GreaseSeed{0, 0, 0x001a, 0x001a, 0});
    const auto types = parsed(builder.buildClientHelloBody()).extensionTypes();
    EXPECT_EQ(types.front(), 0x1a1a);
    EXPECT_EQ(std::count(types.begin(), types.end(), 0x0a0a), 1);
    EXPECT_EQ(lastBeforePadding(types), 0x0a0a);
}

TEST(QVuTLSClientHelloBuilder, DrawnGreaseSeedsAreKeptAndWellFormed) {
    for (int i = 0; i < 32; ++i) {
        auto builder = makeBuilder(kSafari, "www.example.com", {}, std::nullopt);
        const auto first = parsed(builder.buildClientHelloBody());
        const auto second = parsed(builder.buildClientHelloBody());
        EXPECT_EQ(first.extensionTypes(), second.extensionTypes());
        EXPECT_EQ(first.cipherSuites, second.cipherSuites);
        const auto types = first.extensionTypes();
        ASSERT_TRUE(isGREASE(first.cipherSuites[0]));
        ASSERT_TRUE(isGREASE(types.front()));
        ASSERT_TRUE(isGREASE(lastBeforePadding(types)));
        EXPECT_NE(types.front(), lastBeforePadding(types));
        const auto groups = groupsOf(first);
        ASSERT_TRUE(isGREASE(groups[0]));
        EXPECT_EQ(sharesOf(first).at(0), (KeyShareEntry{groups[0], {0x00}}));
        EXPECT_TRUE(isGREASE(versionsOf(first).at(0)));
    }
}

TEST(QVuTLSClientHelloBuilder, FirefoxCarriesNoGreaseNeverShufflesNeverPads) {
    for (int i = 0; i < 16; ++i) {
        auto builder = makeBuilder(kFirefox, "www.example.com", {}, std::nullopt);
        const auto body = builder.buildClientHelloBody();
        const auto h = parsed(body);
        EXPECT_EQ(h.extensionTypes(), presetCases()[1].extensionsBeforePadding);
        for (uint16_t v : h.cipherSuites) EXPECT_FALSE(isGREASE(v));
        for (uint16_t v : groupsOf(h)) EXPECT_FALSE(isGREASE(v));
        for (uint16_t v : versionsOf(h)) EXPECT_FALSE(isGREASE(v));
        for (const auto& s : sharesOf(h)) EXPECT_FALSE(isGREASE(s.group));
    }
    // The shortest Firefox bodies (no name, one short protocol, a retry's
    // single share) stay above the padded range; none carries padding.
    for (const char* name : {"", "a", "www.example.com"}) {
        auto builder = makeBuilder(kFirefox, name, {"a"});
        builder.configureHelloRetryWithGroup(0x0017, Bytes(1, 4), {});
        EXPECT_FALSE(parsed(builder.buildClientHelloBody()).find(kPadding)) << name;
    }
}

// ---- The Chrome shuffle

std::vector<uint16_t> chromeTypesForShuffleSeed(uint64_t seed, bool withCookie = false) {
    ScriptedRandom random(seedBytes(seed));
    auto builder = makeBuilder(kChrome);
    if (withCookie) builder.configureHelloRetryWithGroup(0x0017, Bytes(65, 4), {1, 2, 3});
    auto types = parsed(builder.buildClientHelloBody()).extensionTypes();
    if (!types.empty() && types.back() == kPadding) types.pop_back();
    return types;
}

TEST(QVuTLSClientHelloBuilder, ChromeShuffleFollowsTheSeed) {
    // Orders worked out apart from the builder (xorshift64 13/7/17,
    // Fisher-Yates from the back, fixed items skipped).
    EXPECT_EQ(chromeTypesForShuffleSeed(0),
              (std::vector<uint16_t>{kGreaseExt1, 0x0000, 0xff01, 0x0005, 0x0017, 0x000b, 0x002b,
                                     0x4469, 0xfe0d, 0x0033, 0x000a, 0x000d, 0x002d, 0x0012, 0x001b,
                                     0x0023, 0x0010, kGreaseExt2}));
    EXPECT_EQ(chromeTypesForShuffleSeed(0x0123456789abcdefULL),
              (std::vector<uint16_t>{kGreaseExt1, 0x002d, 0x0005, 0xfe0d, 0x001b, 0x002b, 0xff01,
                                     0x4469, 0x0012, 0x000d, 0x0023, 0x0017, 0x000a, 0x0000, 0x000b,
                                     0x0010, 0x0033, kGreaseExt2}));
    // The cookie is appended after the padding position and moves too.
    const auto withCookie = chromeTypesForShuffleSeed(0x0123456789abcdefULL, true);
    ASSERT_GE(withCookie.size(), 2u);
    EXPECT_EQ(withCookie[1], kCookie);
}

TEST(QVuTLSClientHelloBuilder, ChromeShuffleKeepsFixedItemsAndReachesEveryPlace) {
    // Every movable extension reaches every movable place over many seeds,
    // while the GREASE extensions and the padding keep theirs.
    std::map<uint16_t, std::set<size_t>> places;
    ScriptedRandom random;
    for (uint64_t n = 1; n <= 1500; ++n) {
        ScriptedRandom::reset(seedBytes(n * 0x9e3779b97f4a7c15ULL));
        auto builder = makeBuilder(kChrome);
        const auto first = builder.buildClientHelloBody();
        const auto second = builder.buildClientHelloBody();
        auto types = parsed(first).extensionTypes();
        // The seed is drawn once per builder.
        ASSERT_EQ(parsed(second).extensionTypes(), types);
        ASSERT_EQ(types.back(), kPadding);
        types.pop_back();
        ASSERT_EQ(types.size(), 18u);
        ASSERT_EQ(types.front(), kGreaseExt1);
        ASSERT_EQ(types.back(), kGreaseExt2);
        for (size_t i = 1; i + 1 < types.size(); ++i) places[types[i]].insert(i);
    }
    ASSERT_EQ(places.size(), 16u);
    for (const auto& [type, at] : places) EXPECT_EQ(at.size(), 16u) << std::hex << type;
}

TEST(QVuTLSClientHelloBuilder, EqualInputsAndSeedsGiveEqualBytesButTheFakeECH) {
    // Both builders draw the same shuffle seed; the fake ECH draws differ
    // (config id and key and payload, not the payload's length).
    Bytes otherDraws = seedBytes(42);
    otherDraws.resize(400, 0xa4);
    auto blankECH = [](Bytes body) {
        auto h = parseClientHelloBody(body);
        if (const Extension* e = h ? h->find(kEncryptedClientHello) : nullptr)
            std::fill(body.begin() + std::ptrdiff_t(e->offset + 4),
                      body.begin() + std::ptrdiff_t(e->offset + 4 + e->body.size()), 0);
        return body;
    };
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        SCOPED_TRACE(preset);
        ScriptedRandom random(seedBytes(42));
        auto a = makeBuilder(preset);
        a.setAdditionalKeyShareGroup(0x0017, Bytes(65, 0x04));
        const auto bodyA = a.buildClientHelloBody();
        ScriptedRandom::reset(otherDraws);
        auto b = makeBuilder(preset);
        b.setAdditionalKeyShareGroup(0x0017, Bytes(65, 0x04));
        const auto bodyB = b.buildClientHelloBody();
        ASSERT_TRUE(bodyA && bodyB);
        if (preset == kChrome || preset == kFirefox) {
            EXPECT_NE(*bodyA, *bodyB);
        }
        EXPECT_EQ(blankECH(*bodyA), blankECH(*bodyB));
    }
}

// ---- Padding

TEST(QVuTLSClientHelloBuilder, PaddingRule) {
    const std::vector<std::pair<size_t, std::optional<size_t>>> cases = {
        {251, std::nullopt}, {252, 252},         {300, 204}, {503, 1}, {504, 1}, {505, 1}, {507, 1},
        {508, std::nullopt}, {100, std::nullopt}};
    for (const auto& [length, padding] : cases)
        EXPECT_EQ(QVuTLSClientHelloBuilder::paddingLengthForBodyLength(length), padding) << length;
}

// A body of the preset whose length before padding is `target`, reached by
// the length of the server name; none when the target is out of reach.
std::optional<Bytes> bodyOfLength(uint64_t preset, size_t target,
                                  std::vector<std::string> alpn = {}) {
    ScriptedRandom random;  // zeros: a fixed fake ECH length
    auto probe = makeBuilder(preset, "a", alpn);
    const auto probeBody = probe.buildClientHelloBody();
    if (!probeBody) return std::nullopt;
    const size_t base = lengthBeforePadding(*probeBody, parsed(probeBody));
    if (base > target) return std::nullopt;
    ScriptedRandom::reset();
    auto builder = makeBuilder(preset, std::string(1 + target - base, 'a'), alpn);
    return builder.buildClientHelloBody();
}

TEST(QVuTLSClientHelloBuilder, PaddingOfBuiltBodies) {
    struct Case {
        uint64_t preset;
        size_t before;
        std::vector<std::string> alpn;
        std::optional<size_t> padding;
    };
    const std::vector<Case> cases = {
        {kSafari, 300, {"a"}, 204}, {kIOS, 300, {"a"}, 204},
        {kChrome, 503, {}, 1},      {kChrome, 505, {}, 1},
        {kChrome, 507, {}, 1},      {kChrome, 508, {}, std::nullopt},
        {kSafari, 505, {}, 1},      {kSafari, 508, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << " " << c.before);
        const auto body = bodyOfLength(c.preset, c.before, c.alpn);
        ASSERT_TRUE(body);
        const auto h = parsed(body);  // the extensions length was rewritten
        ASSERT_EQ(lengthBeforePadding(*body, h), c.before);
        if (!c.padding) {
            EXPECT_FALSE(h.find(kPadding));
            EXPECT_EQ(body->size(), c.before);
            continue;
        }
        ASSERT_EQ(h.extensions.back().type, kPadding);
        EXPECT_EQ(h.extensions.back().body, Bytes(*c.padding, 0));
        EXPECT_EQ(body->size(), c.before + 4 + *c.padding);
        if (c.before < 504) {
            EXPECT_EQ(body->size() + 4, 512u);
        }
    }
}

// ---- Server name and ALPN

TEST(QVuTLSClientHelloBuilder, AddressesAndEmptyNamesSendNoServerName) {
    for (const char* name : {"", "192.0.2.1", "2001:db8::1", "::1", "fe80::1%eth0"}) {
        SCOPED_TRACE(name);
        auto builder = makeBuilder(kChrome, name);
        EXPECT_FALSE(parsed(builder.buildClientHelloBody()).find(kServerName));
    }
    auto builder = makeBuilder(kChrome, "192.0.2.1.example");
    EXPECT_EQ(decodeServerName(extBody(parsed(builder.buildClientHelloBody()), kServerName)),
              "192.0.2.1.example");
}

TEST(QVuTLSClientHelloBuilder, ALPNSkipsWhatCannotBeSent) {
    const std::string long256(256, 'x'), long255(255, 'y');
    struct Case {
        std::vector<std::string> alpn;
        std::optional<std::vector<std::string>> sent;  // none: no extension
    };
    const std::vector<Case> cases = {
        {{}, std::vector<std::string>{"h2", "http/1.1"}},
        {{"h2", long256, "http/1.1"}, std::vector<std::string>{"h2", "http/1.1"}},
        {{long255}, std::vector<std::string>{long255}},
        {{"", "\xc3\xa9t\xc3\xa9", "h3"}, std::vector<std::string>{"h3"}},
        {{long256, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto builder = makeBuilder(kFirefox, "www.example.com", c.alpn);
        const auto h = parsed(builder.buildClientHelloBody());
        if (!c.sent) {
            EXPECT_FALSE(h.find(kALPN));
            continue;
        }
        EXPECT_EQ(decodeALPN(extBody(h, kALPN)), c.sent);
    }
}

// ---- HelloRetryRequest

TEST(QVuTLSClientHelloBuilder, HelloRetryOffersOneShareAndEchoesTheCookie) {
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        SCOPED_TRACE(preset);
        for (const Bytes& cookie : {Bytes{}, Bytes{9, 8, 7, 6}}) {
            auto builder = makeBuilder(preset);
            builder.setPostQuantumKeyShare(Bytes(1216, 1));
            builder.configureHelloRetryWithGroup(0x0017, Bytes(65, 0x04), cookie);
            const auto h = parsed(builder.buildClientHelloBody());
            EXPECT_EQ(sharesOf(h), (std::vector<KeyShareEntry>{{0x0017, Bytes(65, 0x04)}}));
            if (cookie.empty()) {
                EXPECT_FALSE(h.find(kCookie));
            } else {
                EXPECT_EQ(extBody(h, kCookie), (Bytes{0, 4, 9, 8, 7, 6}));
            }
        }
    }
}

// ---- ECH

TEST(QVuTLSClientHelloBuilder, ECHOperationsNeedAConfiguration) {
    auto builder = makeBuilder(kChrome);
    size_t offset = 0, length = 0;
    EXPECT_FALSE(builder.buildEncodedClientHelloInner());
    EXPECT_FALSE(builder.buildOuterClientHelloBodyWithECHInner(Bytes(64), &offset, &length));
    builder.configureECHWithConfig(echConfig(0, "public.example"), filled(0x55), "");
    EXPECT_TRUE(builder.buildEncodedClientHelloInner());
    builder.configureECHWithConfig(std::nullopt, std::nullopt, "");
    EXPECT_FALSE(builder.buildEncodedClientHelloInner());
    EXPECT_FALSE(builder.buildOuterClientHelloBodyWithECHInner(Bytes(64), &offset, &length));
    // The plain body keeps the fake extension.
    EXPECT_TRUE(
        readFakeECH(extBody(parsed(builder.buildClientHelloBody()), kEncryptedClientHello)));
}

// The length of the ClientHello body at the start of an encoded inner; the
// zeros after it are the padding. 0 when it does not parse.
size_t encodedInnerBodyLength(const Bytes& encoded) {
    Reader r(encoded);
    Bytes skip;
    uint16_t extensionsLength = 0;
    if (!(r.bytes(34, skip) && r.vec8(skip) && r.vec16(skip) && r.vec8(skip) &&
          r.u16(extensionsLength) && r.bytes(extensionsLength, skip)))
        return 0;
    return r.position();
}

TEST(QVuTLSClientHelloBuilder, EncodedInnerIsPaddedToTheNameAndTo32) {
    struct Case {
        std::string name;
        uint8_t maximumNameLength;
        size_t nameRoom;  // zeros before the alignment
    };
    const std::vector<Case> cases = {
        {"www.example.com", 64, 64 - 15},  // M - D
        {"www.example.com", 8, 0},         // a name longer than M
        {"192.0.2.1", 64, 64 + 9},         // no name: M + 9
        {"", 0, 9},
        {"2001:db8::7", 10, 19},
    };
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << preset << " " << c.name);
            auto builder = makeBuilder(preset, c.name);
            builder.configureECHWithConfig(echConfig(c.maximumNameLength, "public.example"),
                                           filled(0x55), "");
            const auto encoded = builder.buildEncodedClientHelloInner();
            ASSERT_TRUE(encoded);
            EXPECT_EQ(encoded->size() % 32, 0u);
            const size_t bodyLength = encodedInnerBodyLength(*encoded);
            ASSERT_NE(bodyLength, 0u);
            const Bytes body(encoded->begin(), encoded->begin() + bodyLength);
            const size_t padding = encoded->size() - bodyLength;
            EXPECT_GE(padding, c.nameRoom);
            EXPECT_LT(padding, c.nameRoom + 32);
            EXPECT_EQ(Bytes(encoded->begin() + bodyLength, encoded->end()), Bytes(padding, 0));

            const auto h = parsed(body);
            EXPECT_EQ(h.random, filled(0x55));
            EXPECT_TRUE(h.sessionId.empty());
            EXPECT_FALSE(h.find(kPadding));
            EXPECT_EQ(extBody(h, kEncryptedClientHello), Bytes{0x01});
            auto versions = versionsOf(h);
            EXPECT_EQ(versions.back(), 0x0304);
            EXPECT_EQ(std::count(versions.begin(), versions.end(), 0x0303), 0);
            if (c.nameRoom == 64 - 15 || c.nameRoom == 0)
                EXPECT_EQ(decodeServerName(extBody(h, kServerName)), c.name);
            else
                EXPECT_FALSE(h.find(kServerName));
        }
    }
}

TEST(QVuTLSClientHelloBuilder, OuterBodyLeavesRoomForTheKeyAndThePayload) {
    for (uint64_t preset : {kChrome, kFirefox, kSafari, kIOS}) {
        for (const std::string& outerOverride : {std::string(), std::string("cover.example")}) {
            SCOPED_TRACE(testing::Message() << preset << " " << outerOverride);
            auto builder = makeBuilder(preset, "secret.example");
            builder.configureECHWithConfig(echConfig(32, "public.example"), filled(0x55),
                                           outerOverride);
            const auto inner = builder.buildEncodedClientHelloInner();
            ASSERT_TRUE(inner);
            size_t offset = 0, length = 0;
            const auto outer =
                builder.buildOuterClientHelloBodyWithECHInner(*inner, &offset, &length);
            ASSERT_TRUE(outer);
            EXPECT_EQ(length, inner->size() + 16);
            ASSERT_LE(offset + length, outer->size());

            const auto h = parsed(outer);
            EXPECT_EQ(h.random, filled(0x11));
            EXPECT_EQ(h.sessionId, Bytes(32, 0x22));
            EXPECT_EQ(decodeServerName(extBody(h, kServerName)),
                      outerOverride.empty() ? "public.example" : outerOverride);
            const Extension* ech = h.find(kEncryptedClientHello);
            ASSERT_TRUE(ech);
            // type outer, the first suite this client seals with, config id,
            // 32 zero key bytes, the zero payload.
            Bytes expected = {0x00, 0x00, 0x01, 0x00, 0x03, 0x2a, 0x00, 0x20};
            expected.resize(expected.size() + 32, 0);
            expected.push_back(uint8_t(length >> 8));
            expected.push_back(uint8_t(length));
            expected.resize(expected.size() + length, 0);
            EXPECT_EQ(ech->body, expected);
            // The offset points at the payload, the key starts 34 bytes before.
            EXPECT_EQ(offset, ech->offset + 4 + 1 + 2 + 2 + 1 + 2 + 32 + 2);
            EXPECT_EQ((*outer)[offset - 36], 0x00);
            EXPECT_EQ((*outer)[offset - 35], 0x20);
            EXPECT_EQ((size_t((*outer)[offset - 2]) << 8) | (*outer)[offset - 1], length);

            // Inner and outer share GREASE values and extension order.
            const auto innerTypes =
                parsed(Bytes(inner->begin(),
                             inner->begin() + std::ptrdiff_t(encodedInnerBodyLength(*inner))))
                    .extensionTypes();
            auto outerTypes = h.extensionTypes();
            if (!outerTypes.empty() && outerTypes.back() == kPadding) outerTypes.pop_back();
            EXPECT_EQ(innerTypes, outerTypes);
            if (preset == kSafari || preset == kIOS) {
                // Inserted just before the second GREASE extension.
                ASSERT_GE(outerTypes.size(), 2u);
                EXPECT_EQ(outerTypes[outerTypes.size() - 2], kEncryptedClientHello);
                EXPECT_EQ(outerTypes.back(), kGreaseExt2);
            }
        }
    }
}

TEST(QVuTLSClientHelloBuilder, ECHBuildsLeaveThePlainBodyAlone) {
    auto builder = makeBuilder(kSafari, "secret.example");
    builder.configureECHWithConfig(echConfig(32, "public.example"), std::nullopt, "");
    const auto first = builder.buildClientHelloBody();
    const auto inner = builder.buildEncodedClientHelloInner();
    ASSERT_TRUE(inner);
    size_t offset = 0, length = 0;
    ASSERT_TRUE(builder.buildOuterClientHelloBodyWithECHInner(*inner, &offset, &length));
    // Neither the inner mode nor the outer name outlive their build.
    const auto again = builder.buildClientHelloBody();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    const auto h = parsed(again);
    EXPECT_EQ(decodeServerName(extBody(h, kServerName)), "secret.example");
    EXPECT_EQ(versionsOf(h),
              (std::vector<uint16_t>{kGreaseVersion, 0x0304, 0x0303, 0x0302, 0x0301}));

    // Without a given inner random one is drawn once, apart from the outer.
    const auto innerRandom =
        parsed(
            Bytes(inner->begin(), inner->begin() + std::ptrdiff_t(encodedInnerBodyLength(*inner))))
            .random;
    EXPECT_NE(innerRandom, filled(0x11));
    EXPECT_NE(innerRandom, filled(0x00));
    const auto innerAgain = builder.buildEncodedClientHelloInner();
    ASSERT_TRUE(innerAgain);
    EXPECT_EQ(*innerAgain, *inner);
}

TEST(QVuTLSClientHelloBuilder, OuterWithoutPublicNameSendsNoName) {
    auto builder = makeBuilder(kChrome, "secret.example");
    builder.configureECHWithConfig(echConfig(0, std::nullopt), filled(0x55), "");
    const auto inner = builder.buildEncodedClientHelloInner();
    ASSERT_TRUE(inner);
    size_t offset = 0, length = 0;
    const auto h = parsed(builder.buildOuterClientHelloBodyWithECHInner(*inner, &offset, &length));
    EXPECT_FALSE(h.find(kServerName));
}

TEST(QVuTLSClientHelloBuilder, OuterPayloadThatCannotFitBuildsNothing) {
    auto builder = makeBuilder(kChrome);
    builder.configureECHWithConfig(echConfig(0, "public.example"), filled(0x55), "");
    size_t offset = 7, length = 7;
    EXPECT_FALSE(
        builder.buildOuterClientHelloBodyWithECHInner(Bytes(65535 - 16 + 1), &offset, &length));
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(length, 7u);
}

// ---- Names

TEST(QVuTLSClientHelloBuilder, FingerprintNames) {
    const std::map<uint64_t, std::vector<std::string>> names = {
        {kChrome,
         {"chrome",
          "edge",
          "360",
          "qq",
          "android",
          "random",
          "randomized",
          "randomizednoalpn",
          "chrome120",
          "chrome_psk",
          "chrome_psk_shuffle",
          "chrome_padding_psk_shuffle",
          "chrome_pq",
          "chrome_pq_psk",
          "hellochrome_auto",
          "hellochrome_58",
          "hellochrome_62",
          "hellochrome_70",
          "hellochrome_72",
          "hellochrome_83",
          "hellochrome_87",
          "hellochrome_96",
          "hellochrome_100",
          "hellochrome_102",
          "hellochrome_106_shuffle",
          "hellochrome_120",
          "hellochrome_131",
          "hellochrome_100_psk",
          "hellochrome_112_psk_shuf",
          "hellochrome_114_padding_psk_shuf",
          "hellochrome_115_pq",
          "hellochrome_115_pq_psk",
          "hellochrome_120_pq",
          "helloedge_auto",
          "helloedge_85",
          "helloedge_106",
          "hello360_auto",
          "hello360_7_5",
          "hello360_11_0",
          "helloqq_auto",
          "helloqq_11_1",
          "helloandroid_11_okhttp",
          "hellorandomized",
          "hellorandomizedalpn",
          "hellorandomizednoalpn"}},
        {kFirefox,
         {"firefox", "firefox120", "hellofirefox_auto", "hellofirefox_55", "hellofirefox_56",
          "hellofirefox_63", "hellofirefox_65", "hellofirefox_99", "hellofirefox_102",
          "hellofirefox_105", "hellofirefox_120"}},
        {kSafari, {"safari", "safari16", "hellosafari_auto", "hellosafari_16_0"}},
        {kIOS,
         {"ios", "helloios_auto", "helloios_11_1", "helloios_12_1", "helloios_13", "helloios_14"}},
    };
    EXPECT_EQ(names.at(kChrome).size(), 45u);
    EXPECT_EQ(names.at(kFirefox).size(), 11u);
    for (const auto& [preset, list] : names) {
        for (const auto& name : list) {
            EXPECT_EQ(qv_utls_fingerprint_preset_for_name(name), preset) << name;
            std::string upper = name;
            for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
            EXPECT_EQ(qv_utls_fingerprint_preset_for_name(" \t" + upper + "\r\n"), preset) << name;
        }
    }
    for (const char* refused : {"", "  ", "none", "unsafe", " NONE\n", "Unsafe", "netscape",
                                "chrome121", "hello chrome", "chrome_", "firefox 120", "ios15"})
        EXPECT_FALSE(qv_utls_fingerprint_preset_for_name(refused)) << refused;
}

// ---- A real server

// `openssl s_server` speaking TLS 1.3 only on 127.0.0.1, stopped by PID.
class TLS13Server {
public:
    explicit TLS13Server(const sockettest::TestPKI& pki, std::vector<std::string> extra = {})
        : port_(sockettest::freePort()) {
        std::vector<std::string> args{"openssl", "s_server",
                                      "-tls1_3", "-rev",
                                      "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert",   pki.serverCert,
                                      "-key",    pki.serverKey};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = sockettest::spawnProgram(args, pki.dir.file("s_server-" + std::to_string(port_)));
        ready_ =
            pid_ > 0 && sockettest::waitUntil([this] { return sockettest::canConnect(port_); });
    }
    ~TLS13Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool readExactly(int fd, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = ::recv(fd, out + done, length - done, 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

Bytes record(const Bytes& body) {
    Bytes r = {22,
               0x03,
               0x01,
               uint8_t((body.size() + 4) >> 8),
               uint8_t(body.size() + 4),
               1,
               0x00,
               uint8_t(body.size() >> 8),
               uint8_t(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// What the first record answered: a ServerHello or a HelloRetryRequest.
struct ServerAnswer {
    bool helloRetry = false;
    uint16_t suite = 0;
    uint16_t version = 0;
    uint16_t group = 0;
    size_t keyLength = 0;
    Bytes cookie;
};

std::optional<ServerAnswer> readServerHello(int fd) {
    // The server may follow a HelloRetryRequest with a ChangeCipherSpec.
    uint8_t header[5];
    Bytes payload;
    do {
        if (!readExactly(fd, header, 5)) return std::nullopt;
        payload.resize((size_t(header[3]) << 8) | header[4]);
        if (!readExactly(fd, payload.data(), payload.size())) return std::nullopt;
    } while (header[0] == 20);
    if (header[0] != 22) return std::nullopt;
    Reader r(payload);
    uint8_t type = 0, compression = 0;
    uint32_t length = 0;
    uint16_t legacy = 0, extensionsLength = 0;
    Bytes random, sessionId, extensions;
    ServerAnswer answer;
    if (!r.u8(type) || type != 2 || !r.u24(length) || !r.u16(legacy) || !r.bytes(32, random) ||
        !r.vec8(sessionId) || !r.u16(answer.suite) || !r.u8(compression) ||
        !r.u16(extensionsLength) || !r.bytes(extensionsLength, extensions))
        return std::nullopt;
    // RFC 8446, 4.1.3: the random of a HelloRetryRequest.
    const Bytes kHelloRetryRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                     0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                     0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                     0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    answer.helloRetry = random == kHelloRetryRandom;
    Reader e(extensions);
    while (!e.atEnd()) {
        uint16_t extType = 0;
        Bytes body;
        if (!e.u16(extType) || !e.vec16(body)) return std::nullopt;
        Reader b(body);
        if (extType == kSupportedVersions && !b.u16(answer.version)) return std::nullopt;
        if (extType == kKeyShare) {
            Bytes key;
            if (!b.u16(answer.group)) return std::nullopt;
            if (!answer.helloRetry) {
                if (!b.vec16(key)) return std::nullopt;
                answer.keyLength = key.size();
            }
        }
        if (extType == kCookie && !b.vec16(answer.cookie)) return std::nullopt;
    }
    return answer;
}

Bytes32 x25519PublicKey() {
    Bytes32 secret, pub;
    randombytes_buf(secret.data(), secret.size());
    EXPECT_EQ(crypto_scalarmult_base(pub.data(), secret.data()), 0);
    return pub;
}

Bytes p256PublicKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Bytes point(65);
    size_t length = 0;
    EXPECT_TRUE(key && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                       point.data(), point.size(), &length) == 1);
    EVP_PKEY_free(key);
    return point;
}

TEST(QVuTLSClientHelloBuilder, OpenSSLServerAcceptsTheBodies) {
    ASSERT_EQ(sodium_init() >= 0, true);
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    TLS13Server server(pki);
    ASSERT_TRUE(server.ready());
    for (uint64_t preset : {kChrome, kFirefox, kSafari}) {
        SCOPED_TRACE(preset);
        QVuTLSClientHelloBuilder builder("localhost", {}, preset, filled(0x11), filled(0x22),
                                         x25519PublicKey());
        const auto body = builder.buildClientHelloBody();
        ASSERT_TRUE(body);
        const int fd = sockettest::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        const Bytes message = record(*body);
        ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
                  ssize_t(message.size()));
        const auto answer = readServerHello(fd);
        ::close(fd);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->helloRetry);
        EXPECT_EQ(answer->version, 0x0304);
        EXPECT_EQ(answer->suite >> 8, 0x13);
        EXPECT_EQ(answer->group, 0x001d);
        EXPECT_EQ(answer->keyLength, 32u);
    }
}

TEST(QVuTLSClientHelloBuilder, OpenSSLServerTakesTheFirefoxP256Share) {
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    TLS13Server server(pki, {"-groups", "P-256"});
    ASSERT_TRUE(server.ready());
    QVuTLSClientHelloBuilder builder("localhost", {}, kFirefox, filled(0x11), filled(0x22),
                                     x25519PublicKey());
    const auto body = builder.buildClientHelloBody();
    ASSERT_TRUE(body);
    const int fd = sockettest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    const Bytes message = record(*body);
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    const auto answer = readServerHello(fd);
    ::close(fd);
    ASSERT_TRUE(answer);
    // No retry: the fallback share is a point the server could use.
    EXPECT_FALSE(answer->helloRetry);
    EXPECT_EQ(answer->group, 0x0017);
    EXPECT_EQ(answer->keyLength, 65u);
}

TEST(QVuTLSClientHelloBuilder, OpenSSLServerTakesTheRetry) {
    sockettest::TestPKI pki;
    ASSERT_TRUE(pki.ok);
    // Only P-256: the X25519 share brings a HelloRetryRequest.
    TLS13Server server(pki, {"-groups", "P-256"});
    ASSERT_TRUE(server.ready());
    const Bytes32 random = filled(0x11), sessionId = filled(0x22);
    QVuTLSClientHelloBuilder first("localhost", {}, kChrome, random, sessionId, x25519PublicKey(),
                                   kSeeds);
    const auto firstBody = first.buildClientHelloBody();
    ASSERT_TRUE(firstBody);
    const int fd = sockettest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    Bytes message = record(*firstBody);
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    const auto retry = readServerHello(fd);
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->helloRetry);
    EXPECT_EQ(retry->group, 0x0017);

    QVuTLSClientHelloBuilder second("localhost", {}, kChrome, random, sessionId, x25519PublicKey(),
                                    kSeeds);
    second.configureHelloRetryWithGroup(retry->group, p256PublicKey(), retry->cookie);
    const auto secondBody = second.buildClientHelloBody();
    ASSERT_TRUE(secondBody);
    message = record(*secondBody);
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    const auto answer = readServerHello(fd);
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->helloRetry);
    EXPECT_EQ(answer->group, 0x0017);
    EXPECT_EQ(answer->keyLength, 65u);
}

}  // namespace
