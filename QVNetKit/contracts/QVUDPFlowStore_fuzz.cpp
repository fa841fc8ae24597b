// Fuzz target for the canonical host form of flow keys, which SOCKS5 UDP
// request headers and TUN flows feed with outside text: whatever the text, the
// result is bounded by it and a key made from it equals itself and its
// reversed key reversed back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QVUDPFlowStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string host = QVUDPFlowKey::canonicalHost(text);
    // An address may be written out longer than it came in (the IPv4 tail of
    // "::1e0:81" is spelt out), never by more than a whole address text.
    if (host.size() > size + 46) std::abort();
    const size_t half = size / 2;
    const auto key = QVUDPFlowKey::keyWithSourceHost(text.substr(0, half), 1, text.substr(half), 2,
                                                     text.substr(0, 1));
    if (!(key.reversedKey().reversedKey() == key) || key.hash() != QVUDPFlowKey(key).hash())
        std::abort();
    return 0;
}
