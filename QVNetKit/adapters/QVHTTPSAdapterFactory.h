#pragma once
// The policy factory of HTTP and HTTPS policies (they differ only in the TLS
// option): every connection gets an HTTPS adapter socket that tunnels with
// CONNECT through the policy's proxy. HTTP proxies carry no UDP.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVProxyLegSettings.h"

class QVHTTPSAdapterFactory : public QVAdapterFactory {
public:
    // The TLS server name is the options' `sni` when set, else the host.
    static std::shared_ptr<QVHTTPSAdapterFactory> initHost(
        std::string host, int64_t port, std::string username, std::string password,
        const QVPolicyTransferOptions& transfterOption);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return false; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return nullptr; }

    const std::string& username() const { return leg_.username; }
    const std::string& peerName() const { return leg_.peerName; }
    bool enableTLS() const { return leg_.enableTLS; }

    static int64_t logSectionOfClass() { return QVLogSectionHTTPProxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVProxyLegSettings leg_;
};
