#pragma once
// The policy factory of a MASQUE policy (policy type 17). Every proxied TCP
// connection gets a MASQUE adapter socket: an HTTP/3 CONNECT request stream
// on a QUIC connection of its own, or a stream the connection pool hands
// out. MASQUE pools by itself and is never wrapped in the generic stream
// multiplexer.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"

class QVMASQUEAdapterSocket;

class QVMASQUEAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    // `mode` is 1 when the policy's MASQUE mode is "tcp", else 0; adapter
    // sockets always send the plain CONNECT whatever it is.
    static std::shared_ptr<QVMASQUEAdapterFactory> initWithHost(
        std::string host, int64_t port, const std::string& token, uint64_t mode,
        const QVPolicyTransferOptions& transfterOption);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    std::shared_ptr<QVAdapterSocket> wrapMuxAdapterIfNeeded(
        std::shared_ptr<QVAdapterSocket> socket) override {
        return socket;
    }
    // Whether the adapter's QUIC connection now belongs to a pooled
    // connection of the policy. Always NO for now: the pooled connection
    // that would adopt it is not built yet, so every adapter keeps its own.
    bool registerQUICSocketFromAdapter(const std::shared_ptr<QVMASQUEAdapterSocket>& adapter);

    // UDP flows go through one UDP adapter of the policy, built on first
    // use; once it reports its loss it is dropped, and none is built for
    // the following 2 seconds of engine time.
    bool udpAvailable() override { return true; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket();
    void setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter);
    double udpRebuildBlockedUntil() const;

    // ---- QVUDPAdapterFactoryDelegate ------------------------------------------
    void didConnect(QVBaseUDPAdapter*) override {}
    void didDisconnect(QVBaseUDPAdapter* adapter) override;

    const std::string& token() const { return token_; }
    uint64_t mode() const { return mode_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    const std::string& certFingerprint() const { return certFingerprint_; }
    const std::vector<std::string>& alpn() const { return alpn_; }

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::shared_ptr<QVMASQUEAdapterSocket> newAdapterSocket();

    std::string token_;
    uint64_t mode_ = 0;
    std::string peerName_;
    bool skipVerify_ = false;
    std::string certFingerprint_;
    std::vector<std::string> alpn_;

    mutable std::mutex udpLock_;  // the fields below
    double udpRebuildBlockedUntil_ = 0;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket_;
};
