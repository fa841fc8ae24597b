#pragma once
// The engine's run manager. Only the TUN-mode flag that the socket layer reads,
// the switches of the running configuration that connections read, and the
// skip-proxy and TUN route lists that modules merge into live here so far;
// the lifecycle (start, stop, reload on the lifecycle queue) joins it when
// the engine lifecycle is built.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QVRunManager {
public:
    static QVRunManager& sharedInstance();

    // YES while the engine's TUN mode is active. Thread-safe.
    bool tunActived() const;
    // Set by the TUN start and stop paths.
    void setTunActived(bool active);

    // The profile switch "show-error-page-for-reject" of the running
    // configuration: REJECT answers HTTP-proxy clients with an error page.
    bool showErrorPageForReject() const { return showErrorPageForReject_.load(); }
    void setShowErrorPageForReject(bool show) { showErrorPageForReject_ = show; }

    // The profile asks that existing connections close when a policy group
    // switches its member.
    bool interruptExistConnections() const { return interruptExistConnections_.load(); }
    void setInterruptExistConnections(bool on) { interruptExistConnections_ = on; }
    // Optimistic DNS is configured: new connections race the first resolved
    // addresses.
    bool optimisticDNS() const { return optimisticDNS_.load(); }
    void setOptimisticDNS(bool on) { optimisticDNS_ = on; }
    // The number of the active configuration generation, stamped on every
    // new connection.
    uint64_t activeGeneration() const { return activeGeneration_.load(); }
    void setActiveGeneration(uint64_t generation) { activeGeneration_ = generation; }

    // Lists that may be absent; each setter replaces its list as a whole, so
    // a caller changes a list in place by reading, editing and setting it.
    using OptionalList = std::optional<std::vector<std::string>>;
    OptionalList skipProxy() const;
    void setSkipProxy(const OptionalList& list);
    OptionalList tunExcludedRoutesV4() const;
    void setTunExcludedRoutesV4(const OptionalList& list);
    OptionalList tunExcludedRoutesV6() const;
    void setTunExcludedRoutesV6(const OptionalList& list);
    OptionalList tunIncludedRoutesV4() const;
    void setTunIncludedRoutesV4(const OptionalList& list);
    OptionalList tunIncludedRoutesV6() const;
    void setTunIncludedRoutesV6(const OptionalList& list);

private:
    QVRunManager() = default;
    std::atomic<bool> tunActived_{false};
    std::atomic<bool> showErrorPageForReject_{false};
    std::atomic<bool> interruptExistConnections_{false};
    std::atomic<bool> optimisticDNS_{false};
    std::atomic<uint64_t> activeGeneration_{0};
    mutable std::mutex listLock_;
    OptionalList skipProxy_, tunExcludedRoutesV4_, tunExcludedRoutesV6_, tunIncludedRoutesV4_,
        tunIncludedRoutesV6_;
};
