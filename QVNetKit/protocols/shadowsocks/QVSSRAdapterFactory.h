#pragma once
// The policy factory of every Shadowsocks-family policy: classic Shadowsocks
// (stream and AEAD methods), ShadowsocksR (protocol and obfuscation members)
// and Shadowsocks 2022 ("2022-blake3-…"). Each TCP connection gets its own
// adapter socket on its own serial queue, the classic or the 2022 one by
// method, over the policy's optional WebSocket transport (its settings read
// once here, its layers stacked per connection by QVTransportStack);
// all UDP flows share one UDP adapter made on first use. A UDP adapter that
// gives up switches UDP off for the policy until a reload.
//
// A method no adapter knows is refused: its connections fail closed with a
// warning instead of leaving unencrypted. With UDP over TCP every UDP flow rides
// a stream connection of the policy itself (QVUDPOverTCPAdapter).

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVSharedUDPAdapter.h"

struct QVTransportSettings;

class QVSSRAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    static std::shared_ptr<QVSSRAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& method, const std::string& password,
        const std::string& protocol, const std::string& protocolParam, const std::string& obfs,
        const std::string& obfsParam, const QVPolicyTransferOptions& transfterOption);

    // Whether a method name (any case) has an adapter.
    static bool isSupportedMethod(const std::string& method);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    // A new stream adapter, never wrapped for the connection pool.
    std::shared_ptr<QVAdapterSocket> _newStreamSocket();
    bool udpAvailable() override;
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    // The shared UDP adapter, made on first use.
    std::shared_ptr<QVBaseUDPAdapter> udpSocket();
    void setUdpSocket(std::shared_ptr<QVBaseUDPAdapter> adapter);
    void didDisconnect(QVBaseUDPAdapter* adapter) override { udp_.adapterGaveUp(adapter); }
    bool UDPFail() const { return udp_.failed(); }

    const std::string& method() const { return method_; }
    const std::string& obfs() const { return obfs_; }
    const std::string& obfsParam() const { return obfsParam_; }
    bool tfo() const { return tfo_; }
    bool udpOverTCP() const { return udpOverTCP_; }
    int64_t udpOverTCPVersion() const { return udpOverTCPVersion_; }
    // The WebSocket transport's settings, null without WebSocket.
    const std::shared_ptr<const QVTransportSettings>& transportSettings() const {
        return transportSettings_;
    }

    static int64_t logSectionOfClass() { return QVLogSectionSSR; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::string method_;
    std::string password_;
    std::string protocol_;
    std::string protocolParam_;
    std::string obfs_;
    std::string obfsParam_;
    bool tfo_ = false;
    bool udpOverTCP_ = false;
    int64_t udpOverTCPVersion_ = 0;
    std::shared_ptr<const QVTransportSettings> transportSettings_;
    QVSharedUDPAdapter udp_;
};
