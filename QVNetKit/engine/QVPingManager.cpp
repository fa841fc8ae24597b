#include "QVPingManager.h"

#include <algorithm>
#include <chrono>

#include "QVQueueManager.h"
#include "QVRawSocketManager.h"

// One TCP connect measurement.
class QVTCPPing : public QVTCPSocketDelegate, public std::enable_shared_from_this<QVTCPPing> {
public:
    double timeout = 2.0;

    void ping(const std::string& host, int64_t port, QVPingCompletion complete,
              std::function<void(const QVTCPPing*)> done) {
        callback_ = std::move(complete);
        done_ = std::move(done);
        responseQueue_ = QVQueueManager::createQueueWithLabel("QV.TCPPing.ResponseQueue");
        socket_ = QVRawSocketManager::sharedInstance().getRawTCPSocket();
        socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(shared_from_this()));
        start_ = std::chrono::steady_clock::now();
        std::weak_ptr<QVTCPPing> weak = weak_from_this();
        responseQueue_->after(std::chrono::milliseconds(int64_t(timeout * 1000)), [weak] {
            if (auto self = weak.lock()) self->callbackWith(1, 0);
        });
        socket_->connectTo(host, port, false, "", false, false);
    }

    void didConnectWith(QVTCPSocketProtocol*) override {
        const double latency =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        callbackWith(0, latency);
    }
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {
        callbackWith(2, 0);
    }

private:
    // The single result path: the first result wins, the probe is closed.
    void callbackWith(int64_t code, double latency) {
        QVPingCompletion callback;
        {
            std::lock_guard lock(mutex_);
            callback = std::move(callback_);
            callback_ = nullptr;
        }
        if (!callback) return;
        socket_->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        socket_->forceDisconnect();
        auto self = shared_from_this();
        responseQueue_->async([self, callback = std::move(callback), code, latency] {
            callback(code, latency);
            if (self->done_) self->done_(self.get());
        });
    }

    std::mutex mutex_;
    QVPingCompletion callback_;
    std::function<void(const QVTCPPing*)> done_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    qv::dispatch::QueuePtr responseQueue_;
    std::chrono::steady_clock::time_point start_;
};

QVPingManager& QVPingManager::sharedInstance() {
    static auto* const instance = new QVPingManager();
    return *instance;
}

QVPingManager::QVPingManager()
    : pingQueue_(QVQueueManager::createQueueWithLabel("QV.Ping.PingQueue")) {}

void QVPingManager::TCPPing(const std::string& host, int64_t port, QVPingCompletion complete) {
    pingQueue_->async([this, host, port, complete = std::move(complete)]() mutable {
        auto ping = std::make_shared<QVTCPPing>();
        {
            std::lock_guard lock(mutex_);
            tcpPingers_.push_back(ping);
        }
        ping->ping(host, port, std::move(complete),
                   [this](const QVTCPPing* done) { finished(done); });
    });
}

void QVPingManager::finished(const QVTCPPing* ping) {
    pingQueue_->async([this, ping] {
        std::lock_guard lock(mutex_);
        tcpPingers_.erase(std::remove_if(tcpPingers_.begin(), tcpPingers_.end(),
                                         [ping](const auto& p) { return p.get() == ping; }),
                          tcpPingers_.end());
    });
}

size_t QVPingManager::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tcpPingers_.size();
}
