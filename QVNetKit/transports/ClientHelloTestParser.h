#pragma once
// A strict reader of a TLS ClientHello for tests: the body (after the 4-byte
// handshake header), the whole handshake message or a whole plaintext
// record, split into its fields and its extensions in wire order, with
// decoders for the extension bodies tests compare. Every length is checked
// against the bytes it claims; anything that does not add up, trailing
// bytes included, answers none. Independent of the code that builds
// ClientHellos, so it can judge that code and browser captures alike.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace clienthellotest {

using Bytes = std::vector<uint8_t>;

// Well-known extension types.
inline constexpr uint16_t kServerName = 0x0000;
inline constexpr uint16_t kStatusRequest = 0x0005;
inline constexpr uint16_t kSupportedGroups = 0x000a;
inline constexpr uint16_t kECPointFormats = 0x000b;
inline constexpr uint16_t kSignatureAlgorithms = 0x000d;
inline constexpr uint16_t kALPN = 0x0010;
inline constexpr uint16_t kSignedCertificateTimestamp = 0x0012;
inline constexpr uint16_t kPadding = 0x0015;
inline constexpr uint16_t kExtendedMasterSecret = 0x0017;
inline constexpr uint16_t kCompressCertificate = 0x001b;
inline constexpr uint16_t kRecordSizeLimit = 0x001c;
inline constexpr uint16_t kDelegatedCredentials = 0x0022;
inline constexpr uint16_t kSessionTicket = 0x0023;
inline constexpr uint16_t kSupportedVersions = 0x002b;
inline constexpr uint16_t kCookie = 0x002c;
inline constexpr uint16_t kPSKKeyExchangeModes = 0x002d;
inline constexpr uint16_t kKeyShare = 0x0033;
inline constexpr uint16_t kApplicationSettings = 0x4469;
inline constexpr uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;

// RFC 8701: both bytes equal, low nibble 0xa.
inline bool isGREASE(uint16_t value) {
    return (value & 0x0f0f) == 0x0a0a && (value >> 8) == (value & 0xff);
}

struct Extension {
    uint16_t type = 0;
    Bytes body;
    size_t offset = 0;  // of the type field, within the ClientHello body
};

struct ClientHello {
    uint16_t legacyVersion = 0;
    std::array<uint8_t, 32> random{};
    Bytes sessionId;
    std::vector<uint16_t> cipherSuites;
    Bytes compressionMethods;
    std::vector<Extension> extensions;

    std::vector<uint16_t> extensionTypes() const {
        std::vector<uint16_t> types;
        for (const auto& e : extensions) types.push_back(e.type);
        return types;
    }
    // The first extension of that type.
    const Extension* find(uint16_t type) const {
        for (const auto& e : extensions)
            if (e.type == type) return &e;
        return nullptr;
    }
};

struct KeyShareEntry {
    uint16_t group = 0;
    Bytes key;
    friend bool operator==(const KeyShareEntry&, const KeyShareEntry&) = default;
};

// A bounds-checked cursor; every read answers false when too few bytes remain.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    bool u8(uint8_t& v) {
        if (remaining() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (remaining() < 2) return false;
        v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u24(uint32_t& v) {
        if (remaining() < 3) return false;
        v = uint32_t(data_[pos_]) << 16 | uint32_t(data_[pos_ + 1]) << 8 | data_[pos_ + 2];
        pos_ += 3;
        return true;
    }
    bool bytes(size_t n, Bytes& out) {
        if (remaining() < n) return false;
        out.assign(data_.begin() + pos_, data_.begin() + pos_ + n);
        pos_ += n;
        return true;
    }
    // A vector with a 1- or 2-byte length prefix.
    bool vec8(Bytes& out) {
        uint8_t n = 0;
        return u8(n) && bytes(n, out);
    }
    bool vec16(Bytes& out) {
        uint16_t n = 0;
        return u16(n) && bytes(n, out);
    }
    size_t remaining() const { return data_.size() - pos_; }
    size_t position() const { return pos_; }
    bool atEnd() const { return pos_ == data_.size(); }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

inline std::optional<std::vector<uint16_t>> u16List(std::span<const uint8_t> bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::vector<uint16_t> out;
    for (size_t i = 0; i < bytes.size(); i += 2)
        out.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    return out;
}

// The ClientHello body: everything after the handshake header.
inline std::optional<ClientHello> parseClientHelloBody(std::span<const uint8_t> body) {
    Reader r(body);
    ClientHello hello;
    Bytes random, suites;
    if (!r.u16(hello.legacyVersion) || !r.bytes(32, random) || !r.vec8(hello.sessionId) ||
        hello.sessionId.size() > 32 || !r.vec16(suites) || !r.vec8(hello.compressionMethods))
        return std::nullopt;
    std::copy(random.begin(), random.end(), hello.random.begin());
    auto suiteList = u16List(suites);
    if (!suiteList || suiteList->empty() || hello.compressionMethods.empty()) return std::nullopt;
    hello.cipherSuites = *suiteList;
    if (r.atEnd()) return hello;  // extensions are optional before TLS 1.3
    uint16_t extensionsLength = 0;
    if (!r.u16(extensionsLength) || r.remaining() != extensionsLength) return std::nullopt;
    while (!r.atEnd()) {
        Extension e;
        e.offset = r.position();
        if (!r.u16(e.type) || !r.vec16(e.body)) return std::nullopt;
        hello.extensions.push_back(std::move(e));
    }
    return hello;
}

// A handshake message: type 1, a 3-byte length, the body.
inline std::optional<ClientHello> parseClientHelloMessage(std::span<const uint8_t> message) {
    Reader r(message);
    uint8_t type = 0;
    uint32_t length = 0;
    if (!r.u8(type) || type != 1 || !r.u24(length) || r.remaining() != length) return std::nullopt;
    return parseClientHelloBody(message.subspan(4));
}

// One plaintext handshake record holding the whole ClientHello.
inline std::optional<ClientHello> parseClientHelloRecord(std::span<const uint8_t> record) {
    Reader r(record);
    uint8_t type = 0;
    uint16_t version = 0, length = 0;
    if (!r.u8(type) || type != 22 || !r.u16(version) || (version >> 8) != 3 || !r.u16(length) ||
        r.remaining() != length)
        return std::nullopt;
    return parseClientHelloMessage(record.subspan(5));
}

// ---- Extension bodies

// The host name of server_name (exactly one entry of type 0).
inline std::optional<std::string> decodeServerName(std::span<const uint8_t> body) {
    Reader r(body);
    Bytes list;
    if (!r.vec16(list) || !r.atEnd()) return std::nullopt;
    Reader l(list);
    uint8_t nameType = 0;
    Bytes name;
    if (!l.u8(nameType) || nameType != 0 || !l.vec16(name) || name.empty() || !l.atEnd())
        return std::nullopt;
    return std::string(name.begin(), name.end());
}

inline std::optional<std::vector<std::string>> decodeALPN(std::span<const uint8_t> body) {
    Reader r(body);
    Bytes list;
    if (!r.vec16(list) || !r.atEnd() || list.empty()) return std::nullopt;
    Reader l(list);
    std::vector<std::string> protocols;
    while (!l.atEnd()) {
        Bytes name;
        if (!l.vec8(name) || name.empty()) return std::nullopt;
        protocols.emplace_back(name.begin(), name.end());
    }
    return protocols;
}

// A 2-byte length, then 16-bit values: supported_groups, signature_algorithms.
inline std::optional<std::vector<uint16_t>> decodeU16Vector(std::span<const uint8_t> body) {
    Reader r(body);
    Bytes list;
    if (!r.vec16(list) || !r.atEnd()) return std::nullopt;
    return u16List(list);
}
inline std::optional<std::vector<uint16_t>> decodeSupportedGroups(std::span<const uint8_t> body) {
    return decodeU16Vector(body);
}
inline std::optional<std::vector<uint16_t>> decodeSignatureAlgorithms(
    std::span<const uint8_t> body) {
    return decodeU16Vector(body);
}

// supported_versions of a ClientHello: a 1-byte length, then versions.
inline std::optional<std::vector<uint16_t>> decodeSupportedVersions(std::span<const uint8_t> body) {
    Reader r(body);
    Bytes list;
    if (!r.vec8(list) || !r.atEnd()) return std::nullopt;
    return u16List(list);
}

// key_share of a ClientHello: a 2-byte length, then (group, 2-byte length, key).
inline std::optional<std::vector<KeyShareEntry>> decodeKeyShares(std::span<const uint8_t> body) {
    Reader r(body);
    Bytes list;
    if (!r.vec16(list) || !r.atEnd()) return std::nullopt;
    Reader l(list);
    std::vector<KeyShareEntry> entries;
    while (!l.atEnd()) {
        KeyShareEntry e;
        if (!l.u16(e.group) || !l.vec16(e.key)) return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace clienthellotest
