#pragma once
// The outbound TCP leg of a TUIC v5 policy. Every connection dials a QUIC
// connection of its own, authenticates it with the policy's UUID and a token
// exported from the connection's TLS session, sends one Connect command on a
// new bidirectional stream and relays on that stream. It is ready to forward
// as soon as the first of those two writes is handed to QUIC; the server
// sends no answer first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVAdapterSocket.h"

class QVQUICSocket;

class QVTUICAdapterSocket : public QVAdapterSocket {
public:
    static std::shared_ptr<QVTUICAdapterSocket> initWithHost(std::string host, int64_t port,
                                                             std::string uuid, std::string password,
                                                             const std::string& peerName,
                                                             bool skipVerify,
                                                             const std::vector<std::string>& alpn);
    ~QVTUICAdapterSocket() override;

    // ---- Relay leg --------------------------------------------------------
    void initInternalSocket() override;
    bool supportsUnderlyingProxy() const override { return true; }
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;

    // ---- Transport callbacks ----------------------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    // Bytes of the connect stream.
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID);
    // The server ended the connect stream: its destination closed.
    void didReceiveStreamFINForStreamID(int64_t streamID);

    const std::string& serverHost() const { return serverHost_; }
    int64_t serverPort() const { return serverPort_; }
    const std::string& uuidString() const { return uuidString_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    uint64_t internalStatus() const { return internalStatus_.load(); }
    bool handshakeSent() const { return handshakeSent_.load(); }
    int64_t authStreamID() const { return authStreamID_.load(); }
    int64_t connectStreamID() const { return connectStreamID_.load(); }

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    class StreamReceiver;
    QVTUICAdapterSocket() = default;

    std::shared_ptr<QVQUICSocket> quicSocket() const;
    void _sendHandshakeIfPossible();
    std::optional<std::vector<uint8_t>> _authenticateCommandForSocket(QVQUICSocket& socket);
    std::optional<std::vector<uint8_t>> _connectCommand();
    std::optional<std::vector<uint8_t>> _tokenForSocket(QVQUICSocket& socket,
                                                        const std::vector<uint8_t>& uuidData,
                                                        const std::string& passwordData);

    std::string serverHost_;
    int64_t serverPort_ = 0;
    std::string uuidString_;
    std::string password_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::atomic<uint64_t> internalStatus_{0};
    std::atomic<bool> handshakeSent_{false};
    std::atomic<int64_t> authStreamID_{-1};
    std::atomic<int64_t> connectStreamID_{-1};
    // Tags of the relayed writes; the two commands use 1 and 2, so that one
    // completion is reported for each relayed write and none for them.
    std::atomic<int64_t> nextWriteTag_{3};
    std::shared_ptr<StreamReceiver> receiver_;
};
