#pragma once
// The policy factory of HTTP and HTTPS policies (they differ only in the TLS
// option): every connection gets an HTTPS adapter socket that tunnels with
// CONNECT through the policy's proxy. HTTP proxies carry no UDP.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"

class QVHTTPSAdapterFactory : public QVAdapterFactory {
public:
    // The TLS server name is the options' `sni` when set, else the host.
    static std::shared_ptr<QVHTTPSAdapterFactory> initHost(
        std::string host, int64_t port, std::string username, std::string password,
        const QVPolicyTransferOptions& transfterOption);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return false; }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override { return nullptr; }

    const std::string& username() const { return username_; }
    const std::string& peerName() const { return peerName_; }
    bool enableTLS() const { return enableTLS_; }

    static int64_t logSectionOfClass() { return QVLogSectionHTTPProxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::string username_;
    std::string password_;
    std::string peerName_;
    bool enableTLS_ = false;
    bool skipVerify_ = false;
    bool tfo_ = false;
};
