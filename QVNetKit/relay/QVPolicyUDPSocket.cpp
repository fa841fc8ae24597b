#include "QVPolicyUDPSocket.h"

#include <atomic>
#include <mutex>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVDirectAdapterFactory.h"
#include "QVRawSocketManager.h"

namespace {

// A datagram socket whose datagrams leave through a UDP adapter of its own,
// made by the policy (one flow, so a server that ties its relay to the first
// client address serves it). Replies and send reports reach the delegate on
// its queue.
class QVPolicyDatagramSocket : public QVUDPSocketProtocol,
                               public QVUDPAdapterDelegate,
                               public std::enable_shared_from_this<QVPolicyDatagramSocket> {
public:
    QVPolicyDatagramSocket(std::shared_ptr<QVAdapterFactory> factory,
                           std::weak_ptr<QVUDPSocketDelegate> delegate,
                           qv::dispatch::QueuePtr queue)
        : factory_(std::move(factory)), delegate_(std::move(delegate)), queue_(std::move(queue)) {
        static std::atomic<int64_t> nextPort{1};
        flowPort_ = nextPort.fetch_add(1);
    }
    ~QVPolicyDatagramSocket() override {
        if (adapter_) adapter_->disconnect();
    }

    bool connectToHost(const std::string& host, int64_t port) override {
        auto applied = factory_->applyFactory();
        if (!applied) applied = factory_;
        if (!factory_->effectiveUDPAvailable() || applied->udpRelayDisabled) return false;
        auto adapter = applied->newUDPAdapterThroughUpstream(applied->underlyingProxyFactory(), {});
        if (!adapter) return false;
        adapter->setDelegate(std::static_pointer_cast<QVUDPAdapterDelegate>(shared_from_this()));
        std::lock_guard lock(mutex_);
        adapter_ = std::move(adapter);
        host_ = host;
        port_ = port;
        return true;
    }
    void writeData(std::span<const uint8_t> data, double, int64_t tag) override {
        std::shared_ptr<QVBaseUDPAdapter> adapter;
        std::string host;
        int64_t port = 0;
        {
            std::lock_guard lock(mutex_);
            adapter = adapter_;
            host = host_;
            port = port_;
        }
        if (!adapter) return notSent(tag);
        adapter->writeUDPData(std::vector<uint8_t>(data.begin(), data.end()), kFlowHost, flowPort_,
                              host, port, tag);
    }
    void disconnect() override {
        std::shared_ptr<QVBaseUDPAdapter> adapter;
        {
            std::lock_guard lock(mutex_);
            delegate_.reset();
            adapter = std::move(adapter_);
        }
        if (adapter) adapter->disconnect();
    }
    std::shared_ptr<QVUDPSocketDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void setDelegate(std::weak_ptr<QVUDPSocketDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    bool isClosed() const override {
        std::lock_guard lock(mutex_);
        return !adapter_ || adapter_->isTerminated();
    }
    std::optional<std::string> localHost() const override { return std::nullopt; }
    int64_t localPort() const override { return -1; }
    std::string connectedHost() const override {
        std::lock_guard lock(mutex_);
        return host_;
    }
    int64_t connectedPort() const override {
        std::lock_guard lock(mutex_);
        return port_;
    }
    std::string fromHost() const override {
        std::lock_guard lock(mutex_);
        return fromHost_;
    }
    void setFromHost(std::string host) override {
        std::lock_guard lock(mutex_);
        fromHost_ = std::move(host);
    }
    int64_t fromPort() const override {
        std::lock_guard lock(mutex_);
        return fromPort_;
    }
    void setFromPort(int64_t port) override {
        std::lock_guard lock(mutex_);
        fromPort_ = port;
    }

    // QVUDPAdapterDelegate
    void didSendUDPTag(int64_t tag) override {
        deliver([tag](QVPolicyDatagramSocket& self, QVUDPSocketDelegate& d) {
            d.qv_udpSocketDidSendDataWithTag(&self, tag);
        });
    }
    void didNotSendUDPTag(int64_t tag) override { notSent(tag); }
    void didReceiveData(std::vector<uint8_t> data, const std::string& fromHost, int64_t fromPort,
                        const std::string&, int64_t, QVBaseUDPAdapter*) override {
        deliver([data = std::move(data), fromHost, fromPort](QVPolicyDatagramSocket& self,
                                                             QVUDPSocketDelegate& d) mutable {
            d.qv_udpSocketDidReceiveData(&self, std::move(data), fromHost, fromPort);
        });
    }

private:
    // The flow's own source, never an address on the wire.
    static constexpr const char* kFlowHost = "127.0.0.1";

    void notSent(int64_t tag) {
        deliver([tag](QVPolicyDatagramSocket& self, QVUDPSocketDelegate& d) {
            d.qv_udpSocketDidNotSendDataWithTag(
                &self, tag,
                QVError{"QVPolicyUDPSocket", 1, "the policy did not send the datagram"});
        });
    }
    template <class Work>
    void deliver(Work work) {
        std::weak_ptr<QVPolicyDatagramSocket> weak = weak_from_this();
        queue_->async([weak, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (auto d = self->delegate()) work(*self, *d);
        });
    }

    const std::shared_ptr<QVAdapterFactory> factory_;
    int64_t flowPort_ = 0;
    mutable std::mutex mutex_;
    std::weak_ptr<QVUDPSocketDelegate> delegate_;
    qv::dispatch::QueuePtr queue_;
    std::shared_ptr<QVBaseUDPAdapter> adapter_;
    std::string host_;
    int64_t port_ = 0;
    std::string fromHost_;
    int64_t fromPort_ = 0;
};

}  // namespace

std::shared_ptr<QVUDPSocketProtocol> QVPolicyUDPSocket::socketThroughPolicy(
    std::shared_ptr<QVAdapterFactory> factory, std::weak_ptr<QVUDPSocketDelegate> delegate,
    qv::dispatch::QueuePtr delegateQueue, int64_t) {
    if (!factory || QVDirectAdapterFactory::isDirectFactory(factory->applyFactory().get()))
        return QVRawSocketManager::sharedInstance().getRawUDPSocketDelegate(
            std::move(delegate), std::move(delegateQueue));
    if (!delegateQueue) return nullptr;
    return std::make_shared<QVPolicyDatagramSocket>(std::move(factory), std::move(delegate),
                                                    std::move(delegateQueue));
}
