// Host-key pins and host keys from arbitrary text: reading never crashes, a
// pin that parses gives a digest, and a key given as text prints a
// fingerprint that is a pin for that same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QVSSHHostKey.h"
#include "ssh_host_key_pin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string reason;
    if (!ssh_host_key_pin_digest(text, &reason) && reason.empty()) std::abort();
    QVError error;
    if (auto key = QVSSHHostKey::initWithBase64(text, 5, &error)) {
        auto digest = ssh_host_key_pin_digest(key->sha256Fingerprint());
        if (!digest || *digest != key->sha256Digest()) std::abort();
        (void)key->description();
    }
    (void)ssh_host_key_type_for_name(text);
    return 0;
}
