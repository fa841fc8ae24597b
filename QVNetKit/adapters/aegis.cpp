#include "aegis.h"

#include <atomic>
#include <cerrno>

#include "aegis_impl.h"

using qv::detail::aegis_implementation;

namespace {

std::atomic<bool> g_force_soft{false};

const aegis_implementation& impl() {
    static const aegis_implementation* chosen = [] {
        const aegis_implementation* hw = qv::detail::aegis_aesni_implementation;
#if defined(__x86_64__)
        if (hw && __builtin_cpu_supports("aes")) return hw;
#endif
        return &qv::detail::aegis_soft_implementation;
    }();
    if (g_force_soft.load(std::memory_order_relaxed)) return qv::detail::aegis_soft_implementation;
    return *chosen;
}

bool valid_tag_length(size_t maclen) {
    if (maclen == 16 || maclen == 32) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

size_t aegis128l_keybytes() { return 16; }
size_t aegis128l_npubbytes() { return 16; }
size_t aegis128l_abytes_min() { return 16; }
size_t aegis128l_abytes_max() { return 32; }
size_t aegis128l_tailbytes_max() { return 31; }
size_t aegis256_keybytes() { return 32; }
size_t aegis256_npubbytes() { return 32; }
size_t aegis256_abytes_min() { return 16; }
size_t aegis256_abytes_max() { return 32; }
size_t aegis256_tailbytes_max() { return 15; }

const char* aegis_implementation_name() { return impl().name; }
void aegis_force_software_for_testing(bool force) { g_force_soft.store(force); }

namespace {

using SealFn = decltype(aegis_implementation::encrypt128l);
using OpenFn = decltype(aegis_implementation::decrypt128l);

int seal_detached(SealFn aegis_implementation::*variant, uint8_t* c, uint8_t* mac, size_t maclen,
                  const uint8_t* m, size_t mlen, const uint8_t* ad, size_t adlen,
                  const uint8_t* npub, const uint8_t* k) {
    if (!valid_tag_length(maclen)) return -1;
    return (impl().*variant)(c, mac, maclen, m, mlen, ad, adlen, npub, k);
}

int open_detached(OpenFn aegis_implementation::*variant, uint8_t* m, const uint8_t* c, size_t clen,
                  const uint8_t* mac, size_t maclen, const uint8_t* ad, size_t adlen,
                  const uint8_t* npub, const uint8_t* k) {
    if (!valid_tag_length(maclen)) return -1;
    return (impl().*variant)(m, c, clen, mac, maclen, ad, adlen, npub, k);
}

// The tag follows the ciphertext in `c`.
int open_attached(OpenFn aegis_implementation::*variant, uint8_t* m, const uint8_t* c, size_t clen,
                  size_t maclen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                  const uint8_t* k) {
    if (!valid_tag_length(maclen)) return -1;
    if (clen < maclen) return -1;
    return open_detached(variant, m, c, clen - maclen, c + clen - maclen, maclen, ad, adlen, npub,
                         k);
}

}  // namespace

int aegis128l_encrypt_detached(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m,
                               size_t mlen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                               const uint8_t* k) {
    return seal_detached(&aegis_implementation::encrypt128l, c, mac, maclen, m, mlen, ad, adlen,
                         npub, k);
}

int aegis128l_decrypt_detached(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac,
                               size_t maclen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                               const uint8_t* k) {
    return open_detached(&aegis_implementation::decrypt128l, m, c, clen, mac, maclen, ad, adlen,
                         npub, k);
}

int aegis128l_encrypt(uint8_t* c, size_t maclen, const uint8_t* m, size_t mlen, const uint8_t* ad,
                      size_t adlen, const uint8_t* npub, const uint8_t* k) {
    return aegis128l_encrypt_detached(c, c + mlen, maclen, m, mlen, ad, adlen, npub, k);
}

int aegis128l_decrypt(uint8_t* m, const uint8_t* c, size_t clen, size_t maclen, const uint8_t* ad,
                      size_t adlen, const uint8_t* npub, const uint8_t* k) {
    return open_attached(&aegis_implementation::decrypt128l, m, c, clen, maclen, ad, adlen, npub,
                         k);
}

int aegis256_encrypt_detached(uint8_t* c, uint8_t* mac, size_t maclen, const uint8_t* m,
                              size_t mlen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                              const uint8_t* k) {
    return seal_detached(&aegis_implementation::encrypt256, c, mac, maclen, m, mlen, ad, adlen,
                         npub, k);
}

int aegis256_decrypt_detached(uint8_t* m, const uint8_t* c, size_t clen, const uint8_t* mac,
                              size_t maclen, const uint8_t* ad, size_t adlen, const uint8_t* npub,
                              const uint8_t* k) {
    return open_detached(&aegis_implementation::decrypt256, m, c, clen, mac, maclen, ad, adlen,
                         npub, k);
}

int aegis256_encrypt(uint8_t* c, size_t maclen, const uint8_t* m, size_t mlen, const uint8_t* ad,
                     size_t adlen, const uint8_t* npub, const uint8_t* k) {
    return aegis256_encrypt_detached(c, c + mlen, maclen, m, mlen, ad, adlen, npub, k);
}

int aegis256_decrypt(uint8_t* m, const uint8_t* c, size_t clen, size_t maclen, const uint8_t* ad,
                     size_t adlen, const uint8_t* npub, const uint8_t* k) {
    return open_attached(&aegis_implementation::decrypt256, m, c, clen, maclen, ad, adlen, npub, k);
}

// ---- QVAEGIS ---------------------------------------------------------------

std::optional<QVAEGIS::Bytes> QVAEGIS::_encrypt128l(bool is128l, const Bytes& plaintext,
                                                    const Bytes& key, const Bytes& nonce,
                                                    const Bytes& associatedData) {
    size_t want = is128l ? 16 : 32;
    if (key.size() != want || nonce.size() != want) return std::nullopt;
    Bytes out(plaintext.size() + 16);
    auto seal = is128l ? aegis128l_encrypt : aegis256_encrypt;
    if (seal(out.data(), 16, plaintext.data(), plaintext.size(), associatedData.data(),
             associatedData.size(), nonce.data(), key.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<QVAEGIS::Bytes> QVAEGIS::_decrypt128l(bool is128l, const Bytes& ciphertext,
                                                    const Bytes& key, const Bytes& nonce,
                                                    const Bytes& associatedData) {
    size_t want = is128l ? 16 : 32;
    if (key.size() != want || nonce.size() != want || ciphertext.size() < 16) return std::nullopt;
    Bytes out(ciphertext.size() - 16);
    auto open = is128l ? aegis128l_decrypt : aegis256_decrypt;
    if (open(out.data(), ciphertext.data(), ciphertext.size(), 16, associatedData.data(),
             associatedData.size(), nonce.data(), key.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<QVAEGIS::Bytes> QVAEGIS::aegis128lEncrypt(const Bytes& plaintext, const Bytes& key,
                                                        const Bytes& nonce,
                                                        const Bytes& associatedData) {
    return _encrypt128l(true, plaintext, key, nonce, associatedData);
}
std::optional<QVAEGIS::Bytes> QVAEGIS::aegis128lDecrypt(const Bytes& ciphertext, const Bytes& key,
                                                        const Bytes& nonce,
                                                        const Bytes& associatedData) {
    return _decrypt128l(true, ciphertext, key, nonce, associatedData);
}
std::optional<QVAEGIS::Bytes> QVAEGIS::aegis256Encrypt(const Bytes& plaintext, const Bytes& key,
                                                       const Bytes& nonce,
                                                       const Bytes& associatedData) {
    return _encrypt128l(false, plaintext, key, nonce, associatedData);
}
std::optional<QVAEGIS::Bytes> QVAEGIS::aegis256Decrypt(const Bytes& ciphertext, const Bytes& key,
                                                       const Bytes& nonce,
                                                       const Bytes& associatedData) {
    return _decrypt128l(false, ciphertext, key, nonce, associatedData);
}
