#include "QVSalamanderObfuscation.h"

#include <stdlib.h>
#include <string.h>

#include "blake2b.h"

namespace {

// M for one datagram: BLAKE2b-256 of the key followed by the salt.
bool maskFor(std::span<const uint8_t> key, std::span<const uint8_t> salt,
             uint8_t (&mask)[QVSalamanderObfuscation::kDigestLength]) {
    std::vector<uint8_t> input;
    input.reserve(key.size() + salt.size());
    input.insert(input.end(), key.begin(), key.end());
    input.insert(input.end(), salt.begin(), salt.end());
    const bool ok =
        qv_blake2b_keyed(mask, sizeof mask, input.data(), input.size(), nullptr, 0) == 0;
    // The key is the policy's password.
    explicit_bzero(input.data(), input.size());
    return ok;
}

void applyMask(std::span<const uint8_t> in,
               const uint8_t (&mask)[QVSalamanderObfuscation::kDigestLength], uint8_t* out) {
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = in[i] ^ mask[i % QVSalamanderObfuscation::kDigestLength];
}

}  // namespace

std::vector<uint8_t> QVSalamanderObfuscation::blake2b256WithKey(
    std::optional<std::span<const uint8_t>> key, std::span<const uint8_t> data) {
    // BLAKE2b with an empty key is the unkeyed hash.
    const bool keyed = key && !key->empty();
    std::vector<uint8_t> digest(kDigestLength);
    if (qv_blake2b_keyed(digest.data(), digest.size(), data.data(), data.size(),
                         keyed ? key->data() : nullptr, keyed ? key->size() : 0) != 0) {
        return {};
    }
    return digest;
}

std::optional<std::vector<uint8_t>> QVSalamanderObfuscation::obfuscatePayload(
    std::optional<std::span<const uint8_t>> packet, std::optional<std::span<const uint8_t>> key) {
    if (!packet) return std::nullopt;
    if (packet->empty() || !key || key->empty())
        return std::vector<uint8_t>(packet->begin(), packet->end());
    std::vector<uint8_t> out(kSaltLength + packet->size());
    // glibc's arc4random_buf reads the kernel's generator and cannot fail.
    arc4random_buf(out.data(), kSaltLength);
    uint8_t mask[kDigestLength];
    if (!maskFor(*key, std::span(out).first(kSaltLength), mask)) return std::nullopt;
    applyMask(*packet, mask, out.data() + kSaltLength);
    return out;
}

std::optional<std::vector<uint8_t>> QVSalamanderObfuscation::deobfuscatePayload(
    std::optional<std::span<const uint8_t>> datagram, std::optional<std::span<const uint8_t>> key) {
    if (!datagram) return std::nullopt;
    if (datagram->size() <= kSaltLength || !key || key->empty())
        return std::vector<uint8_t>(datagram->begin(), datagram->end());
    uint8_t mask[kDigestLength];
    if (!maskFor(*key, datagram->first(kSaltLength), mask)) return std::nullopt;
    std::vector<uint8_t> out(datagram->size() - kSaltLength);
    applyMask(datagram->subspan(kSaltLength), mask, out.data());
    return out;
}
