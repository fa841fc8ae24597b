#include "tls13_hkdf.h"

#include <openssl/hmac.h>

std::vector<uint8_t> tls13_hmac(const EVP_MD* md, std::span<const uint8_t> key,
                                std::span<const uint8_t> data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    out.resize(n);
    return out;
}

std::vector<uint8_t> tls13_hkdf_extract(const EVP_MD* md, std::span<const uint8_t> salt,
                                        std::span<const uint8_t> ikm) {
    return tls13_hmac(md, salt, ikm);
}

std::vector<uint8_t> tls13_hkdf_expand(const EVP_MD* md, std::span<const uint8_t> prk,
                                       std::span<const uint8_t> info, size_t length) {
    std::vector<uint8_t> out, block, input;
    for (uint8_t i = 1; out.size() < length; ++i) {
        input = block;
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(i);
        block = tls13_hmac(md, prk, input);
        if (block.empty()) return {};
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

std::vector<uint8_t> tls13_hkdf_expand_label(const EVP_MD* md, std::span<const uint8_t> secret,
                                             std::string_view label,
                                             std::span<const uint8_t> context, size_t length) {
    constexpr std::string_view prefix = "tls13 ";
    if (prefix.size() + label.size() > 255 || context.size() > 255) return {};
    std::vector<uint8_t> info;
    info.reserve(4 + prefix.size() + label.size() + context.size());
    info.push_back(uint8_t(length >> 8));
    info.push_back(uint8_t(length));
    info.push_back(uint8_t(prefix.size() + label.size()));
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(uint8_t(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return tls13_hkdf_expand(md, secret, info, length);
}
