#pragma once
// The UDP flows of one Hysteria2 policy over one QUIC connection of its
// own: each datagram travels in one or more QUIC datagrams as Hysteria2 UDP
// messages, flows told apart by 32-bit session IDs, replies sent in
// fragments reassembled.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVBaseUDPAdapter.h"
#include "QVHysteria2UDPDefragmenter.h"
#include "QVLogManager.h"
#include "QVQUICRawSocket.h"

class QVAdapterFactory;
class QVUDPFlowStore;
class QVUDPFlowSession;

class QVHysteria2UDPAdapter : public QVBaseUDPAdapter,
                              public QVQUICRawSocketDelegate,
                              public QVLogProtocol {
public:
    static constexpr size_t kSingleMessageLimit = 1100;

    static std::shared_ptr<QVHysteria2UDPAdapter> initWithHost(
        std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
        std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, uint64_t upMbps,
        uint64_t downMbps, std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    ~QVHysteria2UDPAdapter() override;

    static std::optional<std::vector<std::vector<uint8_t>>> messagesForPayload(
        std::span<const uint8_t> payload, uint32_t sessionID, uint16_t packetID,
        const std::string& address, uint64_t maxDatagramLength);

    void disconnect() override;

    // ---- QVQUICRawSocketDelegate --------------------------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket* sock) override;
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t dgramID,
                            QVQUICRawSocket* sock) override;

    std::shared_ptr<QVQUICRawSocket> socket() const { return socket_; }
    std::shared_ptr<QVUDPFlowStore> flowStore() const { return flowStore_; }
    QVHysteria2UDPDefragmenter& defragmenter() { return defragmenter_; }
    size_t flowCount() const;

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    QVHysteria2UDPAdapter() = default;
    void _sendHTTP3Auth();
    void _tryParseAuthResponse();
    void _handleDatagram(const std::vector<uint8_t>& datagram);

    std::shared_ptr<QVQUICRawSocket> socket_;
    std::string host_;
    int64_t port_ = 0;
    std::string auth_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::vector<uint8_t> obfsKey_;
    uint64_t downMbps_ = 0;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    std::shared_ptr<QVUDPFlowStore> flowStore_;
    uint64_t flowTimerObserver_ = 0;
    QVHysteria2UDPDefragmenter defragmenter_;

    mutable std::mutex lock_;  // the fields below
    int64_t controlStreamID_ = -1;
    int64_t requestStreamID_ = -1;
    std::vector<uint8_t> responseBuffer_;
    bool authenticated_ = false;
    uint32_t sessionIDCounter_ = 1;
    uint16_t packetIDCounter_ = 0;
    std::map<uint32_t, std::shared_ptr<QVUDPFlowSession>> flowsBySessionID_;
};
