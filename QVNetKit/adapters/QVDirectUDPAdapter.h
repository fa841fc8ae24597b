#pragma once
// The one UDP adapter of the direct policies: datagrams leave straight for
// their destinations, each flow (source host and port, destination host and
// port, as the relay passed them) through a raw datagram socket of its own,
// and replies go back to the relay. The factory base hands it out from
// `getUDPAdapter`, renamed after the asking factory's endpoint each time.
//
// Sockets that fall silent for more than 120 s, or that the system closed,
// are swept on the engine heartbeat; the next datagram of the flow opens a
// new one. The sweep visits the 256 most recently used flows; a socket whose
// flow dropped out of that list is closed at once, so no socket outlives the
// sweep's reach. One flow's socket closing never stops the shared adapter.
// All table work runs on the adapter's serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "Dispatch.h"
#include "LRUArray.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"

class QVDirectUDPAdapter : public QVBaseUDPAdapter, public QVLogProtocol {
public:
    // Seconds without traffic after which a flow's socket is closed.
    static constexpr double kIdleTimeout = 120;
    // Flows the sweep keeps track of.
    static constexpr uint64_t kRecentFlowCapacity = 256;

    // Made on first use and kept for the whole process; ready at once.
    static const std::shared_ptr<QVDirectUDPAdapter>& sharedInstance();
    // A separate adapter (tests); `clock` answers the engine time in seconds,
    // the engine clock when empty.
    static std::shared_ptr<QVDirectUDPAdapter> create(std::function<double()> clock = {});
    ~QVDirectUDPAdapter() override;

    // "%s:%ld-%s:%ld" of source host and port, destination host and port.
    static std::string flowKey(const std::string& fromHost, int64_t fromPort,
                               const std::string& toHost, int64_t toPort);

    // The sweep: closes and forgets sockets that are closed, missing or idle
    // for more than 120 s. Posted to the queue; the heartbeat runs it.
    void _activeCheck();
    // Number of live flow sockets (tests, diagnostics); waits for the queue.
    uint64_t sessionCount() const;
    // The socket of a flow, or null (tests); waits for the queue.
    std::shared_ptr<QVUDPSocketProtocol> socketForKey(const std::string& key) const;

    // QVUDPSocketDelegate, on the adapter's queue.
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    int64_t logSection() const override { return QVLogSectionDirect; }

protected:
    // Posted to the queue with the buffer the relay handed over.
    void _writeUDPDataOwned(std::vector<uint8_t> data, const std::string& fromHost,
                            int64_t fromPort, const std::string& toHost, int64_t toPort,
                            int64_t tag) override;

private:
    struct Passkey {};

public:
    QVDirectUDPAdapter(Passkey, std::function<double()> clock);

private:
    void start();
    std::shared_ptr<QVUDPSocketProtocol> _getSocket(const std::string& fromHost, int64_t fromPort,
                                                    const std::string& toHost, int64_t toPort);
    void _removeSessionForKey(const std::string& key);
    void _removeSessionForKey(const std::string& key, const QVUDPSocketProtocol* ifCurrent);
    void _touch(const std::string& key);
    void _recentFlowDropped(const std::string& key);
    double now() const;

    const std::function<double()> clock_;
    qv::dispatch::QueuePtr queue_;
    uint64_t notificationObserver_ = 0;
    // Everything below lives on `queue_`.
    std::unordered_map<std::string, std::shared_ptr<QVUDPSocketProtocol>> sessions_;
    std::unordered_map<std::string, double> times_;
    // The keys the sweep visits, most recent first.
    std::shared_ptr<LRUArray<std::string>> sessionLRU_;
};
