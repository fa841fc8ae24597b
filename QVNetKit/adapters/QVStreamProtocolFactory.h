#pragma once
// What the VMess and VLESS policy factories share: legs made from one
// settings value, a refusal of transports this build cannot carry yet, and
// one UDP adapter per policy, made on first use, whose streams are UDP-mode
// legs of the same policy (through the policy's underlying proxy when it has
// one).
//
// Derived (CRTP) names the protocol (`kProtocol`) and is what the UDP
// adapter holds weakly; Socket is made with `initWithSettings(Settings)`;
// UDPAdapter with `initWithFactory(weak Derived)`.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "QVSharedUDPAdapter.h"
#include "QVStreamTransport.h"

template <class Derived, class Settings, class Socket, class UDPAdapter>
class QVStreamProtocolFactory : public QVAdapterFactory {
public:
    bool udpAvailable() override { return true; }

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override {
        if (!unavailableTransport_.empty())
            return QVStreamTransportRefusal(*this, Derived::kProtocol, name, unavailableTransport_);
        return wrapMuxAdapterIfNeeded(newLeg());
    }
    // A new unwrapped leg with the policy's settings, for one UDP flow; none
    // when the policy's transport is unavailable.
    std::shared_ptr<Socket> newUDPStreamSocket() {
        return unavailableTransport_.empty() ? newLeg() : nullptr;
    }
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate>) override {
        auto adapter =
            UDPAdapter::initWithFactory(std::static_pointer_cast<Derived>(shared_from_this()));
        adapter->setName(name);
        adapter->setUnderlyingProxyFactory(std::move(upstream));
        return adapter;
    }
    // The one UDP adapter of the policy, made on first use.
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override {
        return udp_.adapter(
            [this] { return newUDPAdapterThroughUpstream(underlyingProxyFactory(), {}); });
    }

    // The settings handed to every leg.
    Settings settings() const {
        Settings s = settings_;
        s.serverHost = serverHost();
        s.serverPort = serverPort;
        return s;
    }
    // The transport the policy asks for that this build cannot carry yet, or
    // empty.
    const std::string& unavailableTransport() const { return unavailableTransport_; }

protected:
    // The options every protocol of the family takes the same way; the
    // constructor of Derived adds its own and then calls
    // `afterInitWithTransferOptions`.
    void takeOptions(std::string host, int64_t port, const QVPolicyTransferOptions& options,
                     uint64_t policyType, bool realityCounts) {
        udpChainingSupported = true;
        settings_.takeOptions(host, port, options);
        setServerHost(std::move(host));
        serverPort = port;
        unavailableTransport_ = QVStreamTransportUnavailable(options, realityCounts);
        usesConnectionPool = options.mux && options.connectionPoolMuxAllowed();
        refusedFingerprint =
            options.refusedFingerprintForPolicyType(policyType).value_or(std::string());
    }

    Settings settings_;  // server host and port are the base's

private:
    std::shared_ptr<Socket> newLeg() {
        auto socket = Socket::initWithSettings(settings());
        socket->setName(name);
        return socket;
    }

    std::string unavailableTransport_;
    QVSharedUDPAdapter udp_;
};
