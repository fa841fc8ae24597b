#pragma once
// The policy factory of a Hysteria2 policy (policy type 14). Every proxied
// TCP connection gets a Hysteria2 adapter socket; with `mux` the first one
// that authenticates its own QUIC connection becomes the seed of the
// policy's pooled connection, whose streams later connections use. UDP
// flows share one UDP adapter, made on first use; once it has ended, UDP
// stays off for the policy.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"

class QVHysteria2AdapterSocket;
class QVHysteria2PooledConnection;

class QVHysteria2AdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    static std::shared_ptr<QVHysteria2AdapterFactory> initWithHost(
        std::string host, int64_t port, const std::string& auth,
        const QVPolicyTransferOptions& transfterOption);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    std::shared_ptr<QVAdapterSocket> wrapMuxAdapterIfNeeded(
        std::shared_ptr<QVAdapterSocket> socket) override {
        return socket;
    }
    bool registerQUICSocketFromAdapter(const std::shared_ptr<QVHysteria2AdapterSocket>& adapter);

    bool udpAvailable() override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket();
    void setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter);

    // ---- QVUDPAdapterFactoryDelegate ------------------------------------------
    void didConnect(QVBaseUDPAdapter*) override {}
    void didDisconnect(QVBaseUDPAdapter* adapter) override;

    const std::string& auth() const { return auth_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    const std::vector<uint8_t>& obfsKey() const { return obfsKey_; }
    uint64_t upMbps() const { return upMbps_; }
    uint64_t downMbps() const { return downMbps_; }
    std::shared_ptr<QVHysteria2PooledConnection> pooledConnection() const;

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::shared_ptr<QVHysteria2AdapterSocket> newAdapterSocket();

    std::string auth_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::vector<uint8_t> obfsKey_;
    uint64_t upMbps_ = 0;
    uint64_t downMbps_ = 0;

    mutable std::mutex lock_;  // the fields below
    bool udpFailed_ = false;
    std::weak_ptr<QVHysteria2PooledConnection> pooledConnection_;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket_;
};
