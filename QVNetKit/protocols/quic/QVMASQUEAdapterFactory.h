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
class QVMASQUEPooledConnection;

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
    // With `mux`, the first adapter whose own CONNECT is answered lends its
    // QUIC connection to a new pooled connection of the policy; YES when the
    // pool took it. While that connection lives no other seed is adopted.
    bool registerQUICSocketFromAdapter(const std::shared_ptr<QVMASQUEAdapterSocket>& adapter);
    std::shared_ptr<QVMASQUEPooledConnection> pooledConnection() const;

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

    mutable std::mutex poolLock_;  // pooledConnection_
    std::weak_ptr<QVMASQUEPooledConnection> pooledConnection_;

    mutable std::mutex udpLock_;  // the fields below
    double udpRebuildBlockedUntil_ = 0;
    std::shared_ptr<QVBaseUDPAdapter> udpSocket_;
};
