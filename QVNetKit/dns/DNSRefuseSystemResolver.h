#pragma once
// Test and fuzz support: keeps the machine's own resolver out of a run.

#include <functional>
#include <string>
#include <vector>

#include "QVDNSManager.h"
#include "QVSystemNetwork.h"

namespace dnstest {

// Never the machine's own resolver: no system servers, and a system lookup
// that finds nothing. Undone with overrideDNSServersForTesting(nullopt) and
// _setSystemLookupForTesting(nullptr).
inline void refuseSystemResolver() {
    QVSystemNetwork::overrideDNSServersForTesting(std::vector<std::string>{});
    QVDNSManager::_setSystemLookupForTesting(
        [](const QVDNSQuestion&, double, std::function<void(QVDNSSystemLookupResult)> done) {
            QVDNSSystemLookupResult nothing;
            nothing.clientSet = nothing.started = true;
            nothing.error = {QVDNSStreamErrorDomainNetDB, -2};
            done(nothing);
        });
}

}  // namespace dnstest
