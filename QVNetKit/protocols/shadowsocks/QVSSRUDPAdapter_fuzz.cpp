// The reply side of classic Shadowsocks and ShadowsocksR over UDP:
// datagrams of any content reach the adapter as its flow sockets would
// hand them over, for AEAD and stream methods with the protocol members
// that have a datagram form. A datagram is either the input as it is, or the
// input encrypted under the right key with a fresh IV (bit 3 of the first
// byte), so that the members' datagram readers and the sender address
// reader see arbitrary plaintext. Nothing crashes or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVSSRUDPAdapter.h"
#include "ss_cipher.h"

namespace {

struct Kind {
    const char* method;
    const char* protocol;
};
constexpr Kind kKinds[] = {
    {"aes-256-cfb", "origin"},
    {"aes-128-ctr", "auth_aes128_md5"},
    {"chacha20-ietf", "auth_aes128_sha1"},
    {"rc4-md5", "auth_chain_a"},
    {"aes-256-cfb", "auth_chain_b"},
    {"salsa20", "auth_sha1_v4"},
    {"aes-128-gcm", ""},
    {"chacha20-ietf-poly1305", ""},
};
constexpr const char* kPassword = "veyra-fuzz";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused datagram logs a warning: kept out, the run stays fast.
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static const auto queue = QVQueueManager::createQueueWithLabel("fuzz.ssr.udp");
    const Kind& kind = kKinds[data[0] % std::size(kKinds)];
    // A fresh adapter each time: a refused reply ends it.
    auto adapter = QVSSRUDPAdapter::initHost("192.0.2.40", 8388, kind.method, kPassword,
                                             kind.protocol, "", {}, queue);
    std::vector<uint8_t> datagram(data + 1, data + size);
    const bool stream = kind.protocol[0] != 0;
    if ((data[0] & 8) && stream) {
        static enc_env envs[std::size(kKinds)];
        static bool ready[std::size(kKinds)] = {};
        const size_t index = data[0] % std::size(kKinds);
        if (!ready[index]) ready[index] = enc_env_init(&envs[index], kPassword, kind.method) >= 0;
        buffer b;
        if (buffer_reserve(&b, datagram.size() + 64, 64) < 0) std::abort();
        if (!datagram.empty()) std::memcpy(b.data, datagram.data(), datagram.size());
        b.len = datagram.size();
        if (stream_encrypt_packet(&envs[index], &b, 65536 + 64) != 0) std::abort();
        datagram.assign(b.data, b.data + b.len);
        buffer_free(&b);
    }
    // Once as the flow sockets deliver it (no flow holds it: it goes no
    // further than the sender address), once through the reader alone.
    adapter->qv_udpSocketDidReceiveData(nullptr, datagram, "192.0.2.40", 8388);
    QVQueueManager::executeOnInstanceQueueSynchronizedly(
        queue, [&] { (void)adapter->_processReadData(datagram); });
    adapter->disconnect();
    return 0;
}
