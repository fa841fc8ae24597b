#pragma once
// Test-only: a server side of the ShadowsocksR auth_chain_a protocol member,
// written from the member's description (no Debian package has a
// ShadowsocksR server). It reads the client's authentication header and
// data packets and writes its own packets.

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "ss_cipher.h"
#include "ssr_plugin.h"

namespace ssrtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes hmacMD5(const Bytes& key, const uint8_t* d, size_t n) {
    Bytes out(16);
    hmac_md5_digest(out.data(), d, n, key.data(), key.size());
    return out;
}
inline std::string b64(const Bytes& b) {
    std::string s((b.size() + 2) / 3 * 4, '\0');
    base64_encode_raw(b.data(), b.size(), s.data());
    return s;
}

struct ChainServer {
    Bytes key, userKey, macKey;
    std::string salt = "auth_chain_a";
    uint8_t lch[16] = {}, lsh[16] = {};
    uint64_t rc[2] = {}, rs[2] = {};
    uint32_t recvId = 1, packId = 1;
    EVP_CIPHER_CTX* dec = nullptr;
    EVP_CIPHER_CTX* enc = nullptr;
    int overhead = 4;

    ~ChainServer() {
        EVP_CIPHER_CTX_free(dec);
        EVP_CIPHER_CTX_free(enc);
    }
    static int rule(int n, uint64_t r[2], const uint8_t h[16]) {
        if (n > 1440) return 0;
        uint8_t b[16];
        std::memcpy(b, h, 16);
        b[0] = static_cast<uint8_t>(n), b[1] = static_cast<uint8_t>(n >> 8);
        ssr_xorshift_seed(r, b, 16);
        for (int i = 0; i < 4; ++i) ssr_xorshift_next(r);
        uint64_t next = ssr_xorshift_next(r);
        if (n > 1300) return static_cast<int>(next % 31);
        if (n > 900) return static_cast<int>(next % 127);
        if (n > 400) return static_cast<int>(next % 521);
        return static_cast<int>(next % 1021);
    }
    EVP_CIPHER_CTX* rc4(bool encrypt) {
        std::string pass = b64(userKey) + b64(Bytes(lch, lch + 16));
        uint8_t k[16], ivOut[16];
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        EVP_BytesToKey(c, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(pass.data()),
                       static_cast<int>(pass.size()), 1, k, ivOut);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex2(ctx, c, k, nullptr, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_free(c);
        return ctx;
    }
    // Whether the whole client packet at `off` has arrived.
    bool packetComplete(const Bytes& w, size_t off) const {
        if (w.size() < off + 2) return false;
        const size_t n = (w[off] ^ lch[14]) | ((w[off + 1] ^ lch[15]) << 8);
        uint64_t probe[2] = {rc[0], rc[1]};
        const size_t r = static_cast<size_t>(rule(static_cast<int>(n), probe, lch));
        return w.size() >= off + n + r + 4;
    }
    // The 36-byte header; false when a check fails.
    bool readHeader(const Bytes& w, uint32_t* uid) {
        Bytes h = hmacMD5(macKey, w.data(), 4);
        if (Bytes(&w[4], &w[12]) != Bytes(h.begin(), h.begin() + 8)) return false;
        std::memcpy(lch, h.data(), 16);
        uint8_t u[4];
        for (int i = 0; i < 4; ++i) u[i] = w[12 + i] ^ lch[8 + i];
        *uid = le32(u);
        Bytes s = hmacMD5(userKey, &w[12], 20);
        if (Bytes(&w[32], &w[36]) != Bytes(s.begin(), s.begin() + 4)) return false;
        std::memcpy(lsh, s.data(), 16);
        dec = rc4(false);
        enc = rc4(true);
        return true;
    }
    // One client data packet at `off`; its payload, or none.
    bool readPacket(const Bytes& w, size_t* off, Bytes* payload) {
        const uint8_t* p = &w[*off];
        size_t n = (p[0] ^ lch[14]) | ((p[1] ^ lch[15]) << 8);
        size_t r = static_cast<size_t>(rule(static_cast<int>(n), rc, lch));
        size_t s = (n > 0 && r > 0) ? (ssr_xorshift_next(rc) % 8589934609ull) % r : 0;
        Bytes k = cat(userKey, {static_cast<uint8_t>(recvId), 0, 0, 0});
        Bytes mac = hmacMD5(k, p, n + r + 2);
        if (Bytes(p + n + r + 2, p + n + r + 4) != Bytes(mac.begin(), mac.begin() + 2))
            return false;
        payload->resize(n);
        int outl = 0;
        if (n) EVP_CipherUpdate(dec, payload->data(), &outl, p + 2 + s, static_cast<int>(n));
        std::memcpy(lch, mac.data(), 16);
        ++recvId;
        *off += n + r + 4;
        return true;
    }
    Bytes writePacket(const Bytes& plain) {
        size_t n = plain.size();
        size_t r = static_cast<size_t>(rule(static_cast<int>(n), rs, lsh));
        size_t s = (n > 0 && r > 0) ? (ssr_xorshift_next(rs) % 8589934609ull) % r : 0;
        Bytes p = {static_cast<uint8_t>((n & 0xFF) ^ lsh[14]),
                   static_cast<uint8_t>((n >> 8) ^ lsh[15])};
        p.resize(2 + s, 0xAB);
        size_t at = p.size();
        p.resize(at + n);
        int outl = 0;
        if (n) EVP_CipherUpdate(enc, p.data() + at, &outl, plain.data(), static_cast<int>(n));
        p.resize(p.size() + (r - s), 0xCD);
        Bytes k = cat(userKey, {static_cast<uint8_t>(packId), 0, 0, 0});
        Bytes mac = hmacMD5(k, p.data(), p.size());
        std::memcpy(lsh, mac.data(), 16);
        p.insert(p.end(), mac.begin(), mac.begin() + 2);
        ++packId;
        return p;
    }
};

}  // namespace ssrtest
