#pragma once
// The policy factory of a Trojan policy. Every TCP connection gets a Trojan
// adapter socket over the policy's transport (the engine's TLS client or
// the platform TLS, optionally under a WebSocket); all UDP flows of the
// policy share one Trojan UDP adapter, made on first use, which travels over
// the same transport on TCP connections of its own, always with TLS. A failed UDP adapter
// switches UDP off for the policy until a reload builds a new factory.
//
// The gRPC and XHTTP transports come with the stream transports: a policy
// that asks for one is read as configured, and its TCP connections are
// refused with a warning instead of leaving over another transport.

#include <memory>
#include <string>

#include "QVAdapterFactory.h"
#include "QVBaseUDPAdapter.h"
#include "QVSharedUDPAdapter.h"
#include "QVTrojanAdapterSocket.h"

class QVTrojanUDPAdapter;

class QVTrojanAdapterFactory : public QVAdapterFactory, public QVUDPAdapterFactoryDelegate {
public:
    static std::shared_ptr<QVTrojanAdapterFactory> initHost(
        std::string host, int64_t port, const std::string& password,
        const QVPolicyTransferOptions& transfterOption);

    // The wire credential: lower-case hex of SHA-224 over the UTF-8 password.
    static std::string credentialForPassword(const std::string& password);

    std::shared_ptr<QVAdapterSocket> getAdapterSocket() override;
    bool udpAvailable() override { return !udp_.failed(); }
    std::shared_ptr<QVBaseUDPAdapter> getUDPAdapter() override;
    std::shared_ptr<QVBaseUDPAdapter> newUDPAdapterThroughUpstream(
        std::shared_ptr<QVAdapterFactory> upstream,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate) override;
    // The shared UDP adapter, made once on first use.
    std::shared_ptr<QVTrojanUDPAdapter> udpSocket();
    void setUdpSocket(std::shared_ptr<QVTrojanUDPAdapter> adapter);
    // The shared adapter gave up: UDP is off for good; the adapter is kept.
    void didDisconnect(QVBaseUDPAdapter* adapter) override { udp_.adapterGaveUp(adapter); }
    bool UDPFail() const { return udp_.failed(); }

    // The settings handed to every TCP leg (server, credential, TLS,
    // WebSocket, fingerprint, ECH).
    QVTrojanSettings settings() const;
    const std::string& udpFingerprint() const { return udpFingerprint_; }
    // The transport the policy asked for that cannot be built yet ("gRPC",
    // "XHTTP"), or empty.
    const std::string& unavailableTransport() const { return unavailableTransport_; }

    static int64_t logSectionOfClass() { return QVLogSectionTrojan; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVTrojanSettings settings_;  // server host and port are the base's
    std::string udpFingerprint_;
    std::string unavailableTransport_;
    QVSharedUDPAdapter udp_;
};
