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

// The process behind one local connection, named by the client's end
// (`clientIP`:`clientPort`) and the end it reached (`serverIP`:`serverPort`).
// The kernel's socket-diagnostics channel answers the client socket's inode
// and owner uid for the exact pair, without the text of the socket tables;
// only that uid's processes are searched for the inode. Empty when the
// addresses do not parse or no process holds the socket.
class QVConnectionProcess {
public:
    static QVUtils::ProcessInfo localApplication(const std::string& clientIP, int64_t clientPort,
                                                 const std::string& serverIP, int64_t serverPort,
                                                 bool udp = false);
    // Identifier and short command name only (as QVUtils::getBSDProcessOfPort).
    static std::optional<QVUtils::ProcessInfo> process(const std::string& clientIP,
                                                       int64_t clientPort,
                                                       const std::string& serverIP,
                                                       int64_t serverPort, bool udp = false);
    // How many lookups ran since the process started.
    static uint64_t lookupCount();
};
