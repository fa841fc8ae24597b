// Our browser shapes against the real browsers: the ClientHello headless
// Chromium and firefox-esr send to a loopback listener, and its JA4
// fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "BrowserClientHelloCapture.h"
#include "ClientHelloTestParser.h"
#include "JA4Fingerprint.h"
#include "QVuTLSClientHelloBuilder.h"

namespace {

using browsercapture::Browser;
using browsercapture::ReassemblyState;

std::vector<uint8_t> record(uint8_t type, const std::vector<uint8_t>& fragment) {
    std::vector<uint8_t> out{type, 3, 1, uint8_t(fragment.size() >> 8), uint8_t(fragment.size())};
    out.insert(out.end(), fragment.begin(), fragment.end());
    return out;
}

std::vector<uint8_t> handshake(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out{type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                             uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7 + 3);
    return out;
}

// ---- record reassembly ----------------------------------------------------

TEST(BrowserClientHelloReassembly, OneRecordAndASplitMessageGiveTheSameBody) {
    const auto body = pattern(1800);
    const auto message = handshake(1, body);
    const auto whole = browsercapture::reassembleClientHello(record(22, message));
    ASSERT_EQ(whole.state, ReassemblyState::Complete) << whole.error;
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.records, 1u);

    // Split inside the 4-byte header and again in the body, as a large
    // ClientHello with a hybrid key share may be.
    const std::vector<uint8_t> a(message.begin(), message.begin() + 2);
    const std::vector<uint8_t> b(message.begin() + 2, message.begin() + 1000);
    const std::vector<uint8_t> c(message.begin() + 1000, message.end());
    const auto stream = concat({record(22, a), record(22, b), record(22, c)});
    const auto split = browsercapture::reassembleClientHello(stream);
    ASSERT_EQ(split.state, ReassemblyState::Complete) << split.error;
    EXPECT_EQ(split.body, body);
    EXPECT_EQ(split.records, 3u);

    // Every shorter prefix of the stream asks for more.
    for (size_t n = 0; n < stream.size(); n += 97) {
        const auto partial =
            browsercapture::reassembleClientHello(std::span<const uint8_t>(stream.data(), n));
        EXPECT_EQ(partial.state, ReassemblyState::NeedMore) << n;
    }
}

TEST(BrowserClientHelloReassembly, WhatIsNoClientHelloIsRefused) {
    const auto hello = handshake(1, pattern(64));
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
    };
    std::vector<uint8_t> oversized = record(22, pattern(16385));
    std::vector<uint8_t> hugeMessage = record(22, {1, 0x01, 0x00, 0x01});  // 65,537 bytes
    const Case cases[] = {
        {"an alert record", record(21, {2, 40})},
        {"application data", record(23, hello)},
        {"an SSLv2-style first byte", {0x80, 0x2e, 0x01, 0x03, 0x01, 0x00}},
        {"a ServerHello", record(22, handshake(2, pattern(64)))},
        {"an empty handshake record", record(22, {})},
        {"a record over 2^14 bytes", oversized},
        {"a ClientHello over 64 KiB", hugeMessage},
        {"a record version not TLS", {22, 2, 0, 0, 4, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto r = browsercapture::reassembleClientHello(c.stream);
        EXPECT_EQ(r.state, ReassemblyState::Invalid) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
        EXPECT_TRUE(r.body.empty()) << c.name;
    }
    // A second record of another type after the first part of the message.
    const std::vector<uint8_t> head(hello.begin(), hello.begin() + 10);
    const auto mixed = concat({record(22, head), record(21, {2, 40})});
    EXPECT_EQ(browsercapture::reassembleClientHello(mixed).state, ReassemblyState::Invalid);
}

// ---- JA4 ------------------------------------------------------------------

// One hand-made ClientHello (its bytes are the fixed ClientHello below):
//   cipher suites      0a0a (GREASE), 1301, 1303, c02b         -> 03
//   extensions         0a0a (GREASE), 0000 SNI, 0010 ALPN, 000d, 002b, 000a,
//                      0033, 0017                              -> 07
//   supported_versions 3a3a (GREASE), 0304, 0303               -> "13"
//   ALPN               "h2", "http/1.1"                        -> "h2"
//   signature_algs     1a1a (GREASE), 0403, 0804, 0401
// a = t 13 d 03 07 h2
// b = sha256("1301,1303,c02b")                         = d77c3591e601...
// c = sha256("000a,000d,0017,002b,0033_0403,0804,0401") = 0c5b6a6668e8...
ja4::ClientHelloFields handMadeFields() {
    ja4::ClientHelloFields f;
    f.cipherSuites = {0x0a0a, 0x1301, 0x1303, 0xc02b};
    f.extensionTypes = {0x0a0a, 0x0000, 0x0010, 0x000d, 0x002b, 0x000a, 0x0033, 0x0017};
    f.supportedVersions = {0x3a3a, 0x0304, 0x0303};
    f.signatureAlgorithms = {0x1a1a, 0x0403, 0x0804, 0x0401};
    f.firstALPN = "h2";
    return f;
}
constexpr const char* kHandMadeJA4 = "t13d0307h2_d77c3591e601_0c5b6a6668e8";

TEST(JA4Fingerprint, KnownClientHellosGiveTheirPublishedFingerprints) {
    EXPECT_EQ(ja4::fingerprint(handMadeFields()), kHandMadeJA4);
    EXPECT_EQ(ja4::rawFingerprint(handMadeFields()),
              "t13d0307h2_1301,1303,c02b_000a,000d,0017,002b,0033_0403,0804,0401");

    // A client whose raw JA4 was published beside its fingerprint (an
    // OpenSSL-based client: 00ff is the renegotiation SCSV, counted as any
    // suite).
    ja4::ClientHelloFields openssl;
    openssl.cipherSuites = {0x1302, 0x1303, 0x1301, 0xc02c, 0xc030,
                            0xcca9, 0xcca8, 0xc02b, 0xc02f, 0x00ff};
    openssl.extensionTypes = {0x0000, 0x000b, 0x000a, 0x0023, 0x0010, 0x0005,
                              0x0017, 0x000d, 0x002b, 0x002d, 0x0033};
    openssl.supportedVersions = {0x0304, 0x0303};
    openssl.signatureAlgorithms = {0x0503, 0x0403, 0x0807, 0x0806, 0x0805,
                                   0x0804, 0x0601, 0x0501, 0x0401};
    openssl.firstALPN = "h2";
    EXPECT_EQ(ja4::fingerprint(openssl), "t13d1011h2_61a7ad8aa9b6_3fcd1a44f3e3");

    // Chrome's cipher list (16 with GREASE) has the widely published JA4 b
    // part 8daaf6152771.
    ja4::ClientHelloFields chrome;
    chrome.cipherSuites = {0x4a4a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                           0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    EXPECT_EQ(ja4::fingerprint(chrome), "t12i150000_8daaf6152771_000000000000");
}

TEST(JA4Fingerprint, EachRuleOfTheFirstPart) {
    struct Case {
        const char* name;
        void (*change)(ja4::ClientHelloFields&);
        const char* a;
    };
    const Case cases[] = {
        {"as made", [](ja4::ClientHelloFields&) {}, "t13d0307h2"},
        {"no server_name: i, one extension fewer",
         [](ja4::ClientHelloFields& f) { f.extensionTypes.erase(f.extensionTypes.begin() + 1); },
         "t13i0306h2"},
        {"no ALPN: 00",
         [](ja4::ClientHelloFields& f) {
             f.firstALPN.reset();
             f.extensionTypes.erase(f.extensionTypes.begin() + 2);
         },
         "t13d030600"},
        {"http/1.1 first: h1", [](ja4::ClientHelloFields& f) { f.firstALPN = "http/1.1"; },
         "t13d0307h1"},
        {"one-letter ALPN: both characters the same",
         [](ja4::ClientHelloFields& f) { f.firstALPN = "x"; }, "t13d0307xx"},
        {"non-alphanumeric ALPN end: first and last hex digit",
         [](ja4::ClientHelloFields& f) { f.firstALPN = std::string("h2\xab", 3); }, "t13d03076b"},
        {"without supported_versions the legacy version counts",
         [](ja4::ClientHelloFields& f) {
             f.extensionTypes.erase(f.extensionTypes.begin() + 4);
             f.legacyVersion = 0x0303;
         },
         "t12d0306h2"},
        {"supported_versions only GREASE: 00",
         [](ja4::ClientHelloFields& f) { f.supportedVersions = {0x5a5a}; }, "t00d0307h2"},
        {"highest version wins whatever the order",
         [](ja4::ClientHelloFields& f) {
             f.supportedVersions = {0x0302, 0x0304, 0x0303};
         },
         "t13d0307h2"},
        {"counts stop at 99",
         [](ja4::ClientHelloFields& f) {
             for (uint16_t i = 0; i < 120; ++i) {
                 f.cipherSuites.push_back(uint16_t(0x0100 + i));
                 f.extensionTypes.push_back(uint16_t(0x0100 + i));
             }
         },
         "t13d9999h2"},
        {"QUIC", [](ja4::ClientHelloFields& f) { f.protocol = 'q'; }, "q13d0307h2"},
    };
    for (const auto& c : cases) {
        auto fields = handMadeFields();
        c.change(fields);
        EXPECT_EQ(ja4::fingerprint(fields).substr(0, 10), c.a) << c.name;
    }
}

TEST(JA4Fingerprint, HashPartsFollowSortingGreaseAndEmptyLists) {
    auto fields = handMadeFields();
    // Order of suites and extensions does not matter; GREASE anywhere does
    // not count.
    auto shuffled = fields;
    std::reverse(shuffled.cipherSuites.begin(), shuffled.cipherSuites.end());
    std::reverse(shuffled.extensionTypes.begin(), shuffled.extensionTypes.end());
    shuffled.cipherSuites.push_back(0xfafa);
    shuffled.extensionTypes.push_back(0xdada);
    EXPECT_EQ(ja4::fingerprint(shuffled), kHandMadeJA4);
    // The order of the signature algorithms does.
    auto reordered = fields;
    std::swap(reordered.signatureAlgorithms[1], reordered.signatureAlgorithms[2]);
    EXPECT_NE(ja4::fingerprint(reordered).substr(24), std::string(kHandMadeJA4).substr(24));
    // A value like GREASE but with unequal bytes is an ordinary suite.
    auto nearGrease = fields;
    nearGrease.cipherSuites.push_back(0x0a1a);
    EXPECT_EQ(ja4::fingerprint(nearGrease).substr(4, 2), "04");

    // No signature algorithms: the extension list alone, without '_'.
    auto noSigs = fields;
    noSigs.signatureAlgorithms.clear();
    EXPECT_EQ(ja4::rawFingerprint(noSigs), "t13d0307h2_1301,1303,c02b_000a,000d,0017,002b,0033");
    // Nothing to hash: twelve zeros.
    ja4::ClientHelloFields empty;
    empty.extensionTypes = {0x0000, 0x0010, 0x1a1a};
    empty.cipherSuites = {0x2a2a};
    empty.firstALPN = "h2";
    EXPECT_EQ(ja4::fingerprint(empty), "t12d0002h2_000000000000_000000000000");
}

// The hand-made ClientHello above as bytes, read by the test parser.
TEST(JA4Fingerprint, TheFixedClientHelloReadFromItsBytes) {
    const std::string hex =
        "0303111111111111111111111111111111111111111111111111111111111111"
        "11110000080a0a13011303c02b010000740a0a00000000000b0009000006612e"
        "746573740010000e000c02683208687474702f312e31000d000a00081a1a0403"
        "08040401002b0007063a3a03040303000a00040002001d003300260024001d00"
        "2022222222222222222222222222222222222222222222222222222222222222"
        "2200170000";
    std::vector<uint8_t> body;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        body.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto hello = clienthellotest::parseClientHelloBody(body);
    ASSERT_TRUE(hello);
    EXPECT_EQ(ja4::fingerprint(ja4::fieldsOf(*hello)), kHandMadeJA4);
}

// ---- captures from the real browsers --------------------------------------

// One capture per browser and test process: a browser start costs seconds.
const browsercapture::Capture& captured(Browser browser) {
    if (browser == Browser::Chromium) {
        static const auto chromium = browsercapture::captureClientHello(Browser::Chromium);
        return chromium;
    }
    static const auto firefox = browsercapture::captureClientHello(Browser::Firefox);
    return firefox;
}

TEST(BrowserClientHelloCapture, BothBrowsersSendATLS13ClientHelloToTheLoopbackListener) {
    for (Browser browser : {Browser::Chromium, Browser::Firefox}) {
        if (!browsercapture::browserAvailable(browser)) {
            std::printf("%s is not installed\n", browsercapture::browserName(browser));
            continue;
        }
        const auto& capture = captured(browser);
        ASSERT_TRUE(capture.body) << browsercapture::browserName(browser) << ": " << capture.error
                                  << "\n"
                                  << capture.browserLog;
        const auto& body = *capture.body;
        // Legacy version 0x0303, 32 random bytes, a 32-byte session id (TLS
        // 1.3 middlebox compatibility, which both send).
        ASSERT_GT(body.size(), 200u) << browsercapture::browserName(browser);
        EXPECT_EQ(body[0], 0x03);
        EXPECT_EQ(body[1], 0x03);
        EXPECT_EQ(body[34], 32);
        EXPECT_GE(capture.records, 1u);
    }
}

// ---- the browsers against our presets -------------------------------------

// One way in which a browser's ClientHello and the preset's differ: the
// field and what differs in it.
struct Difference {
    std::string field;
    std::string item;
    std::string detail;
};

// A difference the preset keeps on purpose: the browsers here are newer than
// the shapes the presets were taken from.
struct ExpectedDifference {
    const char* field;
    const char* item;
    const char* reason;
};

std::string hex16(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string listText(const std::vector<uint16_t>& values) {
    std::string out;
    for (uint16_t v : values) out += (out.empty() ? "" : " ") + hex16(v);
    return out;
}

std::vector<uint16_t> nonGrease(const std::vector<uint16_t>& values) {
    std::vector<uint16_t> out;
    for (uint16_t v : values)
        if (!clienthellotest::isGREASE(v)) out.push_back(v);
    return out;
}

// Where GREASE values sit: their indices, the last one named "last".
std::string greasePlaces(const std::vector<uint16_t>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!clienthellotest::isGREASE(values[i])) continue;
        if (!out.empty()) out += ",";
        out += (i + 1 == values.size() && i != 0) ? "last" : std::to_string(i);
    }
    return out.empty() ? "none" : out;
}

// Values only one side has, then the order of the values both have, then
// where GREASE sits.
void compareList(const std::string& field, const std::vector<uint16_t>& browser,
                 const std::vector<uint16_t>& preset, bool compareOrder,
                 std::vector<Difference>& out) {
    const auto b = nonGrease(browser);
    const auto p = nonGrease(preset);
    const std::set<uint16_t> bs(b.begin(), b.end()), ps(p.begin(), p.end());
    for (uint16_t v : b)
        if (!ps.count(v)) out.push_back({field, "browser only " + hex16(v), ""});
    for (uint16_t v : p)
        if (!bs.count(v)) out.push_back({field, "preset only " + hex16(v), ""});
    if (compareOrder) {
        std::vector<uint16_t> bc, pc;
        for (uint16_t v : b)
            if (ps.count(v)) bc.push_back(v);
        for (uint16_t v : p)
            if (bs.count(v)) pc.push_back(v);
        if (bc != pc)
            out.push_back({field, "order", "browser " + listText(bc) + "; preset " + listText(pc)});
    }
    const std::string bg = greasePlaces(browser), pg = greasePlaces(preset);
    if (bg != pg) out.push_back({field, "GREASE places", "browser " + bg + "; preset " + pg});
}

struct Decoded {
    std::vector<uint16_t> groups, keyShareGroups, signatureAlgorithms, versions;
    std::vector<size_t> keyShareLengths;
    std::vector<std::string> alpn;
};

// Decodes the compared extensions; a missing or malformed one fails the test.
Decoded decode(const clienthellotest::ClientHello& hello, const char* who) {
    using namespace clienthellotest;
    Decoded d;
    auto body = [&](uint16_t type) -> const Bytes* {
        const auto* e = hello.find(type);
        EXPECT_TRUE(e) << who << ": no extension " << hex16(type);
        return e ? &e->body : nullptr;
    };
    if (const auto* b = body(kSupportedGroups)) {
        auto v = decodeSupportedGroups(*b);
        EXPECT_TRUE(v) << who << ": supported_groups";
        if (v) d.groups = *v;
    }
    if (const auto* b = body(kKeyShare)) {
        auto v = decodeKeyShares(*b);
        EXPECT_TRUE(v) << who << ": key_share";
        if (v)
            for (const auto& e : *v) {
                d.keyShareGroups.push_back(e.group);
                d.keyShareLengths.push_back(e.key.size());
            }
    }
    if (const auto* b = body(kSignatureAlgorithms)) {
        auto v = decodeSignatureAlgorithms(*b);
        EXPECT_TRUE(v) << who << ": signature_algorithms";
        if (v) d.signatureAlgorithms = *v;
    }
    if (const auto* b = body(kSupportedVersions)) {
        auto v = decodeSupportedVersions(*b);
        EXPECT_TRUE(v) << who << ": supported_versions";
        if (v) d.versions = *v;
    }
    if (const auto* b = body(kALPN)) {
        auto v = decodeALPN(*b);
        EXPECT_TRUE(v) << who << ": ALPN";
        if (v) d.alpn = *v;
    }
    return d;
}

std::vector<std::string> ja4Parts(const std::string& fingerprint) {
    return {fingerprint.substr(0, 10), fingerprint.substr(11, 12), fingerprint.substr(24)};
}

// Every field the two ClientHellos are compared by. Chrome shuffles its
// extensions, so only their set counts there.
std::vector<Difference> compare(const clienthellotest::ClientHello& browser,
                                const clienthellotest::ClientHello& preset,
                                bool extensionOrderCounts) {
    std::vector<Difference> out;
    compareList("cipher_suites", browser.cipherSuites, preset.cipherSuites, true, out);
    // The shuffle moves every extension but the GREASE ones at the ends,
    // whose places still count.
    compareList("extensions", browser.extensionTypes(), preset.extensionTypes(),
                extensionOrderCounts, out);
    const Decoded b = decode(browser, "browser"), p = decode(preset, "preset");
    compareList("supported_groups", b.groups, p.groups, true, out);
    compareList("key_share", b.keyShareGroups, p.keyShareGroups, true, out);
    for (size_t i = 0; i < b.keyShareGroups.size(); ++i) {
        for (size_t j = 0; j < p.keyShareGroups.size(); ++j) {
            const bool same = b.keyShareGroups[i] == p.keyShareGroups[j] ||
                              (clienthellotest::isGREASE(b.keyShareGroups[i]) &&
                               clienthellotest::isGREASE(p.keyShareGroups[j]));
            if (same && b.keyShareLengths[i] != p.keyShareLengths[j])
                out.push_back({"key_share", "key length of " + hex16(b.keyShareGroups[i]),
                               std::to_string(b.keyShareLengths[i]) + " vs " +
                                   std::to_string(p.keyShareLengths[j])});
        }
    }
    compareList("signature_algorithms", b.signatureAlgorithms, p.signatureAlgorithms, true, out);
    compareList("supported_versions", b.versions, p.versions, true, out);
    if (b.alpn != p.alpn) out.push_back({"alpn", "protocols", ""});
    if (browser.sessionId.size() != preset.sessionId.size())
        out.push_back({"session_id", "length", ""});

    const auto bp = ja4Parts(ja4::fingerprint(ja4::fieldsOf(browser)));
    const auto pp = ja4Parts(ja4::fingerprint(ja4::fieldsOf(preset)));
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i)
        if (bp[i] != pp[i])
            out.push_back({"ja4", names[i], "browser " + bp[i] + "; preset " + pp[i]});
    return out;
}

// Fails on every difference the table does not list; prints each one with
// its reason, and the listed ones no longer seen.
void judge(const char* title, const std::vector<Difference>& differences,
           const std::vector<ExpectedDifference>& expected) {
    std::printf("%s: %zu differences\n", title, differences.size());
    for (const auto& d : differences) {
        const auto listed = std::find_if(expected.begin(), expected.end(), [&](const auto& e) {
            return d.field == e.field && d.item == e.item;
        });
        if (listed == expected.end()) {
            ADD_FAILURE() << title << ": unlisted difference in " << d.field << ": " << d.item
                          << (d.detail.empty() ? "" : " (" + d.detail + ")");
            continue;
        }
        std::printf("  %-21s %-24s %s\n", d.field.c_str(), d.item.c_str(), listed->reason);
        if (!d.detail.empty()) std::printf("  %-21s %-24s   %s\n", "", "", d.detail.c_str());
    }
    for (const auto& e : expected) {
        const bool seen = std::any_of(differences.begin(), differences.end(), [&](const auto& d) {
            return d.field == e.field && d.item == e.item;
        });
        if (!seen) std::printf("  listed but not seen: %s %s\n", e.field, e.item);
    }
}

QVuTLSClientHelloBuilder::Bytes32 filled(uint8_t value) {
    QVuTLSClientHelloBuilder::Bytes32 out;
    out.fill(value);
    return out;
}

// The preset's body for the browser's page: the same server name, the
// default ALPN, and the hybrid share both browsers send (an ML-KEM-768
// encapsulation key and an X25519 key, 1,216 bytes; only its size matters
// here).
clienthellotest::ClientHello presetHello(QVuTLSFingerprintPreset preset) {
    QVuTLSClientHelloBuilder builder("localhost", {}, preset, filled(0x11), filled(0x22),
                                     filled(0x33));
    builder.setPostQuantumKeyShare(std::vector<uint8_t>(1216, 0x44));
    const auto body = builder.buildClientHelloBody();
    EXPECT_TRUE(body);
    auto hello = clienthellotest::parseClientHelloBody(body ? *body : std::vector<uint8_t>{});
    EXPECT_TRUE(hello);
    return hello ? *hello : clienthellotest::ClientHello{};
}

void printFingerprints(const char* name, const clienthellotest::ClientHello& browser,
                       const clienthellotest::ClientHello& preset) {
    for (const auto& [who, hello] : {std::pair{name, &browser}, std::pair{"preset", &preset}}) {
        const auto fields = ja4::fieldsOf(*hello);
        std::printf("%-12s JA4 %s\n%-12s JA4_r %s\n", who, ja4::fingerprint(fields).c_str(), "",
                    ja4::rawFingerprint(fields).c_str());
    }
}

const std::vector<ExpectedDifference> kChromiumDifferences = {
    {"extensions", "browser only 0xca34",
     "trust anchor IDs, which Chromium sends since after the preset was taken"},
    {"extensions", "browser only 0x44cd",
     "application_settings under its new code point; Chromium moved it from 0x4469"},
    {"extensions", "preset only 0x4469",
     "the preset keeps the old application_settings code point"},
    {"signature_algorithms", "browser only 0x0904", "ML-DSA-44, newer than the preset"},
    {"signature_algorithms", "browser only 0x0905", "ML-DSA-65, newer than the preset"},
    {"signature_algorithms", "browser only 0x0906", "ML-DSA-87, newer than the preset"},
    {"signature_algorithms", "GREASE places",
     "Chromium now puts a GREASE value first in signature_algorithms; the preset does not"},
    {"ja4", "a", "one extension more (0xca34) in the browser"},
    {"ja4", "c", "follows from the extension and signature algorithm differences above"},
};

const std::vector<ExpectedDifference> kFirefoxDifferences = {
    {"cipher_suites", "preset only 0xc009",
     "ECDHE-ECDSA-AES128-SHA, which firefox-esr no longer offers"},
    {"extensions", "browser only 0x0012",
     "signed_certificate_timestamp, which firefox-esr sends since after the preset was taken"},
    {"extensions", "browser only 0x001b",
     "compress_certificate (zlib, brotli, zstd), newer than the preset"},
    {"ja4", "a", "one cipher suite fewer and two extensions more in the browser"},
    {"ja4", "b", "follows from the missing 0xc009"},
    {"ja4", "c", "follows from the two extra extensions"},
};

bool has(const std::vector<Difference>& differences, const std::string& field,
         const std::string& item) {
    return std::any_of(differences.begin(), differences.end(),
                       [&](const auto& d) { return d.field == field && d.item == item; });
}

// The comparison itself, without browsers: two Chrome bodies (each with its
// own GREASE values and shuffle) are alike, and real changes show.
TEST(QVuTLSFingerprint, TheComparisonIgnoresShuffleAndGreaseValuesButSeesEveryChangedField) {
    const auto chromeA = presetHello(0), chromeB = presetHello(0);
    const auto differences = compare(chromeA, chromeB, false);
    EXPECT_TRUE(differences.empty())
        << differences.front().field << " " << differences.front().item;
    const auto firefox = presetHello(1);
    EXPECT_TRUE(compare(firefox, presetHello(1), true).empty());

    const auto crossed = compare(chromeA, firefox, true);
    EXPECT_TRUE(has(crossed, "cipher_suites", "preset only 0xc009"));
    EXPECT_TRUE(has(crossed, "cipher_suites", "order"));
    EXPECT_TRUE(has(crossed, "cipher_suites", "GREASE places"));
    EXPECT_TRUE(has(crossed, "extensions", "browser only 0x4469"));
    EXPECT_TRUE(has(crossed, "extensions", "GREASE places"));
    EXPECT_TRUE(has(crossed, "supported_groups", "preset only 0x0100"));
    EXPECT_TRUE(has(crossed, "key_share", "preset only 0x0017"));
    EXPECT_TRUE(has(crossed, "signature_algorithms", "preset only 0x0603"));
    EXPECT_TRUE(has(crossed, "supported_versions", "GREASE places"));
    EXPECT_TRUE(has(crossed, "ja4", "b"));

    // One changed ALPN protocol, one shorter key.
    auto altered = firefox;
    for (auto& e : altered.extensions) {
        if (e.type == clienthellotest::kALPN)
            e.body = {0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '0'};
        if (e.type == clienthellotest::kKeyShare) {
            // The X25519 entry follows the 1,216-byte hybrid one: drop its
            // last byte.
            auto entries = clienthellotest::decodeKeyShares(e.body);
            ASSERT_TRUE(entries);
            std::vector<uint8_t> list;
            for (auto& k : *entries) {
                if (k.group == 0x001d) k.key.pop_back();
                list.insert(list.end(), {uint8_t(k.group >> 8), uint8_t(k.group),
                                         uint8_t(k.key.size() >> 8), uint8_t(k.key.size())});
                list.insert(list.end(), k.key.begin(), k.key.end());
            }
            e.body = {uint8_t(list.size() >> 8), uint8_t(list.size())};
            e.body.insert(e.body.end(), list.begin(), list.end());
        }
    }
    const auto changed = compare(altered, firefox, true);
    EXPECT_TRUE(has(changed, "alpn", "protocols"));
    EXPECT_TRUE(has(changed, "key_share", "key length of 0x001d"));
    EXPECT_TRUE(has(changed, "ja4", "a"));  // h0 against h2
    EXPECT_EQ(changed.size(), 3u);
}

TEST(QVuTLSFingerprint, ChromiumDiffersFromTheChromePresetOnlyWhereListed) {
    if (!browsercapture::browserAvailable(Browser::Chromium))
        GTEST_SKIP() << "chromium is not installed";
    const auto& capture = captured(Browser::Chromium);
    ASSERT_TRUE(capture.body) << capture.error << "\n" << capture.browserLog;
    const auto browser = clienthellotest::parseClientHelloBody(*capture.body);
    ASSERT_TRUE(browser) << "Chromium's ClientHello does not parse";
    const auto preset = presetHello(0);
    printFingerprints("Chromium", *browser, preset);
    judge("Chromium against the Chrome preset", compare(*browser, preset, false),
          kChromiumDifferences);
    // The preset's fingerprint is the one widely published for Chrome.
    EXPECT_EQ(ja4::fingerprint(ja4::fieldsOf(preset)), "t13d1516h2_8daaf6152771_02713d6af862");
}

TEST(QVuTLSFingerprint, FirefoxDiffersFromTheFirefoxPresetOnlyWhereListed) {
    if (!browsercapture::browserAvailable(Browser::Firefox))
        GTEST_SKIP() << "firefox-esr is not installed";
    const auto& capture = captured(Browser::Firefox);
    ASSERT_TRUE(capture.body) << capture.error << "\n" << capture.browserLog;
    const auto browser = clienthellotest::parseClientHelloBody(*capture.body);
    ASSERT_TRUE(browser) << "Firefox's ClientHello does not parse";
    const auto preset = presetHello(1);
    printFingerprints("firefox-esr", *browser, preset);
    judge("firefox-esr against the Firefox preset", compare(*browser, preset, true),
          kFirefoxDifferences);
}

}  // namespace
