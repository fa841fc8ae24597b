// The Shadowsocks 2022 parsing side: key sets from arbitrary password text,
// separate headers and sealed bodies from arbitrary bytes.
#include <cstdlib>
#include <string_view>

#include "QVSS2022Crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* kMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                     "2022-blake3-chacha20-poly1305"};
    auto method = QVSS2022Method::methodWithName(kMethods[data[0] % 3]);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (auto set = QVSS2022KeySet::keySetWithPassword(text, method)) {
        for (const auto& k : set->keys())
            if (k.size() != method->keyLength()) abort();
        if (set->identityHeaderCount() >= set->keys().size()) abort();
    }
    // A fixed key set opening whatever arrives, as the UDP and TCP readers do.
    static const auto aes =
        QVSS2022KeySet::initWithKeys({std::vector<uint8_t>(16, 1), std::vector<uint8_t>(16, 2)},
                                     QVSS2022Method::methodWithName("2022-blake3-aes-128-gcm"));
    std::span<const uint8_t> in(data + 1, size - 1);
    if (in.size() >= 16) {
        auto header = QVSS2022Crypto::decryptSeparateHeader(in.first(16), *aes);
        if (!header || header->size() != 16) abort();
        auto subkey =
            QVSS2022Crypto::sessionSubkeyWithKey(aes->userKey(), std::span(header->data(), 8));
        QVSS2022AEADContext opener(std::span(subkey->data(), 16),
                                   QVSS2022Method::methodWithName("2022-blake3-aes-128-gcm"),
                                   false);
        auto opened = opener.openCiphertext(in.subspan(16), std::span(header->data() + 4, 12));
        if (opened && opened->size() + 32 != in.size()) abort();
    }
    auto x = QVSS2022Crypto::aeadDecryptCiphertext(in, std::vector<uint8_t>(32, 3),
                                                   std::vector<uint8_t>(24, 4), *method);
    if (x && x->size() + 16 != in.size()) abort();
    return 0;
}
