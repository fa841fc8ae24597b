// The AEAD chunk reader on arbitrary input, delivered in arbitrary pieces,
// and on a real sealed stream with one byte changed: it never reads out of
// bounds, never returns more than it was given, and never accepts a
// changed stream.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ss_aead.h"

namespace {

const char* kMethods[] = {"aes-128-gcm",
                          "aes-192-gcm",
                          "aes-256-gcm",
                          "chacha20-ietf-poly1305",
                          "xchacha20-ietf-poly1305",
                          "aegis-128l",
                          "aegis-256"};

// Opens `wire` in pieces whose sizes come from `cuts`; the opened bytes, or
// false on a refusal.
bool openInPieces(const aead_cipher* cipher, const uint8_t* wire, size_t n, const uint8_t* cuts,
                  size_t ncuts, std::vector<uint8_t>* out) {
    aead_ctx d;
    aead_ctx_init(cipher, &d, 0);
    buffer b;
    size_t off = 0, k = 0;
    while (off < n) {
        size_t piece = ncuts ? 1 + cuts[k++ % ncuts] * 37 % 4000 : n;
        piece = piece > n - off ? n - off : piece;
        b.len = 0;
        int rc = aead_decrypt_stream_into(&d, wire + off, piece, &b, 0);
        if (rc == -2) return false;
        if (b.len > piece + CHUNK_SIZE_MASK + 34) abort();
        out->insert(out->end(), b.data, b.data + b.len);
        off += piece;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    auto cipher = aead_cipher_for_name("fuzz", kMethods[data[0] % 7]);
    const uint8_t* cuts = data + 1;
    size_t ncuts = data[1] % 8;
    if (2 + ncuts > size) return 0;
    const uint8_t* body = data + 2 + ncuts;
    size_t n = size - 2 - ncuts;

    // Arbitrary bytes as a stream.
    std::vector<uint8_t> opened;
    openInPieces(cipher.get(), body, n, cuts, ncuts, &opened);

    // A genuine stream of the same bytes, one byte flipped when asked.
    if (n == 0) return 0;
    aead_ctx e;
    aead_ctx_init(cipher.get(), &e, 1);
    std::vector<uint8_t> wire;
    for (size_t off = 0; off < n;) {
        size_t piece = n - off > 1000 ? 1000 : n - off;
        size_t at = wire.size(), len = 0;
        wire.resize(at + aead_chunk_sealed_size(&e, piece));
        if (aead_chunk_seal(&e, body + off, piece, wire.data() + at, &len) != 0) abort();
        wire.resize(at + len);
        off += piece;
    }
    std::vector<uint8_t> back;
    bool flip = data[0] & 0x80;
    size_t at = (size_t{data[1]} * 131 + n) % wire.size();
    if (flip) wire[at] ^= 0x20;
    bool ok = openInPieces(cipher.get(), wire.data(), wire.size(), cuts, ncuts, &back);
    if (!flip && (!ok || back != std::vector<uint8_t>(body, body + n))) abort();
    if (flip && ok && back.size() == n) abort();  // a changed stream opened in full
    return 0;
}
