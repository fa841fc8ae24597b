#include "QVDataExtensions.h"

#include <nettle/md2.h>
#include <nettle/md4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<uint8_t> evpDigest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
        // Only an allocation failure inside the library gets here.
        return {};
    }
    out.resize(length);
    return out;
}

std::string hexText(std::span<const uint8_t> data, const char* digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace

QVRange forwardSearchRangeOfdata(std::span<const uint8_t> data,
                                 std::optional<std::span<const uint8_t>> needle, QVRange range) {
    const QVRange notFound{QVNotFound, 0};
    if (!needle || needle->empty() || range.location > data.size()) return notFound;
    const uint64_t searchable = std::min<uint64_t>(range.length, data.size() - range.location);
    if (searchable < needle->size()) return notFound;
    const auto first = data.begin() + static_cast<ptrdiff_t>(range.location);
    const auto last = first + static_cast<ptrdiff_t>(searchable);
    const auto hit = std::search(first, last, needle->begin(), needle->end());
    if (hit == last) return notFound;
    return {static_cast<uint64_t>(hit - data.begin()), needle->size()};
}

std::optional<std::vector<uint8_t>> safeSubDataWithRange(std::span<const uint8_t> data,
                                                         QVRange range) {
    if (range.location > data.size()) return std::nullopt;
    if (range.length > data.size() - range.location) return std::nullopt;
    const auto first = data.begin() + static_cast<ptrdiff_t>(range.location);
    return std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(range.length));
}

std::optional<std::vector<uint8_t>> dataWithHexString(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

std::vector<uint8_t> dataWithUUIDString(std::optional<std::string_view> text) {
    const std::string_view source = text.value_or(std::string_view());
    std::string compact;
    compact.reserve(source.size());
    for (char c : source) {
        if (c != '-') compact.push_back(c);
    }
    if (compact.size() == 32) {
        if (auto bytes = dataWithHexString(compact)) return *bytes;
    }
    // Name-based (version 5) UUID in the all-zero namespace.
    std::vector<uint8_t> input(16, 0);
    input.insert(input.end(), source.begin(), source.end());
    std::vector<uint8_t> digest = sha1(input);
    digest.resize(16);
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    return digest;
}

std::string HEXString(std::span<const uint8_t> data) { return hexText(data, "0123456789ABCDEF"); }

std::string HEXDebug(std::span<const uint8_t>) { return {}; }

std::string BYTEString(std::span<const uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 8);
    for (uint8_t b : data) {
        for (int bit = 7; bit >= 0; --bit) out.push_back((b >> bit) & 1 ? '1' : '0');
    }
    return out;
}

std::string sha1String(std::span<const uint8_t> data) {
    return hexText(sha1(data), "0123456789abcdef");
}

std::vector<uint8_t> md2(std::span<const uint8_t> data) {
    md2_ctx ctx;
    nettle_md2_init(&ctx);
    nettle_md2_update(&ctx, data.size(), data.data());
    std::vector<uint8_t> out(MD2_DIGEST_SIZE);
    nettle_md2_digest(&ctx, out.size(), out.data());
    return out;
}

std::vector<uint8_t> md4(std::span<const uint8_t> data) {
    md4_ctx ctx;
    nettle_md4_init(&ctx);
    nettle_md4_update(&ctx, data.size(), data.data());
    std::vector<uint8_t> out(MD4_DIGEST_SIZE);
    nettle_md4_digest(&ctx, out.size(), out.data());
    return out;
}

std::vector<uint8_t> md5(std::span<const uint8_t> data) { return evpDigest(EVP_md5(), data); }
std::vector<uint8_t> sha1(std::span<const uint8_t> data) { return evpDigest(EVP_sha1(), data); }
std::vector<uint8_t> sha224(std::span<const uint8_t> data) { return evpDigest(EVP_sha224(), data); }
std::vector<uint8_t> sha256(std::span<const uint8_t> data) { return evpDigest(EVP_sha256(), data); }
std::vector<uint8_t> sha384(std::span<const uint8_t> data) { return evpDigest(EVP_sha384(), data); }
std::vector<uint8_t> sha512(std::span<const uint8_t> data) { return evpDigest(EVP_sha512(), data); }

QVDispatchData dispatchData(std::vector<uint8_t> data) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(data));
}
