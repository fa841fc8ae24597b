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

class QVMASQUEAdapterSocket;

class QVMASQUEAdapterFactory : public QVAdapterFactory {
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

    // UDP flows (connect-udp) are not carried yet.
    bool udpAvailable() override { return false; }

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
};
