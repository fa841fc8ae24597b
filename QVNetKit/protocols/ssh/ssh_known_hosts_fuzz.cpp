// Known-hosts file text from arbitrary bytes: reading never crashes, a
// refusal always says why, and what is read is written back to text that
// reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ssh_known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kSSHKnownHostsMaxBytes + 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string reason;
    auto entries = ssh_known_hosts_parse(text, &reason);
    if (!entries) {
        if (reason.empty()) std::abort();
        return 0;
    }
    // The written form is canonical; only a last line without its newline
    // can make it a byte longer than the text read.
    const std::string written = ssh_known_hosts_format(*entries);
    if (written.size() <= kSSHKnownHostsMaxBytes) {
        auto again = ssh_known_hosts_parse(written, &reason);
        if (!again || *again != *entries) std::abort();
    }
    for (const auto& entry : *entries) {
        const size_t colon = entry.server.rfind(':');
        (void)ssh_known_hosts_server(entry.server.substr(0, colon), 22);
    }
    return 0;
}
