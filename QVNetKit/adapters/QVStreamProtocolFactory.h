#pragma once
// What the VMess and VLESS policy factories share: legs made from one
// settings value, a refusal of transports this build cannot carry yet, and
// one UDP adapter per policy, made on first use, whose streams are UDP-mode
// legs of the same policy (through the policy's underlying proxy when it has
// one). The free functions below serve Trojan too: a leg's stack comes from
// the transport builder (QVTransportStack.h), and a policy whose transport
// cannot be carried gets an inert leg instead of leaving over another one.
//
// Derived (CRTP) names the protocol (`kProtocol`) and is what the UDP
// adapter holds weakly; Socket is made with `initWithSettings(Settings)`;
// UDPAdapter with `initWithFactory(weak Derived)`.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVPolicyTransferOptions.h"
#include "QVSharedUDPAdapter.h"
#include "QVTransportStack.h"

class QVAdapterSocket;
class QVLogProtocol;

// Stacks the policy's transport over `adapter`'s socket, makes the adapter
// the delegate and the owner of the top layer, and connects the stack to the
// server. Nothing happens without a socket.
void QVConnectLegTransport(QVAdapterSocket& adapter, const QVTransportSettings& settings,
                           const QVTransportSecurityLayer& protocolLayer = nullptr);

// The inert leg a factory hands out for a policy whose transport this build
// cannot carry yet, named after the policy, with a warning in `factory`'s
// section.
std::shared_ptr<QVAdapterSocket> QVUnavailableTransportLeg(const QVLogProtocol& factory,
                                                           const char* protocol,
                                                           const std::string& policyName,
                                                           const std::string& transport);

template <class Derived, class Settings, class Socket, class UDPAdapter>
class QVStreamProtocolFactory : public QVAdapterFactory {
public:
    bool udpAvailable() override { return true; }

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override {
        if (!unavailableTransport_.empty())
            return QVUnavailableTransportLeg(*this, Derived::kProtocol, name,
                                             unavailableTransport_);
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
    // `afterInitWithTransferOptions`. REALITY options count only for the
    // types that carry REALITY (`carriesREALITY`); the others ignore them.
    void takeOptions(std::string host, int64_t port, const QVPolicyTransferOptions& options,
                     uint64_t policyType, bool carriesREALITY) {
        udpChainingSupported = true;
        static_cast<QVTransportSettings&>(settings_) =
            QVTransportSettings::fromOptions(host, port, options);
        if (!carriesREALITY) settings_.reality = false;
        setServerHost(std::move(host));
        serverPort = port;
        unavailableTransport_ = QVTransportUnavailable(options);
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
