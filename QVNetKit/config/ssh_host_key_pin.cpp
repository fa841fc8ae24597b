#include "ssh_host_key_pin.h"

#include <algorithm>
#include <array>

#include "QVDataExtensions.h"
#include "QVLineText.h"

using qv::detail::base64DecodeStrict;
using qv::detail::isValidUTF8;
using qv::detail::startsWithIgnoreCase;
using qv::detail::trimWhitespaceAndNewlines;

namespace {

struct KeyTypeNames {
    const char* name;
    std::array<const char*, 4> accepted;
};

const std::array<KeyTypeNames, 6> kKeyTypes = {{
    {"ssh-rsa", {"ssh-rsa", "rsa", "ssh-rsa1", "rsa1"}},
    {"ssh-dss", {"ssh-dss", "dsa", nullptr, nullptr}},
    {"ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256", "ecdsa", "ssh-ecdsa", nullptr}},
    {"ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384", nullptr, nullptr, nullptr}},
    {"ecdsa-sha2-nistp521", {"ecdsa-sha2-nistp521", nullptr, nullptr, nullptr}},
    {"ssh-ed25519", {"ssh-ed25519", nullptr, nullptr, nullptr}},
}};

std::optional<QVSSHHostKeyDigest> fail(std::string* reason, std::string text) {
    if (reason) *reason = std::move(text);
    return std::nullopt;
}

QVSSHHostKeyDigest digestOf(std::span<const uint8_t> data) {
    auto digest = sha256(data);
    QVSSHHostKeyDigest out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> ssh_pin_base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    auto decoded = base64DecodeStrict(text);
    if (!decoded) return std::nullopt;
    return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

int64_t ssh_host_key_type_for_name(std::string_view name) {
    for (size_t i = 0; i < kKeyTypes.size(); ++i) {
        for (const char* accepted : kKeyTypes[i].accepted) {
            if (accepted && name == accepted) return static_cast<int64_t>(i);
        }
    }
    return -1;
}

std::string ssh_host_key_name_for_type(int64_t keyType) {
    if (keyType < 0 || keyType >= static_cast<int64_t>(kKeyTypes.size())) return "unknown";
    return kKeyTypes[static_cast<size_t>(keyType)].name;
}

std::optional<QVSSHHostKeyDigest> ssh_host_key_pin_digest(std::string_view pin,
                                                          std::string* reason) {
    const std::string_view text = trimWhitespaceAndNewlines(pin);
    if (text.empty()) return fail(reason, "empty entry");

    constexpr std::string_view kFingerprintPrefix = "SHA256:";
    if (text.size() > kFingerprintPrefix.size() && startsWithIgnoreCase(text, kFingerprintPrefix)) {
        auto digest = ssh_pin_base64_decode(text.substr(kFingerprintPrefix.size()));
        if (!digest || digest->size() != 32)
            return fail(reason, "a SHA256 fingerprint must be the base64 of a 32-byte digest");
        QVSSHHostKeyDigest out{};
        std::copy(digest->begin(), digest->end(), out.begin());
        return out;
    }

    // Key form: "<type> <key> [comment]", or a type glued to its key.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of(" \t", start);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) pieces.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    std::string_view typeName, keyText;
    if (pieces.size() >= 2) {
        typeName = pieces[0];
        keyText = pieces[1];
    } else {
        const size_t glued = text.find("AAAA");
        if (glued == std::string_view::npos || glued == 0)
            return fail(reason,
                        "the entry is neither \"<type> <base64 key>\" nor \"SHA256:<base64>\"");
        typeName = text.substr(0, glued);
        keyText = text.substr(glued);
    }

    auto blob = ssh_pin_base64_decode(keyText);
    bool wellFormed = blob && blob->size() >= 4;
    std::string_view ownType;
    if (wellFormed) {
        const uint32_t length = (uint32_t((*blob)[0]) << 24) | (uint32_t((*blob)[1]) << 16) |
                                (uint32_t((*blob)[2]) << 8) | uint32_t((*blob)[3]);
        wellFormed = length > 0 && length < blob->size() - 4;
        if (wellFormed) {
            ownType = std::string_view(reinterpret_cast<const char*>(blob->data()) + 4, length);
            wellFormed = isValidUTF8(ownType);
        }
    }
    if (!wellFormed) return fail(reason, "the key is not a base64 SSH public key");
    if (ownType != typeName)
        return fail(reason,
                    "the key is " + std::string(ownType) + ", not " + std::string(typeName));
    return digestOf(*blob);
}
