#pragma once
// The inert leg factories hand back when a policy or a chain is refused:
// every operation does nothing, it never calls its delegate, and it answers
// cancelled and disconnected from the start, so the owner discards it and
// fails the connection closed instead of dialling anywhere.

#include "QVAdapterSocket.h"

class QVFailAdapterSocket : public QVAdapterSocket {
public:
    void initInternalSocket() override {}
    void openSocketWith(std::shared_ptr<QVConnectSession>) override {}
    void startAdapter() override {}
    void readData() override {}
    void write(std::vector<uint8_t>) override {}
    void disconnect() override {}
    void forceDisconnect() override {}
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) override {}
    bool isCancelled() const override { return true; }
    bool isDisconnected() const override { return true; }
    bool noNETCP() const override { return false; }
};
