#pragma once
// The outbound leg of one proxied TCP connection of a Hysteria2 policy. It
// either dials a QUIC connection of its own, authenticates on it with one
// HTTP/3 POST and opens one bidirectional stream with a TCP request, or it
// runs over a stream of the policy's pooled connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QVAdapterSocket.h"
#include "QVPooledConnection.h"
#include "QVQUICRawSocket.h"

class QVHysteria2AdapterFactory;

class QVHysteria2AdapterSocket : public QVAdapterSocket,
                                 public QVQUICRawSocketDelegate,
                                 public QVSocketDelegate {
public:
    enum : uint64_t { InternalIdle = 0, InternalAuthenticating = 1, InternalEstablished = 2 };

    static std::shared_ptr<QVHysteria2AdapterSocket> initWithHost(
        std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
        std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, uint64_t upMbps,
        uint64_t downMbps);

    // ---- QVAdapterSocket ----------------------------------------------------
    void initInternalSocket() override;
    bool supportsUnderlyingProxy() const override { return true; }
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void readData() override {}
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    bool isDisconnected() const override;
    bool isCancelled() const override;

    // ---- From the QUIC socket (QVTCPSocketDelegate) ---------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // ---- From the pool stream (QVSocketDelegate) ------------------------------
    void didConnectWith(QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t length, bool isSend) override;

    // ---- QVQUICRawSocketDelegate (registered streams) -------------------------
    uint32_t respondsTo() const override;
    bool respondsTo(QVSocketCapability capability) const override {
        return QVAdapterSocket::respondsTo(capability);
    }
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                      QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;

    // ---- Accessors ------------------------------------------------------------
    std::shared_ptr<QVMuxStream> poolStream() const;
    void setPoolStream(std::shared_ptr<QVMuxStream> stream);
    std::string poolRouteSignature() const;
    void setPoolRouteSignature(std::string signature);
    std::shared_ptr<QVHysteria2AdapterFactory> factory() const;
    void setFactory(std::weak_ptr<QVHysteria2AdapterFactory> factory);
    uint64_t internalStatus() const;
    bool registeredToPool() const;

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVHysteria2AdapterSocket() = default;
    std::shared_ptr<QVHysteria2AdapterSocket> sharedSelf();
    void _sendHTTP3Auth();
    void _handleAuthBytes(std::vector<uint8_t> data);
    void _tryParseAuthResponse();
    void _sendTCPRequest();
    void _tryParseTCPResponse();
    void _finishDisconnectWithError(const std::optional<QVError>& error);
    void _failAuthenticationWithError(const std::optional<QVError>& error);
    void closeOwn(bool force);
    void notifyPoolReadyIfDue();

    std::string serverHost_;
    int64_t serverPort_ = 0;
    std::string auth_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::vector<uint8_t> obfsKey_;
    uint64_t downMbps_ = 0;

    mutable std::mutex h2Lock_;  // every field below
    uint64_t internalStatus_ = InternalIdle;
    int64_t authStreamID_ = -1;
    int64_t dataStreamID_ = -1;
    std::vector<uint8_t> responseBuffer_;
    bool tcpResponseParsed_ = false;
    bool registeredToPool_ = false;
    bool poolStreamReady_ = false;
    bool poolReadyNotified_ = false;
    bool finished_ = false;
    bool tcpRequestClaimed_ = false;
    std::shared_ptr<QVMuxStream> poolStream_;
    std::string poolRouteSignature_;
    std::weak_ptr<QVHysteria2AdapterFactory> factory_;
    std::atomic<int64_t> nextWriteTag_{0};
};
