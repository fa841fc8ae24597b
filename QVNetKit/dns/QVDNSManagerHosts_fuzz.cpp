// Hosts-file text of any content (the system's /etc/hosts is read at every
// start): each line becomes a host line, or nothing. Reading never
// crashes, and every host line made writes itself and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QVDNSManager.h"
#include "QVHost.h"
#include "QVLogManager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& host : qv_dns_hosts_from_text(text)) {
        if (!host) std::abort();
        const std::string written = host->toString();
        if (!QVLine::createWithString<QVHost>(written)) std::abort();
    }
    return 0;
}
