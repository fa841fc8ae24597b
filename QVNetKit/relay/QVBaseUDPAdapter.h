#pragma once
// Base of every outbound UDP adapter: the adapter a policy hands out for
// datagrams. So far only the life-cycle flags that factories and groups act
// on (ready, terminated), the adapter's name and its upstream policy; the
// datagram queue, its budget and the reports to the UDP relay join with the
// UDP relay.

#include <memory>
#include <mutex>
#include <string>

class QVAdapterFactory;
class QVBaseUDPAdapter;

// How an adapter tells the factory that made it that it is up or gone.
class QVUDPAdapterFactoryDelegate {
public:
    virtual ~QVUDPAdapterFactoryDelegate() = default;
    // The adapter has given up for good.
    virtual void didDisconnect(QVBaseUDPAdapter* adapter) = 0;
    // The adapter's session is up.
    virtual void didConnect(QVBaseUDPAdapter* /*adapter*/) {}
};

class QVBaseUDPAdapter : public std::enable_shared_from_this<QVBaseUDPAdapter> {
public:
    QVBaseUDPAdapter() = default;
    QVBaseUDPAdapter(const QVBaseUDPAdapter&) = delete;
    QVBaseUDPAdapter& operator=(const QVBaseUDPAdapter&) = delete;
    virtual ~QVBaseUDPAdapter() = default;

    std::string name() const;
    void setName(std::string name);
    bool isReady() const;
    void setIsReady(bool ready);
    // True once the adapter can no longer send (after `disconnect`).
    bool isTerminated() const;

    // The subclass's transport is ready: a live adapter becomes ready.
    void connected();
    // Terminates the adapter, once; final.
    virtual void disconnect();

    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactory> factory);

private:
    mutable std::mutex mutex_;
    bool terminated_ = false;
    bool ready_ = false;
    std::string name_;
    std::shared_ptr<QVAdapterFactory> underlyingProxyFactory_;
};
