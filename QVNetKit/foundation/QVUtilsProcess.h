#pragma once
// What QVUtils finds out about the process behind a local TCP port.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QVUtils.h"

class QVImage;

// Every field may be absent, as keys of the original record may be.
struct QVUtils::ProcessInfo {
    std::optional<int64_t> processIdentifier;     // "process_identifier"
    std::optional<std::string> processName;       // "process_name"
    std::optional<std::string> processPath;       // "process_path"
    std::optional<std::string> bundleIdentifier;  // "bundle_identifier"
    std::shared_ptr<const QVImage> processIcon;   // "process_icon"

    bool empty() const {
        return !processIdentifier && !processName && !processPath && !bundleIdentifier &&
               !processIcon;
    }
    // One line listing the present keys, for log lines.
    std::string description() const;
};
