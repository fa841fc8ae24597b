#pragma once
// The policy factory of a VLESS policy (policy type 10). Every TCP connection
// gets a VLESS adapter socket over the policy's transport (TLS, WebSocket, or
// the XTLS socket when "xtls" is on), with Vision padding for the flow
// "xtls-rprx-vision"; all UDP flows of the policy share one VLESS UDP
// adapter, made on first use, which opens a UDP-mode VLESS stream per flow.
// The gRPC, XHTTP and REALITY transports come with the stream transports:
// until then a policy that asks for one is refused.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVSharedUDPAdapter.h"
#include "QVVLESSAdapterSocket.h"

class QVVLESSAdapterFactory : public QVAdapterFactory {
public:
    static std::shared_ptr<QVVLESSAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& uuid,
        const QVPolicyTransferOptions& transfterOption);

    bool udpAvailable() override { return true; }
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    // A new unwrapped leg with the policy's settings, for one UDP flow; none
    // when the policy's transport is unavailable.
    std::shared_ptr<QVVLESSAdapterSocket> newUDPStreamSocket();
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    // The one UDP adapter of the policy, made on first use.
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;

    // The settings handed to every leg.
    QVVLESSSettings settings() const;
    // "gRPC", "XHTTP" or "REALITY" when the policy asks for a transport this
    // build cannot carry yet; else empty.
    const std::string& unavailableTransport() const { return unavailableTransport_; }

    static int64_t logSectionOfClass() { return QVLogSectionVLESS; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::shared_ptr<QVVLESSAdapterSocket> newLeg();

    QVVLESSSettings settings_;  // server host and port are the base's
    std::string unavailableTransport_;
    QVSharedUDPAdapter udp_;
};
