#pragma once
// The policy factory of SOCKS5 and SOCKS5-TLS policies: every connection
// gets a SOCKS5 adapter socket towards the policy's server, named after the
// policy; every UDP flow of the policy goes through one shared SOCKS5 UDP
// adapter (UDP ASSOCIATE), made on first use. When that adapter gives up,
// UDP is off for the policy until a configuration reload builds a new
// factory: datagrams are then refused, never sent directly.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVProxyLegSettings.h"
#include "QVSharedUDPAdapter.h"

class QVSocks5UDPAdapter;

class QVSocks5AdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    // TLS from the options' `tls` (SOCKS5-TLS); the TLS server name is the
    // options' `sni` when set, else the host.
    static std::shared_ptr<QVSocks5AdapterFactory> initHost(
        std::string host, int64_t port, std::string username, std::string password,
        const QVPolicyTransferOptions& transfterOption);
    // The same with default options.
    static std::shared_ptr<QVSocks5AdapterFactory> initHost(std::string host, int64_t port,
                                                            std::string username = {},
                                                            std::string password = {});

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return !udp_.failed(); }
    // Null once UDP failed, else the shared adapter.
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    // The shared UDP adapter, made once on first use (through the upstream
    // when there is one).
    std::shared_ptr<QVSocks5UDPAdapter> udpSocket();

    // The shared adapter gave up: UDP is off for good; the adapter is kept.
    void didDisconnect(QVBaseUDPAdapter* adapter) override { udp_.adapterGaveUp(adapter); }
    bool UDPFail() const { return udp_.failed(); }

    const std::string& peerName() const { return leg_.peerName; }
    bool enableTLS() const { return leg_.enableTLS; }

    static int64_t logSectionOfClass() { return QVLogSectionSocks5Proxy; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVProxyLegSettings leg_;
    QVSharedUDPAdapter udp_;
};
