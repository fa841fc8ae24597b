#pragma once
// The engine's run manager. Only the TUN-mode flag that the socket layer reads
// lives here so far; the lifecycle (start, stop, reload on the lifecycle
// queue) joins it when the engine lifecycle is built.

#include <atomic>

class QVRunManager {
public:
    static QVRunManager& sharedInstance();

    // YES while the engine's TUN mode is active. Thread-safe.
    bool tunActived() const;
    // Set by the TUN start and stop paths.
    void setTunActived(bool active);

private:
    QVRunManager() = default;
    std::atomic<bool> tunActived_{false};
};
