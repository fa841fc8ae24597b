// The TUN stack's accepted TCP connections become engine connections here:
// one stream socket over the pcb, one inbound leg over the socket, handed to
// the tunnel manager; a connection to a bare address without a known name
// may first be held back (at most 8192 bytes and the sniffing time-out) so
// that the protocol sniffer can find the host name in its first bytes.
// Everything here runs on the lwIP queue, so the pending table needs no lock.

#include <unordered_map>

#include "QVDNSManager.h"
#include "QVFakeDNSManager.h"
#include "QVLogManager.h"
#include "QVNetworkUtils.h"
#include "QVPCBSniffDelegate.h"
#include "QVPCBTCPSocket.h"
#include "QVProtocolSniffer.h"
#include "QVProxySocketRecord.h"
#include "QVTCPProxySocket.h"
#include "QVTUNAcceptTesting.h"
#include "QVTUNManager.h"
#include "QVTunnelManager.h"
#include "lwip/ip_addr.h"
#include "lwip/tcp.h"

namespace {

constexpr uint32_t kKeepAliveIdleMs = 600000;
constexpr size_t kMaxSniffBytes = 8192;

std::function<void(std::shared_ptr<QVPCBTCPSocket>)>& socketHandler() {
    static std::function<void(std::shared_ptr<QVPCBTCPSocket>)> handler;
    return handler;
}

std::function<void(std::shared_ptr<QVTCPProxySocket>)>& tunnelOpener() {
    static std::function<void(std::shared_ptr<QVTCPProxySocket>)> opener;
    return opener;
}

std::string text(const std::optional<std::string>& value) { return value.value_or(""); }

}  // namespace

void QVTUNAcceptTesting::setSocketHandler(
    std::function<void(std::shared_ptr<QVPCBTCPSocket>)> handler) {
    socketHandler() = std::move(handler);
}

void QVTUNAcceptTesting::setTunnelOpener(
    std::function<void(std::shared_ptr<QVTCPProxySocket>)> opener) {
    tunnelOpener() = std::move(opener);
}

// The connections held back for sniffing, and the sniff delegate of their
// sockets.
class QVTUNSniffTable {
public:
    explicit QVTUNSniffTable(QVTUNManager& manager)
        : delegate_(std::make_shared<Delegate>(*this)), manager_(manager) {}

    bool shouldSniff(QVPCBTCPSocket& socket) const;
    void hold(const std::shared_ptr<QVPCBTCPSocket>& socket,
              const std::shared_ptr<QVTCPProxySocket>& proxy);
    size_t count() const { return pending_.size(); }

    static void openTunnel(const std::shared_ptr<QVTCPProxySocket>& proxy);

private:
    struct Delegate : QVPCBSniffDelegate {
        explicit Delegate(QVTUNSniffTable& table) : table(table) {}
        void didReceiveFirstData(const std::vector<uint8_t>& data, QVPCBTCPSocket* from) override {
            table.didReceiveFirstData(data, from);
        }
        void didDisconnectWith(QVPCBTCPSocket* socket, const std::optional<QVError>&) override {
            table.cancel(socket);
        }
        QVTUNSniffTable& table;
    };
    struct Pending {
        std::shared_ptr<QVPCBTCPSocket> socket;
        std::shared_ptr<QVTCPProxySocket> proxy;
    };

    void didReceiveFirstData(const std::vector<uint8_t>& data, QVPCBTCPSocket* socket);
    void timedOut(QVPCBTCPSocket* socket);
    void finish(QVPCBTCPSocket* socket, const std::shared_ptr<QVTCPProxySocket>& proxy);
    void cancel(QVPCBTCPSocket* socket);

    const std::shared_ptr<Delegate> delegate_;
    QVTUNManager& manager_;
    std::unordered_map<QVPCBTCPSocket*, Pending> pending_;
};

void std::default_delete<QVTUNSniffTable>::operator()(QVTUNSniffTable* table) const {
    delete table;
}

bool QVTUNSniffTable::shouldSniff(QVPCBTCPSocket& socket) const {
    if (!manager_.sniffingEnabled()) return false;
    if (!socket.isConnected()) return false;
    const std::string destination = text(socket.destinationIPAddress());
    if (destination.empty() || !QVNetworkUtils::isIP(destination)) return false;
    // The stack's own DNS addresses.
    if (destination == "198.18.0.2" || destination == "fd12:1:1:1::2") return false;
    if (QVNetworkUtils::isTUNIP(destination)) {
        return !QVFakeDNSManager::sharedInstance().domainOfFakeIP(destination);
    }
    return !QVDNSManager::sharedInstance().domainForIP(destination);
}

void QVTUNSniffTable::hold(const std::shared_ptr<QVPCBTCPSocket>& socket,
                           const std::shared_ptr<QVTCPProxySocket>& proxy) {
    const double timeout = manager_.sniffingTimeout();
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] pending dst=%s:%ld timeout=%.3f",
          text(socket->destinationIPAddress()).c_str(), long(socket->destinationPort()), timeout);
    socket->setSniffDelegate(delegate_);
    pending_[socket.get()] = Pending{socket, proxy};
    std::weak_ptr<Delegate> weak = delegate_;
    auto fire = [weak, socket] {
        if (auto d = weak.lock()) d->table.timedOut(socket.get());
    };
    if (timeout > 0) {
        QVTUNManager::lwipQueue()->after(std::chrono::duration_cast<qv::dispatch::Duration>(
                                             std::chrono::duration<double>(timeout)),
                                         std::move(fire));
    } else {
        QVTUNManager::performOnLwipQueueAsync(std::move(fire));
    }
}

void QVTUNSniffTable::didReceiveFirstData(const std::vector<uint8_t>& data,
                                          QVPCBTCPSocket* socket) {
    if (data.empty()) return;
    auto it = pending_.find(socket);
    if (it == pending_.end()) return;
    const auto proxy = it->second.proxy;
    const std::string destination = text(socket->destinationIPAddress());
    const long port = long(socket->destinationPort());
    if (!socket->isConnected() || proxy->isDisconnected()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
              "[SNIFF] cancel before sniff connected=%d proxyDisconnected=%d dst=%s:%ld",
              int(socket->isConnected()), int(proxy->isDisconnected()), destination.c_str(), port);
        cancel(socket);
        return;
    }
    auto result = QVProtocolSniffer::sniffData(data);
    if (!result) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] no result len=%ld dst=%s:%ld",
              long(data.size()), destination.c_str(), port);
        finish(socket, proxy);
        return;
    }
    if (result->needMore) {
        if (data.size() < kMaxSniffBytes) {
            QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] need more len=%ld dst=%s:%ld",
                  long(data.size()), destination.c_str(), port);
            socket->resetSniffState();
        } else {
            QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] max buffered len=%ld dst=%s:%ld",
                  long(data.size()), destination.c_str(), port);
            finish(socket, proxy);
        }
        return;
    }
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
          "[SNIFF] result protocol=%s host=%s dst=%s:%ld len=%ld", result->protocol.c_str(),
          QVLogManager::boundedString(result->hostname.value_or(""), 253).c_str(),
          destination.c_str(), port, long(data.size()));
    proxy->setSniffResult(*result);
    finish(socket, proxy);
}

void QVTUNSniffTable::timedOut(QVPCBTCPSocket* socket) {
    auto it = pending_.find(socket);
    if (it == pending_.end()) return;
    const auto proxy = it->second.proxy;
    const std::string destination = text(socket->destinationIPAddress());
    const long port = long(socket->destinationPort());
    if (!socket->isConnected() || proxy->isDisconnected()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
              "[SNIFF] timeout cancel connected=%d proxyDisconnected=%d dst=%s:%ld",
              int(socket->isConnected()), int(proxy->isDisconnected()), destination.c_str(), port);
        cancel(socket);
        return;
    }
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "TUN traffic sniff timed out destination=%s:%ld",
          destination.c_str(), port);
    finish(socket, proxy);
}

void QVTUNSniffTable::finish(QVPCBTCPSocket* socket,
                             const std::shared_ptr<QVTCPProxySocket>& proxy) {
    const std::string destination = text(socket->destinationIPAddress());
    const long port = long(socket->destinationPort());
    auto it = pending_.find(socket);
    if (it == pending_.end() || it->second.proxy != proxy) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] finish ignored dst=%s:%ld",
              destination.c_str(), port);
        return;
    }
    // The entry may hold the socket's last reference.
    const auto held = std::move(it->second.socket);
    pending_.erase(it);
    held->setSniffDelegate({});
    if (!held->isConnected() || proxy->isDisconnected()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
              "[SNIFF] finish canceled connected=%d proxyDisconnected=%d dst=%s:%ld",
              int(held->isConnected()), int(proxy->isDisconnected()), destination.c_str(), port);
        return;
    }
    const auto sniffed = proxy->sniffResult();
    const std::string host = sniffed && sniffed->hostname ? *sniffed->hostname : "";
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] open tunnel dst=%s:%ld host=%s",
          destination.c_str(), port, QVLogManager::boundedString(host, 253).c_str());
    openTunnel(proxy);
}

void QVTUNSniffTable::cancel(QVPCBTCPSocket* socket) {
    auto it = pending_.find(socket);
    if (it == pending_.end()) return;
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[SNIFF] cancel dst=%s:%ld",
          text(socket->destinationIPAddress()).c_str(), long(socket->destinationPort()));
    const auto held = std::move(it->second);
    pending_.erase(it);
    held.socket->setSniffDelegate({});
}

void QVTUNSniffTable::openTunnel(const std::shared_ptr<QVTCPProxySocket>& proxy) {
    if (auto& opener = tunnelOpener()) {
        opener(proxy);
        return;
    }
    // Only queues the work on the tunnel manager's own queue.
    QVTunnelManager::sharedInstance().openTunnelWith(proxy);
}

void QVTUNManager::createTCPSocket(struct tcp_pcb* pcb, std::shared_ptr<QVTCPLock> lock) {
    if (!sniff_) sniff_.reset(new QVTUNSniffTable(*this));
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = kKeepAliveIdleMs;

    auto socket = QVPCBTCPSocket::create(pcb, lwipQueue());
    if (!socket) {
        char remote[IPADDR_STRLEN_MAX];
        ipaddr_ntoa_r(&pcb->remote_ip, remote, sizeof remote);
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              "[TUN] Failed to create PCB socket, aborting remote=%s:%u", remote,
              unsigned(pcb->remote_port));
        tcp_abort(pcb);
        return;
    }
    if (auto& handler = socketHandler()) {
        handler(std::move(socket));
        return;
    }
    const bool hasLock = lock != nullptr;
    auto proxy = QVTCPProxySocket::create(socket, std::move(lock));
    const std::string source = text(socket->sourceIPAddress());
    const std::string destination = text(socket->destinationIPAddress());
    const long sourcePort = long(socket->sourcePort());
    const long destinationPort = long(socket->destinationPort());
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
          "[CREATE] pcb=%p src=%s:%ld dst=%s:%ld connected=%d lock=%d", static_cast<void*>(pcb),
          source.c_str(), sourcePort, destination.c_str(), destinationPort,
          int(socket->isConnected()), int(hasLock));
    auto below = proxy->socket();
    if (!below || text(below->sourceIPAddress()).empty()) {
        QVLOG(QVLogSectionTUNServer, QVLogLevelWarning,
              "[CREATE] missing source address, force disconnect dst=%s:%ld", destination.c_str(),
              destinationPort);
        proxy->forceDisconnect();
        return;
    }
    if (sniff_->shouldSniff(*socket)) {
        sniff_->hold(socket, proxy);
        return;
    }
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace, "[CREATE] open tunnel without sniff dst=%s:%ld",
          destination.c_str(), destinationPort);
    const long id = proxy->record() ? long(proxy->record()->id_()) : 0L;
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
          "[CREATE] enqueue tunnel begin socket=%ld src=%s:%ld dst=%s:%ld connected=%d", id,
          source.c_str(), sourcePort, destination.c_str(), destinationPort,
          int(socket->isConnected()));
    QVTUNSniffTable::openTunnel(proxy);
    QVLOG(QVLogSectionTUNServer, QVLogLevelTrace,
          "[CREATE] enqueue tunnel end socket=%ld dst=%s:%ld", id, destination.c_str(),
          destinationPort);
}

size_t QVTUNManager::pendingSniffCount() {
    size_t count = 0;
    performOnLwipQueueSync([&] { count = sniff_ ? sniff_->count() : 0; });
    return count;
}
