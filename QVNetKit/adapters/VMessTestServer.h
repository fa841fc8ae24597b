#pragma once
// Test-only: the server's side of one VMess connection, written from the
// protocol's definition, for tests and fuzz targets that play the server to
// a processor: it opens the request (auth id, command, body chunks) with the
// user's command key and builds responses under the processor's response
// keys.

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QVDataExtensions.h"
#include "QVVMessProcessor.h"
#include "ss_aead.h"
#include "ss_cipher.h"

namespace vmesstest {

using Bytes = std::vector<uint8_t>;

inline std::array<uint8_t, 32> kdf(std::span<const uint8_t> key,
                                   std::initializer_list<std::string_view> paths) {
    return QVVMessProcessor::_kdfWithKey(
        key, std::span<const std::string_view>(paths.begin(), paths.size()));
}

inline std::string_view view(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline std::optional<Bytes> gcmOpen(std::span<const uint8_t> sealed, const uint8_t* key,
                                    const uint8_t* nonce, std::span<const uint8_t> ad = {}) {
    if (sealed.size() < 16) return std::nullopt;
    Bytes out(sealed.size() - 16);
    if (evp_aead_open(nullptr, sealed.data(), sealed.size(), ad.data(), ad.size(), key, nonce, 12,
                      out.data(), AEAD_AES_128_GCM) != 0)
        return std::nullopt;
    return out;
}

inline Bytes aeadSeal(std::span<const uint8_t> plain, const uint8_t* key, const uint8_t* nonce,
                      int method = AEAD_AES_128_GCM) {
    Bytes out(plain.size() + 16);
    evp_aead_seal(nullptr, plain.data(), plain.size(), nullptr, 0, key, nonce, 12, out.data(),
                  method);
    return out;
}

inline std::array<uint8_t, 12> chunkNonce(uint16_t counter, const std::array<uint8_t, 16>& iv) {
    std::array<uint8_t, 12> nonce{};
    nonce[0] = uint8_t(counter >> 8);
    nonce[1] = uint8_t(counter);
    std::copy(iv.begin() + 2, iv.begin() + 12, nonce.begin() + 2);
    return nonce;
}

// AES-128-CFB over `data` with a fresh stream.
inline Bytes cfb(std::span<const uint8_t> data, const std::array<uint8_t, 16>& key,
                 const std::array<uint8_t, 16>& iv, bool encrypt) {
    Bytes out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex2(ctx, EVP_aes_128_cfb128(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// What the server learns from a request.
struct OpenedRequest {
    uint64_t timestamp = 0;
    bool crcValid = false;
    Bytes command;  // version ... checksum
    std::array<uint8_t, 16> iv{}, key{};
    uint8_t v = 0, option = 0, security = 0, commandType = 0;
    Bytes address;  // port, type, address
    bool checksumValid = false;
    std::vector<Bytes> chunks;  // body payloads in order
    size_t headerLength = 0;
};

// Opens a whole request (header and body) sent by a client with `uuid`,
// its AEAD chunks counted from `counter`; nothing when the header or an
// AEAD chunk does not open.
inline std::optional<OpenedRequest> openRequest(std::span<const uint8_t> wire,
                                                const std::string& uuid, uint16_t counter = 0) {
    const auto commandKey = QVVMessProcessor::commandKeyForUUID(dataWithUUIDString(uuid));
    if (wire.size() < 42) return std::nullopt;
    OpenedRequest r;
    // The auth id.
    const auto authKey = kdf(commandKey, {"AES Auth ID Encryption"});
    std::array<uint8_t, 16> plain{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex2(ctx, EVP_aes_128_ecb(), authKey.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, plain.data(), &n, wire.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    for (int i = 0; i < 8; ++i) r.timestamp = r.timestamp << 8 | plain[size_t(i)];
    r.crcValid = be32(plain.data() + 12) == uint32_t(crc32(0L, plain.data(), 12));
    const auto a = view(wire.subspan(0, 16)), nonce = view(wire.subspan(34, 8));
    const auto lengthKey = kdf(commandKey, {"VMess Header AEAD Key_Length", a, nonce});
    const auto lengthNonce = kdf(commandKey, {"VMess Header AEAD Nonce_Length", a, nonce});
    auto length =
        gcmOpen(wire.subspan(16, 18), lengthKey.data(), lengthNonce.data(), wire.subspan(0, 16));
    if (!length) return std::nullopt;
    const size_t commandLength = be16(length->data());
    if (wire.size() < 42 + commandLength + 16) return std::nullopt;
    const auto headerKey = kdf(commandKey, {"VMess Header AEAD Key", a, nonce});
    const auto headerNonce = kdf(commandKey, {"VMess Header AEAD Nonce", a, nonce});
    auto command = gcmOpen(wire.subspan(42, commandLength + 16), headerKey.data(),
                           headerNonce.data(), wire.subspan(0, 16));
    if (!command || command->size() < 46) return std::nullopt;
    r.headerLength = 42 + commandLength + 16;
    r.command = *command;
    const uint8_t* c = command->data();
    std::copy(c + 1, c + 17, r.iv.begin());
    std::copy(c + 17, c + 33, r.key.begin());
    r.v = c[33];
    r.option = c[34];
    r.security = c[35];
    r.commandType = c[37];
    r.address.assign(c + 38, c + command->size() - 4);
    r.checksumValid =
        be32(c + command->size() - 4) == ss_fnv1a_32(c, command->size() - 4, 0x811c9dc5u);
    // The body.
    auto body = wire.subspan(r.headerLength);
    const int method = r.security & 0x0F;
    if (method == QVVMessProcessor::QVVMessSecurityAES128CFB) {
        const Bytes decrypted = cfb(body, r.key, r.iv, false);
        for (size_t pos = 0; pos + 6 <= decrypted.size();) {
            const size_t l = be16(decrypted.data() + pos);
            r.chunks.emplace_back(decrypted.begin() + ptrdiff_t(pos + 6),
                                  decrypted.begin() + ptrdiff_t(pos + 2 + l));
            pos += 2 + l;
        }
        return r;
    }
    for (size_t pos = 0; pos + 2 <= body.size();) {
        const size_t l = be16(body.data() + pos);
        const auto sealed = body.subspan(pos + 2, l);
        if (method == QVVMessProcessor::QVVMessSecurityNone) {
            r.chunks.emplace_back(sealed.begin(), sealed.end());
        } else {
            const bool gcm = method == QVVMessProcessor::QVVMessSecurityAES128GCM;
            Bytes chachaKey(32);
            const auto first = md5(r.key);
            const auto second = md5(first);
            std::copy(first.begin(), first.end(), chachaKey.begin());
            std::copy(second.begin(), second.end(), chachaKey.begin() + 16);
            Bytes opened(l - 16);
            const auto nonce12 = chunkNonce(counter++, r.iv);
            if (evp_aead_open(nullptr, sealed.data(), l, nullptr, 0,
                              gcm ? r.key.data() : chachaKey.data(), nonce12.data(), 12,
                              opened.data(),
                              gcm ? AEAD_AES_128_GCM : AEAD_CHACHA20_IETF_POLY1305) != 0)
                return std::nullopt;
            r.chunks.push_back(std::move(opened));
        }
        pos += 2 + l;
    }
    return r;
}

// The sealed response header for `processor` (or with another first byte).
inline Bytes responseHeader(const QVVMessProcessor& processor,
                            std::optional<uint8_t> firstByte = std::nullopt) {
    const Bytes header{firstByte.value_or(processor.responseAuthenticationValue()), 0, 0, 0};
    const auto lengthKey = kdf(processor.responseKey(), {"AEAD Resp Header Len Key"});
    const auto lengthIV = kdf(processor.responseIV(), {"AEAD Resp Header Len IV"});
    const auto headerKey = kdf(processor.responseKey(), {"AEAD Resp Header Key"});
    const auto headerIV = kdf(processor.responseIV(), {"AEAD Resp Header IV"});
    const Bytes length{0, uint8_t(header.size())};
    Bytes out = aeadSeal(length, lengthKey.data(), lengthIV.data());
    const Bytes sealed = aeadSeal(header, headerKey.data(), headerIV.data());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Response body chunks for the processor's method, counters from `counter`.
inline Bytes responseChunks(const QVVMessProcessor& processor, const std::vector<Bytes>& payloads,
                            uint16_t counter = 0) {
    Bytes out;
    const int64_t method = processor.method();
    for (const auto& payload : payloads) {
        if (method == QVVMessProcessor::QVVMessSecurityNone) {
            out.push_back(uint8_t(payload.size() >> 8));
            out.push_back(uint8_t(payload.size()));
            out.insert(out.end(), payload.begin(), payload.end());
            continue;
        }
        const bool gcm = method == QVVMessProcessor::QVVMessSecurityAES128GCM;
        const auto nonce = chunkNonce(counter++, processor.responseIV());
        const Bytes sealed = aeadSeal(
            payload, gcm ? processor.responseKey().data() : processor.chachaResponseKey().data(),
            nonce.data(), gcm ? AEAD_AES_128_GCM : AEAD_CHACHA20_IETF_POLY1305);
        out.push_back(uint8_t(sealed.size() >> 8));
        out.push_back(uint8_t(sealed.size()));
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

// The CFB response body (one stream) of `payloads`, each framed with its
// FNV-1a checksum.
inline Bytes responseCFB(const QVVMessProcessor& processor, const std::vector<Bytes>& payloads) {
    Bytes plain;
    for (const auto& payload : payloads) {
        const size_t l = payload.size() + 4;
        const uint32_t sum = ss_fnv1a_32(payload.data(), payload.size(), 0x811c9dc5u);
        plain.insert(plain.end(), {uint8_t(l >> 8), uint8_t(l), uint8_t(sum >> 24),
                                   uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
        plain.insert(plain.end(), payload.begin(), payload.end());
    }
    return cfb(plain, processor.responseKey(), processor.responseIV(), true);
}

}  // namespace vmesstest
