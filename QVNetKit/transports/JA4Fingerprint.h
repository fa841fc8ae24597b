#pragma once
// Test support: the JA4 TLS client fingerprint (FoxIO) of a ClientHello, to
// compare our browser shapes with real browsers the way a network observer
// does. Computed from the fields a ClientHello parser extracted:
//
//   a: protocol ('t'), version ("13" for the highest supported_versions
//      entry), 'd' with a server_name extension else 'i', two-digit cipher
//      and extension counts (capped at 99), first and last character of the
//      first ALPN value ("00" without one)
//   b: first 12 hex digits of SHA-256 over the sorted cipher suites
//   c: the same over the sorted extensions less server_name and ALPN, then
//      '_' and the signature algorithms in the order sent
//
// GREASE values (RFC 8701) are left out everywhere.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ClientHelloTestParser.h"

namespace ja4 {

struct ClientHelloFields {
    char protocol = 't';
    uint16_t legacyVersion = 0x0303;
    std::vector<uint16_t> cipherSuites;
    // Extension types in the order sent.
    std::vector<uint16_t> extensionTypes;
    // The supported_versions extension's list; used when that extension was
    // sent.
    std::vector<uint16_t> supportedVersions;
    std::vector<uint16_t> signatureAlgorithms;
    // The first protocol of the ALPN extension, as sent.
    std::optional<std::string> firstALPN;
};

inline bool isGrease(uint16_t value) {
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}

namespace detail {

inline std::vector<uint16_t> withoutGrease(const std::vector<uint16_t>& values) {
    std::vector<uint16_t> out;
    for (uint16_t v : values)
        if (!isGrease(v)) out.push_back(v);
    return out;
}

inline std::string hex4List(const std::vector<uint16_t>& values) {
    std::string out;
    char item[6];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(item, sizeof item, "%04x", values[i]);
        if (i) out += ',';
        out += item;
    }
    return out;
}

inline std::string sha256Prefix12(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length < 6)
        return "";
    std::string out;
    char pair[3];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

inline std::string twoDigits(size_t count) {
    const size_t capped = std::min<size_t>(count, 99);
    return std::string(1, char('0' + capped / 10)) + char('0' + capped % 10);
}

inline std::string versionText(uint16_t version) {
    switch (version) {
        case 0x0304:
            return "13";
        case 0x0303:
            return "12";
        case 0x0302:
            return "11";
        case 0x0301:
            return "10";
        case 0x0300:
            return "s3";
        case 0x0002:
            return "s2";
        case 0xfeff:
            return "d1";
        case 0xfefd:
            return "d2";
        case 0xfefc:
            return "d3";
        default:
            return "00";
    }
}

inline bool alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Parts {
    std::string a;
    std::vector<uint16_t> ciphers;     // sorted, no GREASE
    std::vector<uint16_t> extensions;  // sorted, no GREASE, no SNI or ALPN
    std::vector<uint16_t> signatureAlgorithms;
};

inline Parts parts(const ClientHelloFields& hello) {
    Parts p;
    const auto extensions = withoutGrease(hello.extensionTypes);
    const bool hasSNI = std::find(extensions.begin(), extensions.end(), 0x0000) != extensions.end();
    const bool hasVersions =
        std::find(extensions.begin(), extensions.end(), 0x002b) != extensions.end();
    uint16_t version = hello.legacyVersion;
    if (hasVersions) {
        const auto versions = withoutGrease(hello.supportedVersions);
        version = versions.empty() ? 0 : *std::max_element(versions.begin(), versions.end());
    }
    std::string alpn = "00";
    if (hello.firstALPN && !hello.firstALPN->empty()) {
        const auto first = static_cast<unsigned char>(hello.firstALPN->front());
        const auto last = static_cast<unsigned char>(hello.firstALPN->back());
        if (alphanumeric(first) && alphanumeric(last)) {
            alpn = {char(first), char(last)};
        } else {
            static const char* digits = "0123456789abcdef";
            alpn = {digits[first >> 4], digits[last & 0xf]};
        }
    }
    p.ciphers = withoutGrease(hello.cipherSuites);
    p.a = std::string(1, hello.protocol) + versionText(version) + (hasSNI ? "d" : "i") +
          twoDigits(p.ciphers.size()) + twoDigits(extensions.size()) + alpn;
    std::sort(p.ciphers.begin(), p.ciphers.end());
    for (uint16_t type : extensions)
        if (type != 0x0000 && type != 0x0010) p.extensions.push_back(type);
    std::sort(p.extensions.begin(), p.extensions.end());
    p.signatureAlgorithms = withoutGrease(hello.signatureAlgorithms);
    return p;
}

inline std::string extensionInput(const Parts& p) {
    std::string text = hex4List(p.extensions);
    if (!p.signatureAlgorithms.empty()) text += "_" + hex4List(p.signatureAlgorithms);
    return text;
}

}  // namespace detail

// The fields of a parsed ClientHello. An extension body that does not
// decode leaves its field empty; the extension still counts.
inline ClientHelloFields fieldsOf(const clienthellotest::ClientHello& hello) {
    ClientHelloFields f;
    f.legacyVersion = hello.legacyVersion;
    f.cipherSuites = hello.cipherSuites;
    f.extensionTypes = hello.extensionTypes();
    if (const auto* e = hello.find(clienthellotest::kSupportedVersions))
        f.supportedVersions =
            clienthellotest::decodeSupportedVersions(e->body).value_or(std::vector<uint16_t>{});
    if (const auto* e = hello.find(clienthellotest::kSignatureAlgorithms))
        f.signatureAlgorithms =
            clienthellotest::decodeSignatureAlgorithms(e->body).value_or(std::vector<uint16_t>{});
    if (const auto* e = hello.find(clienthellotest::kALPN)) {
        const auto protocols = clienthellotest::decodeALPN(e->body);
        if (protocols && !protocols->empty()) f.firstALPN = protocols->front();
    }
    return f;
}

// The fingerprint, e.g. "t13d1516h2_8daaf6152771_02713d6af862".
inline std::string fingerprint(const ClientHelloFields& hello) {
    const auto p = detail::parts(hello);
    const std::string none = "000000000000";
    return p.a + "_" +
           (p.ciphers.empty() ? none : detail::sha256Prefix12(detail::hex4List(p.ciphers))) + "_" +
           (p.extensions.empty() ? none : detail::sha256Prefix12(detail::extensionInput(p)));
}

// The same before hashing ("JA4_r"), which shows what differs when two
// fingerprints do.
inline std::string rawFingerprint(const ClientHelloFields& hello) {
    const auto p = detail::parts(hello);
    return p.a + "_" + detail::hex4List(p.ciphers) + "_" + detail::extensionInput(p);
}

}  // namespace ja4
