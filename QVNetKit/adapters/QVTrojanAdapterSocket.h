#pragma once
// The outbound TCP leg of a Trojan policy. It stacks the policy's transport
// on its base socket (see QVTransportStack.h), connects the stack to the
// Trojan server and writes the Trojan request for the session's destination;
// from then on bytes pass unchanged both ways. The server answers nothing:
// the leg is ready to forward once the request has been written.

#include <atomic>
#include <memory>
#include <string>

#include "QVAdapterSocket.h"
#include "QVTransportStack.h"

// The settings of one Trojan policy, as its factory hands them to each leg.
struct QVTrojanSettings : QVTransportSettings {
    // The wire credential: lower-case hex SHA-224 of the password (56 characters).
    std::string password;
};

class QVTrojanAdapterSocket : public QVAdapterSocket {
public:
    enum InternalStatus : uint64_t {
        Created = 0,
        Opening = 1,
        Ready = 2,
    };

    static std::shared_ptr<QVTrojanAdapterSocket> initWithSettings(QVTrojanSettings settings);

    uint64_t internalStatus() const { return internalStatus_.load(); }
    const QVTrojanSettings& settings() const { return settings_; }

    // Builds the transport stack over the base socket and connects it.
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    // Writes the request; ready once it is written.
    void startAdapter() override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    bool noNETCP() const override { return true; }

    // The request: credential, CR LF, 01 (connect), the destination as a
    // SOCKS5 address and port, CR LF. Empty when the destination cannot be
    // written (no host, port 0, a name longer than 255 octets).
    std::vector<uint8_t> _handShakeData() const;

    static int64_t logSectionOfClass() { return QVLogSectionTrojan; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVTrojanSettings settings_;
    std::atomic<uint64_t> internalStatus_{Created};
};
