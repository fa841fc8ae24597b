// The datagram openers on arbitrary packets: AEAD and stream methods. A
// packet either opens to something shorter than itself or is refused with
// the buffer left as it was.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ss_aead.h"
#include "ss_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* kAead[] = {
        "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "aegis-128l",  "aegis-256"};
    static const char* kStream[] = {"aes-256-cfb", "rc4-md5", "chacha20-ietf",
                                    "idea-cfb",    "bf-cfb",  "none"};
    const uint8_t* packet = data + 1;
    size_t n = size - 1;
    buffer b;
    if (buffer_reserve(&b, n, 64) < 0) abort();
    if (n) std::memcpy(b.data, packet, n);
    b.len = n;
    if (data[0] & 0x80) {
        auto cipher = aead_cipher_for_name("fuzz", kAead[data[0] % 6]);
        int rc = aead_decrypt_all(&b, cipher.get(), 65536);
        if (rc == 0 && b.len >= n) abort();
        if (rc != 0 && (b.len != n || (n && std::memcmp(b.data, packet, n) != 0))) abort();
    } else {
        static enc_env envs[6];
        static bool ready = false;
        if (!ready) {
            for (int i = 0; i < 6; ++i) enc_env_init(&envs[i], "fuzz", kStream[i]);
            ready = true;
        }
        const enc_env& env = envs[data[0] % 6];
        int rc = stream_decrypt_packet(&env, &b, 65536);
        if (rc == 0 && b.len > n) abort();
    }
    return 0;
}
