// dns-server entries of any text, as a profile or a provider writes them:
// the options after "#", the entry without them, the address and port of a
// plain entry, the service of a "tls://" or "quic://" entry, the query-type
// filter and the list cleaner. Nothing crashes; an accepted port is a port;
// the cleaned list is no longer than its cap and holds no empty item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QVDNSManager.h"
#include "QVDNSUpstreamOptions.h"
#include "QVLogManager.h"

// The list cleaner logs what it drops: kept out, the run stays fast.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QVLogManager::sharedInstance().setLogLevel(QVLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto options = qv_dns_parse_upstream_options(text);
    if (options.entry.size() > text.size()) std::abort();
    std::optional<std::string> policy;
    bool viaProxy = false;
    const std::string bare = qv_dns_entry_without_options(text, &policy, &viaProxy);
    if (viaProxy != options.viaProxy || policy != options.policyName) std::abort();
    (void)bare;

    std::string address;
    int64_t port = 0;
    if (qv_dns_parse_host_port(options.entry, &address, &port) && (port < 0 || port > 65535))
        std::abort();
    for (int64_t qtype : {1, 28, 65, 255}) (void)qv_dns_entry_allows_qtype(text, qtype);

    std::string host, peerName;
    int64_t servicePort = 0;
    QVDNSManager::_parseDoQService(options.entry, 853, &host, &servicePort, &peerName);

    // Lines of the input as a list of entries.
    std::vector<std::string> list;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        list.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    (void)qv_dns_entries_name_system(list);
    const auto capped = qv_dns_capped_entries(list, 4);
    if (capped.size() > 4) std::abort();
    for (const auto& entry : capped)
        if (entry.empty()) std::abort();
    return 0;
}
