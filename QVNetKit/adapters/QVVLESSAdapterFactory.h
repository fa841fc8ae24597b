#pragma once
// The policy factory of a VLESS policy (policy type 10). Every TCP connection
// gets a VLESS adapter socket over the policy's transport (TLS, WebSocket, or
// the XTLS socket when "xtls" is on), with Vision padding for the flow
// "xtls-rprx-vision"; all UDP flows of the policy share one VLESS UDP
// adapter, made on first use, which opens a UDP-mode VLESS stream per flow.
// With REALITY options the REALITY layer carries the leg in place of TLS.
// The gRPC and XHTTP transports come with the stream transports: until then
// a policy that asks for one is refused.

#include <memory>
#include <string>

#include "QVStreamProtocolFactory.h"
#include "QVVLESSAdapterSocket.h"
#include "QVVLESSUDPAdapter.h"

class QVVLESSAdapterFactory
    : public QVStreamProtocolFactory<QVVLESSAdapterFactory, QVVLESSSettings, QVVLESSAdapterSocket,
                                     QVVLESSUDPAdapter> {
public:
    static constexpr const char* kProtocol = "VLESS";

    static std::shared_ptr<QVVLESSAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& uuid,
        const QVPolicyTransferOptions& transfterOption);

    // Pooled connections of the policy speak the XTLS mux framing.
    std::shared_ptr<QVAdapterSocket> wrapMuxAdapterIfNeeded(
        std::shared_ptr<QVAdapterSocket> socket) override;

    static int64_t logSectionOfClass() { return QVLogSectionVLESS; }
    int64_t logSection() const override { return logSectionOfClass(); }
};
