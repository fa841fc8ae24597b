// Our browser shapes against the real browsers: the ClientHello headless
// Chromium and firefox-esr send to a loopback listener, and its JA4
// fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BrowserClientHelloCapture.h"
#include "JA4Fingerprint.h"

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

}  // namespace
