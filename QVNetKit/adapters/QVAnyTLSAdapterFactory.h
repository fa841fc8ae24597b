#pragma once
// The policy factory of an AnyTLS policy. It owns the policy's session pool,
// hands every TCP connection an AnyTLS leg on a pooled session, and keeps
// one UDP adapter for all UDP flows of the policy on a session of the same
// pool, rebuilt after a failure within a budget: after six failures in a
// row UDP is off until one of its streams is answered again.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"

class QVAnyTLSClient;

class QVAnyTLSAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    // Failures in a row after which UDP is unavailable.
    static constexpr int64_t kUDPFailureLimit = 6;

    static std::shared_ptr<QVAnyTLSAdapterFactory> initWithHost(
        std::string host, int64_t port, const std::string& password,
        const QVPolicyTransferOptions& transfterOption);

    bool udpAvailable() override;
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket() const;
    void setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter);

    // ---- QVUDPAdapterFactoryDelegate --------------------------------------
    // A stream of the UDP adapter was answered by the server.
    void didConnect(QVBaseUDPAdapter* adapter) override;
    // The UDP adapter lost its session.
    void didDisconnect(QVBaseUDPAdapter* adapter) override;

    const std::shared_ptr<QVAnyTLSClient>& client() const { return client_; }
    int64_t udpFailCount() const { return udpFailCount_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionAnyTLS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::shared_ptr<QVUDPAdapterFactoryDelegate> sharedDelegate();

    std::shared_ptr<QVAnyTLSClient> client_;
    std::atomic<int64_t> udpFailCount_{0};
    mutable std::mutex udpLock_;  // udpSocket_
    std::shared_ptr<QVBaseUDPAdapter> udpSocket_;
};
