#pragma once
// What policies announce to the rest of the engine, for listeners that need
// no policy object (records, the control channel).

// Name of the notification a policy group posts when it resolves to another
// member. Object: nlohmann::json {"name", "type", "from", "to"} (member names,
// "" when missing).
inline constexpr const char* QVFactoryPrimaryAdapterChange = "QVFactoryPrimaryAdapterChange";
