#include "QVECHConfigList.h"

#include "QVUtils.h"

namespace {

// A bounds-checked reader over one span; every read fails past the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return offset_ == bytes_.size(); }
    bool u8(uint8_t* out) {
        if (bytes_.size() - offset_ < 1) return false;
        *out = bytes_[offset_++];
        return true;
    }
    bool u16(uint16_t* out) {
        if (bytes_.size() - offset_ < 2) return false;
        *out = uint16_t(bytes_[offset_] << 8 | bytes_[offset_ + 1]);
        offset_ += 2;
        return true;
    }
    bool take(size_t length, std::span<const uint8_t>* out) {
        if (bytes_.size() - offset_ < length) return false;
        *out = bytes_.subspan(offset_, length);
        offset_ += length;
        return true;
    }
    // A vector with a one- or two-byte length prefix.
    bool vector8(std::span<const uint8_t>* out) {
        uint8_t length = 0;
        return u8(&length) && take(length, out);
    }
    bool vector16(std::span<const uint8_t>* out) {
        uint16_t length = 0;
        return u16(&length) && take(length, out);
    }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

// The public key length of the key encapsulations a client can use; 0 for
// any other.
size_t publicKeyLength(uint16_t kem) {
    switch (kem) {
        case 0x0010:
            return 65;  // DHKEM(P-256)
        case 0x0011:
            return 97;  // DHKEM(P-384)
        case 0x0012:
            return 133;  // DHKEM(P-521)
        case 0x0020:
            return 32;  // DHKEM(X25519)
        case 0x0021:
            return 56;  // DHKEM(X448)
        default:
            return 0;
    }
}

// Dot-separated labels of letters, digits and hyphens, not an IPv4 address.
bool isHostName(std::span<const uint8_t> name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    size_t label = 0;
    bool allNumeric = true;
    for (uint8_t c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-') return false;
        if (!(c >= '0' && c <= '9')) allNumeric = false;
        if (++label > 63) return false;
    }
    return !allNumeric;
}

enum class Entry { Usable, Skipped, Malformed };

// One ECHConfigContents of version 0xfe0d.
Entry readContents(std::span<const uint8_t> contents, QVECHConfig* config, std::string* why) {
    Reader r(contents);
    std::span<const uint8_t> key, suites, name, extensions;
    if (!r.u8(&config->configID) || !r.u16(&config->kemID) || !r.vector16(&key) ||
        !r.vector16(&suites) || !r.u8(&config->maximumNameLength) || !r.vector8(&name) ||
        !r.vector16(&extensions) || !r.empty()) {
        *why = "a configuration's fields do not fit its length";
        return Entry::Malformed;
    }
    if (key.empty() || suites.size() < 4 || suites.size() % 4 != 0 || name.empty()) {
        *why = "a configuration has an empty key, name or cipher suite list";
        return Entry::Malformed;
    }
    Reader list(extensions);
    bool mandatory = false;
    while (!list.empty()) {
        uint16_t type = 0;
        std::span<const uint8_t> data;
        if (!list.u16(&type) || !list.vector16(&data)) {
            *why = "a configuration's extensions do not fit their length";
            return Entry::Malformed;
        }
        if (type & 0x8000) mandatory = true;  // none is known to this client
    }
    const size_t expected = publicKeyLength(config->kemID);
    if (expected == 0 || mandatory || !isHostName(name)) return Entry::Skipped;
    if (key.size() != expected) {
        *why = "a configuration's public key has the wrong length for its key encapsulation";
        return Entry::Malformed;
    }
    config->publicKey.assign(key.begin(), key.end());
    for (size_t i = 0; i < suites.size(); i += 4)
        config->cipherSuites.emplace_back(uint16_t(suites[i] << 8 | suites[i + 1]),
                                          uint16_t(suites[i + 2] << 8 | suites[i + 3]));
    config->publicName.assign(name.begin(), name.end());
    config->extensions.assign(extensions.begin(), extensions.end());
    return Entry::Usable;
}

}  // namespace

std::optional<std::vector<QVECHConfig>> qv_ech_parse_config_list(std::span<const uint8_t> bytes,
                                                                 std::string* error) {
    auto refuse = [error](std::string why) -> std::optional<std::vector<QVECHConfig>> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    Reader outer(bytes);
    std::span<const uint8_t> list;
    if (!outer.vector16(&list) || !outer.empty() || list.empty())
        return refuse("the list length does not match its bytes");
    Reader r(list);
    std::vector<QVECHConfig> usable;
    while (!r.empty()) {
        uint16_t version = 0;
        std::span<const uint8_t> contents;
        if (!r.u16(&version) || !r.vector16(&contents))
            return refuse("a configuration runs past the end of the list");
        if (version != QVECHConfigVersion) continue;
        QVECHConfig config;
        std::string why;
        switch (readContents(contents, &config, &why)) {
            case Entry::Usable:
                usable.push_back(std::move(config));
                break;
            case Entry::Skipped:
                break;
            case Entry::Malformed:
                return refuse(why);
        }
    }
    if (usable.empty()) return refuse("the list holds no configuration this client can use");
    return usable;
}

std::optional<std::vector<QVECHConfig>> qv_ech_parse_config_list_base64(std::string_view base64,
                                                                        std::string* error) {
    auto bytes = QVUtils::base64DecodeData(base64, false);
    if (!bytes) {
        if (error) *error = "the list is not base64";
        return std::nullopt;
    }
    return qv_ech_parse_config_list(*bytes, error);
}
