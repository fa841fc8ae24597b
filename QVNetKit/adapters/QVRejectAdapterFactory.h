#pragma once
// The built-in REJECT family: connections of these policies are refused and
// never dialled. One factory per canonical family name, kept for the whole
// process; an unknown policy name resolves to "REJECT" in the registry, so
// every lookup that finds nothing fails closed.
//
// Only the family names and their modes exist so far; the refusing adapter
// sockets, the synthetic answers and the per-host escalation join with the
// outbound protocols.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QVAdapterFactory.h"

class QVRejectAdapterFactory : public QVAdapterFactory {
public:
    // How a refused connection ends; see the family table.
    int64_t rejectMode = 0;

    // The factory of a REJECT-family name (letter case and surrounding white
    // space ignored), or nullptr for any other name.
    static std::shared_ptr<QVRejectAdapterFactory> rejectFactoryForPolicyName(
        std::string_view name);
    // The factory of "REJECT".
    static std::shared_ptr<QVRejectAdapterFactory> sharedInstance();
    static bool isRejectPolicyName(std::string_view name);
    // The canonical (upper-case) family name, or nothing.
    static std::optional<std::string> canonicalRejectPolicyName(std::string_view name);
};
