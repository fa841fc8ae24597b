#pragma once
// The policy factory of a VMess policy (policy type 9). Every TCP connection
// gets a VMess adapter socket over the policy's transport; all UDP flows of
// the policy share one VMess UDP adapter, made on first use, which opens a
// UDP-mode VMess stream per flow (through the policy's underlying proxy when
// it has one). The gRPC and XHTTP transports come with the stream
// transports: until then a policy that asks for one is refused.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVSharedUDPAdapter.h"
#include "QVVMessAdapterSocket.h"

class QVVMessAdapterFactory : public QVAdapterFactory {
public:
    static std::shared_ptr<QVVMessAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& method, const std::string& uuid,
        const QVPolicyTransferOptions& transfterOption);

    bool udpAvailable() override { return true; }
    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    // A new unwrapped leg with the policy's settings, for one UDP flow; none
    // when the policy's transport is unavailable.
    std::shared_ptr<QVVMessAdapterSocket> newUDPStreamSocket();
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    // The one UDP adapter of the policy, made on first use.
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;

    // The settings handed to every leg.
    QVVMessSettings settings() const;
    // "gRPC" or "XHTTP" when the policy asks for a transport this build
    // cannot carry yet; else empty.
    const std::string& unavailableTransport() const { return unavailableTransport_; }

    static int64_t logSectionOfClass() { return QVLogSectionVMess; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    std::shared_ptr<QVVMessAdapterSocket> newLeg();

    QVVMessSettings settings_;  // server host and port are the base's
    std::string unavailableTransport_;
    QVSharedUDPAdapter udp_;
};
