#pragma once
// The policy factory of a TUIC v5 policy (policy type 13). Every TCP
// connection gets an adapter socket with a QUIC connection of its own; all
// UDP flows of the policy share one UDP adapter, made on first use. Once
// that adapter's connection is lost, UDP stays off for the policy until the
// configuration is loaded again.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"

class QVTUICAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    static std::shared_ptr<QVTUICAdapterFactory> initWithHost(
        std::string host, int64_t port, std::string uuid, std::string password,
        const QVPolicyTransferOptions& transfterOption);

    bool udpAvailable() override;
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket();
    void setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter);

    // ---- QVUDPAdapterFactoryDelegate --------------------------------------
    void didDisconnect(QVBaseUDPAdapter* adapter) override;

    const std::string& uuid() const { return uuid_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    bool udpFailed() const { return udpFailed_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::string uuid_;
    std::string password_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::atomic<bool> udpFailed_{false};
    std::mutex udpLock_;  // udpSocket_
    std::shared_ptr<QVBaseUDPAdapter> udpSocket_;
};
