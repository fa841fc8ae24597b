#pragma once
// Finds the addresses with which this machine reaches the internet over its
// physical network, past the engine's own TUN device: the IPv6 source
// address of the physical link, and a public IPv4 address. When the
// physical IPv4 source address is private, STUN servers (RFC 5389 Binding
// requests sent straight from the physical link) say which address they
// see. The last result is remembered; a change is reported as an
// "exit_ip_changed" event. It runs only when asked: at every network change
// (the run manager) and for the control API's egress diagnosis.
//
// Probes run one at a time on the detector's serial queue; one STUN server
// takes at most 3 s to resolve and 2 s to answer.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"

inline constexpr const char* QVEgressIPDetectorErrorDomain = "QVEgressIPDetector";

class QVEgressIPDetector {
public:
    static QVEgressIPDetector& sharedInstance();

    using Completion =
        std::function<void(std::optional<std::string> address, std::optional<QVError> error)>;
    // One probe on the detector queue; the callback runs there with the best
    // address, or the error "no physical address available". Neither stores
    // nor reports.
    void probeWithCompletion(Completion completion);
    // Queues a probe that stores the result and reports a change, unless one
    // is already pending.
    void probeAndReportIfChanged();

    std::optional<std::string> lastEgressIP() const;
    std::optional<std::string> lastIPv4() const;
    std::optional<std::string> lastIPv6() const;
    bool lastIPv4IsPublic() const;

    // ---- Parts, public for their tests
    using TransactionID = std::array<uint8_t, 12>;
    // The 20-byte Binding request.
    static std::array<uint8_t, 20> bindingRequest(const TransactionID& transaction);
    // The mapped IPv4 address of a Binding success response for
    // `transaction`: the XOR-MAPPED-ADDRESS when there is one, else the last
    // MAPPED-ADDRESS; none for anything else.
    static std::optional<std::string> parseBindingResponse(std::span<const uint8_t> response,
                                                           const TransactionID& transaction);
    // Outside 10/8, 172.16/12, 127/8, 192.168/16, 100.64/10 and 169.254/16.
    static bool isPublicIPv4(std::string_view address);
    // The IPv4 when public and not empty, else the IPv6, else the IPv4.
    static std::optional<std::string> _bestOfIPv4(const std::optional<std::string>& ipv4,
                                                  const std::optional<std::string>& ipv6,
                                                  bool ipv4IsPublic);

    // "host:port" entries tried in order (tests); an empty list restores the
    // built-in servers.
    void setSTUNServersForTesting(std::vector<std::string> servers);
    // Runs `block` on the detector queue after everything queued before it.
    void flushForTesting(const std::function<void()>& block);
    void resetForTesting();

private:
    QVEgressIPDetector();
    struct Resolution {
        std::optional<std::string> ipv4, ipv6;
        bool ipv4IsPublic = false;
    };
    Resolution _resolveOnDetectorQueue();
    std::optional<std::string> _discoverPublicIPv4OnDetectorQueue();
    std::optional<std::string> _resolveIPv4ForHost(const std::string& host);

    qv::dispatch::QueuePtr detectorQueue_;
    mutable std::mutex lock_;
    bool probeInFlight_ = false;
    std::optional<std::string> lastEgressIP_, lastIPv4_, lastIPv6_;
    bool lastIPv4IsPublic_ = false;
    std::vector<std::string> servers_;
};
