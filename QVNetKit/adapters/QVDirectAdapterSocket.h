#pragma once
// The outbound leg of a DIRECT connection: connects its transport straight
// to the destination (the resolved address when the session has one, else
// the host name) and is ready to forward as soon as it is started.

#include "QVAdapterSocket.h"

class QVDirectAdapterSocket : public QVAdapterSocket {
public:
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // No handshake: ready at once, synchronously.
    void startAdapter() override;
    // Bytes pass unchanged: the stream's end is the payload's end.
    bool carriesHalfClose() const override { return true; }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;

    static int64_t logSectionOfClass() { return QVLogSectionDirect; }
    int64_t logSection() const override { return logSectionOfClass(); }
};
