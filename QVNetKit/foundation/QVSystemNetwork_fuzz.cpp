// resolv.conf text of any content (the system resolver's configuration is
// read on every network change): only "nameserver" lines naming an IPv4 or
// IPv6 address (a scope after "%" allowed) give servers, in file order.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QVSystemNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 128 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto servers = QVSystemNetwork::DNSServersFromResolvConf(text);
    size_t mentions = 0;
    for (size_t at = text.find("nameserver"); at != std::string_view::npos;
         at = text.find("nameserver", at + 1))
        ++mentions;
    if (servers.size() > mentions) std::abort();
    for (const auto& server : servers) {
        unsigned char buffer[16];
        const std::string bare = server.substr(0, server.find('%'));
        if (inet_pton(AF_INET, bare.c_str(), buffer) != 1 &&
            inet_pton(AF_INET6, bare.c_str(), buffer) != 1)
            std::abort();
    }
    return 0;
}
