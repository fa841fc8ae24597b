#include "QVQUICInitial.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "QVSSLData.h"
#include "tls13_hkdf.h"

namespace qv::quic {
namespace {

constexpr size_t kTagLength = 16;
constexpr size_t kSampleLength = 16;

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6,
                                             0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26,
                                             0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A QUIC variable-length integer at `at`, advancing it; nothing past the end.
std::optional<uint64_t> readVarint(std::span<const uint8_t> data, size_t& at) {
    if (at >= data.size()) return std::nullopt;
    const size_t length = size_t(1) << (data[at] >> 6);
    if (data.size() - at < length) return std::nullopt;
    uint64_t value = data[at] & 0x3f;
    for (size_t i = 1; i < length; ++i) value = value << 8 | data[at + i];
    at += length;
    return value;
}

void putVarint(std::vector<uint8_t>& out, uint64_t value) {
    if (value < 64) {
        out.push_back(uint8_t(value));
    } else if (value < 16384) {
        out.push_back(uint8_t(0x40 | value >> 8));
        out.push_back(uint8_t(value));
    } else {
        out.push_back(uint8_t(0x80 | value >> 24));
        out.push_back(uint8_t(value >> 16));
        out.push_back(uint8_t(value >> 8));
        out.push_back(uint8_t(value));
    }
}

struct InitialKeys {
    std::vector<uint8_t> key, iv, hp;
};

std::optional<InitialKeys> clientInitialKeys(uint32_t version, std::span<const uint8_t> dcid) {
    const bool v2 = version == kVersion2;
    const EVP_MD* md = EVP_sha256();
    const auto initial = tls13_hkdf_extract(md, v2 ? kSaltV2 : kSaltV1, dcid);
    const auto client = tls13_hkdf_expand_label(md, initial, "client in", {}, 32);
    InitialKeys keys;
    keys.key = tls13_hkdf_expand_label(md, client, v2 ? "quicv2 key" : "quic key", {}, 16);
    keys.iv = tls13_hkdf_expand_label(md, client, v2 ? "quicv2 iv" : "quic iv", {}, 12);
    keys.hp = tls13_hkdf_expand_label(md, client, v2 ? "quicv2 hp" : "quic hp", {}, 16);
    if (keys.key.size() != 16 || keys.iv.size() != 12 || keys.hp.size() != 16) return std::nullopt;
    return keys;
}

// AES-128-ECB of one block: the header-protection mask.
bool headerMask(std::span<const uint8_t> hp, std::span<const uint8_t> sample,
                std::array<uint8_t, 16>& mask) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    return ctx &&
           EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), mask.data(), &length, sample.data(), int(kSampleLength)) ==
               1 &&
           length == int(kSampleLength);
}

std::array<uint8_t, 12> nonceFor(std::span<const uint8_t> iv, uint64_t packetNumber) {
    std::array<uint8_t, 12> nonce{};
    for (size_t i = 0; i < 12; ++i) nonce[i] = iv[i];
    for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(packetNumber >> (8 * i));
    return nonce;
}

bool aesGCM(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
            std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    int length = 0;
    if (init(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        update(ctx.get(), nullptr, &length, aad.data(), int(aad.size())) != 1) {
        return false;
    }
    if (!in.empty() && update(ctx.get(), out, &length, in.data(), int(in.size())) != 1) {
        return false;
    }
    if (encrypt) {
        return EVP_EncryptFinal_ex(ctx.get(), out + in.size(), &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLength), tag) == 1;
    }
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + in.size(), &length) == 1;
}

}  // namespace

std::optional<UnprotectedInitial> unprotectInitial(std::span<const uint8_t> datagram) {
    if (datagram.size() < kMinInitialDatagram || datagram[0] < 0xC0) return std::nullopt;
    const uint32_t version = uint32_t(datagram[1]) << 24 | uint32_t(datagram[2]) << 16 |
                             uint32_t(datagram[3]) << 8 | datagram[4];
    if (version != kVersion1 && version != kVersion2) return std::nullopt;
    const uint8_t type = (datagram[0] >> 4) & 0x03;
    if (type != (version == kVersion1 ? 0 : 1)) return std::nullopt;

    size_t at = 5;
    const size_t dcidLength = datagram[at++];
    if (dcidLength > kMaxConnectionIDLength || datagram.size() - at < dcidLength)
        return std::nullopt;
    const auto dcid = datagram.subspan(at, dcidLength);
    at += dcidLength;
    if (at >= datagram.size()) return std::nullopt;
    const size_t scidLength = datagram[at++];
    if (scidLength > kMaxConnectionIDLength || datagram.size() - at < scidLength)
        return std::nullopt;
    const auto scid = datagram.subspan(at, scidLength);
    at += scidLength;
    const auto tokenLength = readVarint(datagram, at);
    if (!tokenLength || datagram.size() - at < *tokenLength) return std::nullopt;
    at += size_t(*tokenLength);
    const auto length = readVarint(datagram, at);
    if (!length || *length < 20 || datagram.size() - at < *length) return std::nullopt;
    const size_t pnOffset = at;
    if (datagram.size() - pnOffset < 4 + kSampleLength) return std::nullopt;

    const auto keys = clientInitialKeys(version, dcid);
    if (!keys) return std::nullopt;
    std::array<uint8_t, 16> mask{};
    if (!headerMask(keys->hp, datagram.subspan(pnOffset + 4, kSampleLength), mask)) {
        return std::nullopt;
    }
    std::vector<uint8_t> header(datagram.begin(), datagram.begin() + ptrdiff_t(pnOffset));
    header[0] ^= mask[0] & 0x0f;
    const size_t pnLength = (header[0] & 0x03) + 1;
    uint64_t packetNumber = 0;
    for (size_t i = 0; i < pnLength; ++i) {
        const uint8_t byte = datagram[pnOffset + i] ^ mask[1 + i];
        header.push_back(byte);
        packetNumber = packetNumber << 8 | byte;
    }
    // Length counts the packet number, the ciphertext and the tag.
    if (*length < pnLength + kTagLength + 1) return std::nullopt;
    const auto sealed =
        datagram.subspan(pnOffset + pnLength, size_t(*length) - pnLength - kTagLength);
    std::array<uint8_t, kTagLength> tag{};
    const auto tagBytes = datagram.subspan(pnOffset + size_t(*length) - kTagLength, kTagLength);
    std::copy(tagBytes.begin(), tagBytes.end(), tag.begin());

    UnprotectedInitial result;
    result.payload.resize(sealed.size());
    const auto nonce = nonceFor(keys->iv, packetNumber);
    if (!aesGCM(false, keys->key, nonce, header, sealed, result.payload.data(), tag.data())) {
        return std::nullopt;
    }
    result.sourceConnectionID.assign(scid.begin(), scid.end());
    result.packetNumber = packetNumber;
    return result;
}

bool walkFrames(std::span<const uint8_t> payload, CryptoStream& stream) {
    bool took = false;
    size_t at = 0;
    while (at < payload.size()) {
        const auto type = readVarint(payload, at);
        if (!type) break;
        if (*type == 0x00 || *type == 0x01) continue;  // PADDING, PING
        if (*type == 0x02 || *type == 0x03) {          // ACK, ACK with ECN counts
            bool ok = readVarint(payload, at) && readVarint(payload, at);
            const auto ranges = ok ? readVarint(payload, at) : std::nullopt;
            ok = ranges && readVarint(payload, at);
            // Every range costs at least two bytes: a count past the payload
            // ends the walk before looping on it.
            if (ok && *ranges > (payload.size() - at) / 2) ok = false;
            for (uint64_t i = 0; ok && i < *ranges; ++i) {
                ok = readVarint(payload, at) && readVarint(payload, at);
            }
            for (int i = 0; ok && *type == 0x03 && i < 3; ++i)
                ok = readVarint(payload, at).has_value();
            if (!ok) break;
            continue;
        }
        if (*type != 0x06) break;  // anything but CRYPTO ends the walk
        const auto offset = readVarint(payload, at);
        const auto length = offset ? readVarint(payload, at) : std::nullopt;
        if (!length || payload.size() - at < *length) break;
        if (*offset > kMaxCryptoOffset || *length > kMaxCryptoOffset - *offset) break;
        const size_t end = size_t(*offset + *length);
        if (stream.bytes.size() < end) {
            stream.bytes.resize(end);
            stream.filled.resize(end);
        }
        std::copy_n(payload.begin() + ptrdiff_t(at), size_t(*length),
                    stream.bytes.begin() + ptrdiff_t(*offset));
        if (*length > 0) {
            std::fill_n(stream.filled.begin() + ptrdiff_t(*offset), size_t(*length), uint8_t(1));
            took = true;
        }
        at += size_t(*length);
    }
    return took;
}

HelloExtraction extractServerName(const CryptoStream& stream) {
    HelloExtraction result;
    const auto filledUpTo = [&](size_t end) {
        if (stream.bytes.size() < end) return false;
        for (size_t i = 0; i < end; ++i) {
            if (!stream.filled[i]) return false;
        }
        return true;
    };
    if (stream.bytes.size() <= 3 || !filledUpTo(4)) {
        result.needMore = true;
        return result;
    }
    if (stream.bytes[0] != 1) return result;
    const size_t size =
        4 + (size_t(stream.bytes[1]) << 16 | size_t(stream.bytes[2]) << 8 | stream.bytes[3]);
    if (!filledUpTo(size)) {
        result.needMore = true;
        return result;
    }
    // A ClientHello past one TLS record's 16-bit length cannot be wrapped;
    // the stream limit keeps it far below that anyway.
    if (size > 0xffff) return result;
    std::vector<uint8_t> record;
    record.reserve(5 + size);
    record.insert(record.end(), {0x16, 0x03, 0x01, uint8_t(size >> 8), uint8_t(size)});
    record.insert(record.end(), stream.bytes.begin(), stream.bytes.begin() + ptrdiff_t(size));
    const auto parsed = QVSSLData::initWithData(record, 1);
    if (!parsed || parsed->needMore || parsed->handshakeType != 1 || !parsed->extension ||
        parsed->extension->hostnames.empty() || parsed->extension->hostnames.front().empty()) {
        return result;
    }
    result.serverName = parsed->extension->hostnames.front();
    return result;
}

std::optional<std::vector<uint8_t>> buildClientInitial(std::span<const uint8_t> dcid,
                                                       std::span<const uint8_t> scid,
                                                       uint32_t packetNumber, uint64_t cryptoOffset,
                                                       std::span<const uint8_t> fragment,
                                                       size_t paddedTo, uint32_t version,
                                                       std::optional<uint8_t> typeBits) {
    if (dcid.empty() || dcid.size() > kMaxConnectionIDLength || fragment.empty() ||
        scid.size() > kMaxConnectionIDLength) {
        return std::nullopt;
    }
    std::vector<uint8_t> payload{0x06};
    putVarint(payload, cryptoOffset);
    putVarint(payload, fragment.size());
    payload.insert(payload.end(), fragment.begin(), fragment.end());
    const size_t fixed = dcid.size() + scid.size() + payload.size() + 30;
    if (fixed < paddedTo) payload.resize(payload.size() + (paddedTo - fixed), 0);
    const size_t lengthValue = payload.size() + 4 + kTagLength;
    if (lengthValue > 16383) return std::nullopt;

    const uint8_t type = typeBits.value_or(version == kVersion2 ? 1 : 0) & 0x03;
    std::vector<uint8_t> packet{uint8_t(0xC3 | type << 4), uint8_t(version >> 24),
                                uint8_t(version >> 16),    uint8_t(version >> 8),
                                uint8_t(version),          uint8_t(dcid.size())};
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.push_back(uint8_t(scid.size()));
    packet.insert(packet.end(), scid.begin(), scid.end());
    packet.push_back(0x00);  // no token
    packet.push_back(uint8_t(0x40 | lengthValue >> 8));
    packet.push_back(uint8_t(lengthValue));
    const size_t pnOffset = packet.size();
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(packetNumber >> shift));

    const auto keys = clientInitialKeys(version, dcid);
    if (!keys) return std::nullopt;
    const std::vector<uint8_t> header = packet;
    packet.resize(header.size() + payload.size() + kTagLength);
    const auto nonce = nonceFor(keys->iv, packetNumber);
    if (!aesGCM(true, keys->key, nonce, header, payload, packet.data() + header.size(),
                packet.data() + header.size() + payload.size())) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> mask{};
    if (!headerMask(keys->hp, std::span<const uint8_t>(packet).subspan(pnOffset + 4, kSampleLength),
                    mask)) {
        return std::nullopt;
    }
    packet[0] ^= mask[0] & 0x0f;
    for (size_t i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
    return packet;
}

}  // namespace qv::quic
