#pragma once
// The policy factory of a VMess policy (policy type 9). Every TCP connection
// gets a VMess adapter socket over the policy's transport; all UDP flows of
// the policy share one VMess UDP adapter, made on first use, which opens a
// UDP-mode VMess stream per flow (through the policy's underlying proxy when
// it has one). The gRPC and XHTTP transports come with the stream
// transports: until then a policy that asks for one is refused.

#include <memory>
#include <string>

#include "QVStreamProtocolFactory.h"
#include "QVVMessAdapterSocket.h"
#include "QVVMessUDPAdapter.h"

class QVVMessAdapterFactory
    : public QVStreamProtocolFactory<QVVMessAdapterFactory, QVVMessSettings, QVVMessAdapterSocket,
                                     QVVMessUDPAdapter> {
public:
    static constexpr const char* kProtocol = "VMess";

    static std::shared_ptr<QVVMessAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& method, const std::string& uuid,
        const QVPolicyTransferOptions& transfterOption);

    // Pooled connections of the policy speak smux.
    std::shared_ptr<QVAdapterSocket> wrapMuxAdapterIfNeeded(
        std::shared_ptr<QVAdapterSocket> socket) override;

    static int64_t logSectionOfClass() { return QVLogSectionVMess; }
    int64_t logSection() const override { return logSectionOfClass(); }
};
