// The engine's Shadowsocks client as a process of its own, for the client
// benchmark: a loopback port in front of one Shadowsocks policy that relays
// every accepted connection through a new adapter socket to a fixed target,
// as ss-tunnel does. Each direction keeps one read outstanding and at most
// two writes on the other side: it reads again at once while fewer are
// pending, else once one completes. The accepted socket lives on the
// adapter's own queue, as ss-tunnel keeps both ends of a connection on one
// thread, so all of a relay's callbacks run one at a time.
//
//   ss_client_driver LISTEN_PORT SERVER_PORT METHOD PASSWORD TARGET_PORT [ws-mux PATH]
//
// With `ws-mux PATH` the policy speaks WebSocket at PATH with Mux.Cool
// inside, as the WebSocket plug-in's server expects. Everything is on
// 127.0.0.1. It runs until killed.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "GCDStreamSocket.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVGCDTCPSocket.h"
#include "QVPolicyTransferOptions.h"
#include "QVQueueManager.h"
#include "QVSSRAdapterFactory.h"
#include "QVSSRAdapterSocket.h"

namespace {

class Relay : public QVTCPSocketDelegate,
              public QVSocketDelegate,
              public std::enable_shared_from_this<Relay> {
public:
    Relay(std::shared_ptr<QVGCDTCPSocket> inbound, std::shared_ptr<QVAdapterSocket> outbound)
        : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

    void start(int64_t targetPort) {
        inbound_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        outbound_->initInternalSocket();
        outbound_->setDelegate(std::weak_ptr<QVSocketDelegate>(shared_from_this()));
        auto session = std::make_shared<QVConnectSession>();
        session->transport = 1;
        session->setHost("127.0.0.1");
        session->port = targetPort;
        outbound_->openSocketWith(session);
    }
    std::function<void(Relay*)> onEnd;

    // ---- The local side ------------------------------------------------
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) override {
        up_.reading = false;
        ++up_.writing;
        outbound_->write(std::move(data));
        readMore(up_, [this] { inbound_->readData(); });
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {
        --down_.writing;
        readMore(down_, [this] { outbound_->readData(); });
    }
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        outbound_->disconnect();
        end();
    }

    // ---- The Shadowsocks side -------------------------------------------
    void didConnectWith(QVSocketProtocol* socket) override { socket->startAdapter(); }
    void didBecomeReadyToForwardWith(QVSocketProtocol*) override {
        readMore(up_, [this] { inbound_->readData(); });
        readMore(down_, [this] { outbound_->readData(); });
    }
    void didRead(std::vector<uint8_t> data, QVSocketProtocol*) override {
        down_.reading = false;
        ++down_.writing;
        inbound_->write(std::make_shared<const std::vector<uint8_t>>(std::move(data)), 0);
        readMore(down_, [this] { outbound_->readData(); });
    }
    void didWrite(const std::vector<uint8_t>*, QVSocketProtocol*) override {
        --up_.writing;
        readMore(up_, [this] { inbound_->readData(); });
    }
    void didDisconnectWith(QVSocketProtocol*, const std::optional<QVError>&) override {
        inbound_->disconnect();
        end();
    }
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t, bool) override {}

private:
    struct Direction {
        bool reading = false;
        int writing = 0;
    };
    static void readMore(Direction& d, const std::function<void()>& read) {
        if (d.reading || d.writing >= 2) return;
        d.reading = true;
        read();
    }
    void end() {
        if (onEnd) std::exchange(onEnd, nullptr)(this);
    }
    std::shared_ptr<QVGCDTCPSocket> inbound_;
    std::shared_ptr<QVAdapterSocket> outbound_;
    // Touched only on the relay's queue.
    Direction up_, down_;
};

class Listener : public GCDStreamSocketDelegate, public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<QVSSRAdapterFactory> factory, int64_t targetPort)
        : factory_(std::move(factory)), targetPort_(targetPort) {}

    bool listen(uint16_t port) {
        socket_ = GCDStreamSocket::create(weak_from_this(), QVQueueManager::getNewSerialQueue());
        return socket_->acceptOnInterface(std::string("127.0.0.1"), port);
    }
    // The adapter socket is made first, so the accepted socket can live on
    // its queue.
    qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(std::span<const uint8_t>,
                                                                  GCDStreamSocket*) override {
        next_ = factory_->prepareAdapterSocket(factory_->getAdapterSocket());
        return queueOf(next_);
    }
    void socketDidAcceptNewSocket(GCDStreamSocket*,
                                  std::shared_ptr<GCDStreamSocket> accepted) override {
        accepted->setAutoDisconnectOnClosedReadStream(false);
        auto outbound = std::exchange(next_, nullptr);
        if (!outbound) outbound = factory_->prepareAdapterSocket(factory_->getAdapterSocket());
        auto relay = std::make_shared<Relay>(
            QVGCDTCPSocket::createWithSocket(accepted, queueOf(outbound)), outbound);
        {
            std::lock_guard lock(mutex_);
            relays_.insert(relay);
        }
        relay->onEnd = [this](Relay* done) {
            std::lock_guard lock(mutex_);
            for (auto it = relays_.begin(); it != relays_.end(); ++it)
                if (it->get() == done) {
                    // Released after the callback that ended it returns.
                    QVQueueManager::executeOnQueueAsynchronizedly([keep = *it] {});
                    relays_.erase(it);
                    break;
                }
        };
        relay->start(targetPort_);
    }

private:
    static qv::dispatch::QueuePtr queueOf(const std::shared_ptr<QVAdapterSocket>& socket) {
        auto* ss = dynamic_cast<QVSSRAdapterSocket*>(socket.get());
        return ss ? ss->ssrQueue() : QVQueueManager::getNewSerialQueue();
    }
    std::shared_ptr<QVSSRAdapterFactory> factory_;
    int64_t targetPort_;
    std::shared_ptr<GCDStreamSocket> socket_;
    std::shared_ptr<QVAdapterSocket> next_;  // on the listener's queue
    std::mutex mutex_;
    std::set<std::shared_ptr<Relay>> relays_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string transport = argc == 8 ? argv[6] : "";
    if ((argc != 6 && argc != 8) || (argc == 8 && transport != "ws-mux")) {
        std::cerr << "usage: ss_client_driver LISTEN_PORT SERVER_PORT METHOD PASSWORD "
                     "TARGET_PORT [ws-mux PATH]\n";
        return 2;
    }
    QVPolicyTransferOptions options;
    if (argc == 8) {
        options.wsEnable = true;
        options.wsPath = argv[7];
        options.wsMuxDisabled = false;
    }
    auto factory = QVSSRAdapterFactory::initHost("127.0.0.1", std::atoll(argv[2]), argv[3], argv[4],
                                                 "", "", "", "", options);
    factory->name = "bench";
    auto listener = std::make_shared<Listener>(factory, std::atoll(argv[5]));
    if (!listener->listen(uint16_t(std::atoi(argv[1])))) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    for (;;) ::pause();
}
