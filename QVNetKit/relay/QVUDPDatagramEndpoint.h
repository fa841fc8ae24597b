#pragma once
// Unconnected, dual-stack UDP ports of the engine's own: one socket per
// address family bound to a local port, optionally pinned to one network
// interface, receiving from anybody and sending to any numeric address. The
// owner restarts an endpoint with new interface indexes whenever the egress
// interface changes; every start raises the binding generation, every
// received datagram carries the generation of the sockets that read it, and
// read events of sockets a restart replaced are ignored.
//
// - QVUDPDatagramEndpoint: the interface; QVUDPDatagramEndpointDelegate its
//   callbacks (on the owner queue).
// - QVPOSIXUDPDatagramEndpoint: the implementation on BSD sockets, reading
//   in bursts into one reused buffer when the descriptor is readable.
// - QVFakeUDPDatagramEndpoint: a scripted in-memory stand-in that opens
//   nothing, for driving an endpoint's user in tests.
//
// Families are passed as numbers: 6 is IPv6, anything else IPv4 (4 is used).
// Hosts are numeric; names are never resolved here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"

namespace qv::detail {
class FDWatcher;
}

enum QVUDPDatagramFamilyState : uint64_t {
    QVUDPDatagramFamilyStateClosed = 0,  // disabled, not started, closed or invalidated
    QVUDPDatagramFamilyStateBound = 1,
    QVUDPDatagramFamilyStateFailed = 2,          // socket or bind failed
    QVUDPDatagramFamilyStatePinUnavailable = 3,  // a required pin is missing or failed
};

enum QVUDPDatagramSendResult : uint64_t {
    QVUDPDatagramSendResultUnavailable = 0,  // invalidated, or no socket of that family
    QVUDPDatagramSendResultSent = 1,
    QVUDPDatagramSendResultInvalid = 2,  // empty data or host, bad port, not a literal
    QVUDPDatagramSendResultWouldBlock = 3,
    QVUDPDatagramSendResultUnreachable = 4,
    QVUDPDatagramSendResultFailed = 5,  // any other error, or a partial send
};

struct QVUDPDatagramEndpointConfiguration {
    bool enableIPv4 = true;
    bool enableIPv6 = true;
    // Bind IPv6 to the port IPv4 obtained.
    bool matchIPv6PortToIPv4 = true;
    // Refuse to open a family without an interface index.
    bool requiresInterfacePin = false;
    uint16_t requestedPort = 0;            // 0: the system chooses
    uint32_t boundInterfaceIndexIPv4 = 0;  // 0: no pin
    uint32_t boundInterfaceIndexIPv6 = 0;
    uint64_t receiveBurst = 16;             // per read event; 0 also means 16
    uint64_t maximumDatagramBytes = 65536;  // larger ones are dropped; 0 also means 65,536
    // Read events and delegate callbacks run here; a start without one gets
    // a serial queue of the endpoint's own.
    qv::dispatch::QueuePtr ownerQueue;
    std::string label = "udp.endpoint";

    static QVUDPDatagramEndpointConfiguration defaultConfiguration() { return {}; }
};

// The outcome of one start, per family.
struct QVUDPDatagramEndpointBinding {
    uint16_t localPortIPv4 = 0;
    uint16_t localPortIPv6 = 0;
    int32_t failureErrnoIPv4 = 0;
    int32_t failureErrnoIPv6 = 0;
    // The configured index, also when pinning failed.
    uint32_t pinnedInterfaceIndexIPv4 = 0;
    uint32_t pinnedInterfaceIndexIPv6 = 0;
    uint64_t generation = 0;
    uint64_t stateIPv4 = QVUDPDatagramFamilyStateClosed;
    uint64_t stateIPv6 = QVUDPDatagramFamilyStateClosed;

    static QVUDPDatagramEndpointBinding unboundBinding() { return {}; }
    bool isUsable() const {
        return stateIPv4 == QVUDPDatagramFamilyStateBound ||
               stateIPv6 == QVUDPDatagramFamilyStateBound;
    }
    bool isFamilyBound(uint64_t family) const {
        return stateForFamily(family) == QVUDPDatagramFamilyStateBound;
    }
    uint16_t localPortForFamily(uint64_t family) const {
        return family == 6 ? localPortIPv6 : localPortIPv4;
    }
    uint64_t stateForFamily(uint64_t family) const { return family == 6 ? stateIPv6 : stateIPv4; }
    // "generation", "stateIPv4", "stateIPv6", "localPortIPv4", "localPortIPv6",
    // "failureErrnoIPv4", "failureErrnoIPv6", "pinIPv4", "pinIPv6", "usable".
    std::map<std::string, int64_t> snapshot() const;
    std::string description() const;
    friend bool operator==(const QVUDPDatagramEndpointBinding&,
                           const QVUDPDatagramEndpointBinding&) = default;
};

// One received datagram.
struct QVUDPDatagram {
    std::vector<uint8_t> data;
    std::string host;  // numeric; the IPv4 text for an IPv4-mapped source
    int64_t port = 0;
    uint64_t family = 4;
    uint64_t bindingGeneration = 0;

    static QVUDPDatagram datagramWithData(std::vector<uint8_t> data, std::string host, int64_t port,
                                          uint64_t family, uint64_t bindingGeneration);
    std::string description() const;
};

class QVUDPDatagramEndpoint;

class QVUDPDatagramEndpointDelegate {
public:
    virtual ~QVUDPDatagramEndpointDelegate() = default;
    virtual void udpDatagramEndpointDidReceiveDatagram(QVUDPDatagramEndpoint* endpoint,
                                                       const QVUDPDatagram& datagram) = 0;
    // After each start, with the new and the previous binding.
    virtual void udpDatagramEndpointDidChangeBinding(
        QVUDPDatagramEndpoint* /*endpoint*/, const QVUDPDatagramEndpointBinding& /*binding*/,
        const QVUDPDatagramEndpointBinding& /*previous*/) {}
};

class QVUDPDatagramEndpoint {
public:
    virtual ~QVUDPDatagramEndpoint() = default;
    // (Re)starts with this configuration; returns the new binding at once,
    // before the delegate hears of it.
    virtual QVUDPDatagramEndpointBinding startWithConfiguration(
        const QVUDPDatagramEndpointConfiguration& configuration) = 0;
    virtual QVUDPDatagramSendResult sendData(std::span<const uint8_t> data, const std::string& host,
                                             int64_t port) = 0;
    // Closes the sockets; sends give unavailable until the next start.
    virtual void invalidate() = 0;
    virtual std::map<std::string, uint64_t> diagnosticsSnapshot() const = 0;
    virtual std::shared_ptr<QVUDPDatagramEndpointDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate) = 0;
    virtual QVUDPDatagramEndpointBinding binding() const = 0;
};

// One family's socket of a POSIX endpoint.
struct QVPOSIXUDPFamilySocket {
    uint16_t localPort = 0;
    int fd = -1;
    int32_t failureErrno = 0;
    uint32_t pinIndex = 0;
    // Watches `fd` on `readQueue`; closing it there comes before closing fd.
    std::shared_ptr<qv::detail::FDWatcher> readSource;
    qv::dispatch::QueuePtr readQueue;
    uint64_t state = QVUDPDatagramFamilyStateClosed;
};

class QVPOSIXUDPDatagramEndpoint : public QVUDPDatagramEndpoint,
                                   public std::enable_shared_from_this<QVPOSIXUDPDatagramEndpoint> {
public:
    static std::shared_ptr<QVPOSIXUDPDatagramEndpoint> create();
    QVPOSIXUDPDatagramEndpoint() = default;
    ~QVPOSIXUDPDatagramEndpoint() override;
    QVPOSIXUDPDatagramEndpoint(const QVPOSIXUDPDatagramEndpoint&) = delete;
    QVPOSIXUDPDatagramEndpoint& operator=(const QVPOSIXUDPDatagramEndpoint&) = delete;

    QVUDPDatagramEndpointBinding startWithConfiguration(
        const QVUDPDatagramEndpointConfiguration& configuration) override;
    QVUDPDatagramSendResult sendData(std::span<const uint8_t> data, const std::string& host,
                                     int64_t port) override;
    void invalidate() override;
    // "generation", "receivedDatagrams", "receivedBytes", "oversizeDrops",
    // "sendAccepted", "sendRefused", "openSockets".
    std::map<std::string, uint64_t> diagnosticsSnapshot() const override;
    std::shared_ptr<QVUDPDatagramEndpointDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate) override;
    QVUDPDatagramEndpointBinding binding() const override;
    // The family's descriptor, -1 when closed.
    int debugFileDescriptorForFamily(uint64_t family) const;

private:
    QVPOSIXUDPFamilySocket& familyRecord(uint64_t family) { return family == 6 ? v6_ : v4_; }
    void _bindFamily(QVPOSIXUDPFamilySocket& record, uint64_t family, uint16_t port);
    void _closeFamily(QVPOSIXUDPFamilySocket& record);
    void _startReadingFamily(uint64_t family, uint64_t generation);
    void _drainFd(int fd, uint64_t family, uint64_t generation);
    bool _isCurrentLocked(int fd, uint64_t family, uint64_t generation) const;
    QVUDPDatagramEndpointBinding _bindingLocked() const;

    mutable std::recursive_mutex lock_;
    qv::dispatch::QueuePtr queue_;
    qv::dispatch::QueuePtr ownQueue_;  // for starts without an owner queue
    QVUDPDatagramEndpointConfiguration configuration_;
    QVPOSIXUDPFamilySocket v4_;
    QVPOSIXUDPFamilySocket v6_;
    QVUDPDatagramEndpointBinding binding_;
    uint64_t generation_ = 0;
    bool invalidated_ = false;
    uint64_t receivedDatagrams_ = 0;
    uint64_t receivedBytes_ = 0;
    uint64_t oversizeDrops_ = 0;
    uint64_t sendAccepted_ = 0;
    uint64_t sendRefused_ = 0;
    std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate_;
};

// A send the scripted endpoint recorded.
struct QVFakeUDPDatagramSend {
    std::vector<uint8_t> data;
    std::string host;
    int64_t port = 0;
    uint64_t family = 4;
    uint64_t generation = 0;
};

// Opens nothing: starts build the binding from the scripted next outcomes,
// sends are recorded, datagrams are delivered when the test says so. The
// delegate is called synchronously on the caller's thread.
class QVFakeUDPDatagramEndpoint : public QVUDPDatagramEndpoint {
public:
    QVUDPDatagramEndpointBinding startWithConfiguration(
        const QVUDPDatagramEndpointConfiguration& configuration) override;
    QVUDPDatagramSendResult sendData(std::span<const uint8_t> data, const std::string& host,
                                     int64_t port) override;
    void invalidate() override;
    // "starts", "invalidates", "sends", "generation".
    std::map<std::string, uint64_t> diagnosticsSnapshot() const override;
    std::shared_ptr<QVUDPDatagramEndpointDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate) override;
    QVUDPDatagramEndpointBinding binding() const override;

    void deliverDatagramWithData(std::vector<uint8_t> data, const std::string& host, int64_t port,
                                 uint64_t family, uint64_t generation);
    void deliverDatagramWithData(std::vector<uint8_t> data, const std::string& host, int64_t port,
                                 uint64_t family);
    std::vector<QVFakeUDPDatagramSend> sends() const;
    void clearSends();
    uint64_t startCount() const;
    uint64_t invalidateCount() const;
    QVUDPDatagramEndpointConfiguration lastConfiguration() const;

    // The outcomes of the next start and send; set before calling them.
    uint16_t nextLocalPortIPv4 = 41641;
    uint16_t nextLocalPortIPv6 = 41641;
    int32_t nextFailureErrnoIPv4 = 0;
    int32_t nextFailureErrnoIPv6 = 0;
    uint64_t nextStateIPv4 = QVUDPDatagramFamilyStateBound;
    uint64_t nextStateIPv6 = QVUDPDatagramFamilyStateBound;
    QVUDPDatagramSendResult nextSendResult = QVUDPDatagramSendResultSent;

private:
    mutable std::recursive_mutex lock_;
    std::vector<QVFakeUDPDatagramSend> sends_;
    QVUDPDatagramEndpointBinding binding_;
    uint64_t generation_ = 0;
    bool invalidated_ = false;
    std::weak_ptr<QVUDPDatagramEndpointDelegate> delegate_;
    uint64_t startCount_ = 0;
    uint64_t invalidateCount_ = 0;
    QVUDPDatagramEndpointConfiguration lastConfiguration_;
};
