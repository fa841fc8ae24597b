#pragma once
// The outbound TCP leg of a VMess policy (AEAD header, alterId 0). It stacks
// the policy's transport on its base socket (see QVTransportStack.h) and
// connects it; VMess needs no round trip before payload, so the leg is ready
// as soon as it is started and the request header leaves with the first
// payload. Every payload passes through the connection's VMess processor on
// the way out and every received byte on the way in; a response that fails
// authentication, or either direction reaching the AEAD chunk limit (see
// QVVMessProcessor), closes the leg.
//
// In UDP mode (the stream under the VMess UDP adapter) the request carries
// the UDP command, each written datagram becomes one chunk and each opened
// response chunk is handed on as one datagram (`didReadDatagram`); the leg
// then reads on by itself, so its owner never asks for datagrams.

#include <atomic>
#include <memory>
#include <string>

#include "QVAdapterSocket.h"
#include "QVTransportStack.h"
#include "QVVMessProcessor.h"

// The settings of one VMess policy, as its factory hands them to each leg.
struct QVVMessSettings : QVTransportSettings {
    std::string method;  // the policy's method text
    std::string uuid;    // the user id text
};

class QVVMessAdapterSocket : public QVAdapterSocket {
public:
    enum InternalStatus : uint64_t {
        Created = 0,
        Opening = 1,
        Ready = 2,
    };

    static std::shared_ptr<QVVMessAdapterSocket> initWithSettings(QVVMessSettings settings);

    // Builds the transport stack over the base socket and connects it.
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Ready at once for a session with a destination the header can carry;
    // closes otherwise.
    void startAdapter() override;
    // Encrypts and writes; the payload length is what is reported.
    void write(std::vector<uint8_t> data) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    bool noNETCP() const override { return true; }

    bool udpMode() const { return udpMode_.load(); }
    void setUdpMode(bool udpMode) { udpMode_ = udpMode; }
    uint64_t internalStatus() const { return internalStatus_.load(); }
    // The security number from the method text; -1 when not recognised.
    int64_t method() const { return method_; }
    const QVVMessSettings& settings() const { return settings_; }
    const QVVMessProcessor* processor() const { return processor_.get(); }
    QVVMessProcessor* processorForTesting() { return processor_.get(); }

    static int64_t logSectionOfClass() { return QVLogSectionVMess; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    // Asks for more bytes, or closes when the response failed.
    void readMoreOrClose();
    // Closes when the response failed or ended at its chunk limit.
    bool closeIfResponseEnded();

    QVVMessSettings settings_;
    int64_t method_ = -1;
    std::unique_ptr<QVVMessProcessor> processor_;
    std::atomic<uint64_t> internalStatus_{Created};
    std::atomic<bool> udpMode_{false};
};
