#pragma once
// Notifications of the outbound adapter factories.

// Posted on the default notification centre by a policy group when its
// member in front changes. Its object (not its user information) is
// nlohmann::json {"name": group, "type": "select" | "fallback" | "url-test" |
// "load-balance" | "ssid", "from": member, "to": member}, a missing member
// being the empty text.
inline constexpr const char* QVFactoryPrimaryAdapterChange = "QVFactoryPrimaryAdapterChange";
