#pragma once
// The outbound leg of one proxied TCP connection of a MASQUE policy: one
// HTTP/3 CONNECT request stream whose DATA frames carry the connection's
// bytes. The stream is either on a QUIC connection the adapter dials itself
// (it sends the client preamble and the CONNECT and waits for a 2xx head),
// or a stream of the policy's pooled connection, which sends the CONNECT.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QVAdapterSocket.h"
#include "QVPooledConnection.h"
#include "QVQUICRawSocket.h"

class QVMASQUEAdapterFactory;

class QVMASQUEAdapterSocket : public QVAdapterSocket,
                              public QVQUICRawSocketDelegate,
                              public QVSocketDelegate {
public:
    enum : uint64_t {
        InternalCreated = 0,
        InternalDialling = 1,
        InternalConnectSent = 2,
        InternalTunnelOpen = 3,
    };

    static std::shared_ptr<QVMASQUEAdapterSocket> initWithHost(
        std::string host, int64_t port, uint64_t mode, std::string token, std::string peerName,
        bool skipVerify, std::vector<std::string> alpn, std::string certFingerprint);

    // ---- QVAdapterSocket ----------------------------------------------------
    bool supportsUnderlyingProxy() const override { return true; }
    void initInternalSocket() override;
    void openSocketWith(std::shared_ptr<QVConnectSession> session) override;
    void startAdapter() override;
    void write(std::vector<uint8_t> data) override;
    void disconnect() override;
    void forceDisconnect() override;
    bool isDisconnected() const override;
    bool isCancelled() const override;

    // ---- From the own QUIC socket (QVTCPSocketDelegate) -----------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // ---- From the pooled stream and connection (QVSocketDelegate) -------------
    void didConnectWith(QVSocketProtocol*) override {}
    void didDisconnectWith(QVSocketProtocol* socket, const std::optional<QVError>& error) override;
    void didRead(std::vector<uint8_t> data, QVSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVSocketProtocol* by) override;
    void didBecomeReadyToForwardWith(QVSocketProtocol* socket) override;
    void didReceive(std::shared_ptr<QVConnectSession>, QVSocketProtocol*) override {}
    void recordDataLength(int64_t length, bool isSend) override;

    // ---- The own CONNECT stream (QVQUICRawSocketDelegate) ---------------------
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
    std::shared_ptr<QVMASQUEAdapterFactory> factory() const;
    void setFactory(std::weak_ptr<QVMASQUEAdapterFactory> factory);
    uint64_t internalStatus() const;
    int64_t connectStreamID() const;
    bool registeredToPool() const;
    uint64_t mode() const { return mode_; }
    const std::string& peerName() const { return peerName_; }
    const std::vector<std::string>& alpn() const { return alpn_; }

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

private:
    QVMASQUEAdapterSocket() = default;
    std::shared_ptr<QVMASQUEAdapterSocket> sharedSelf();
    void sendConnect();
    void handleResponseBytes(std::vector<uint8_t> data);
    void deliver(std::vector<uint8_t> data);
    void notifyReadyOnce();
    void notifyPoolReadyIfDue();
    void closeOwn(bool force);
    void _finishDisconnectWithError(const std::optional<QVError>& error);
    std::string destinationText() const;

    std::string serverHost_;
    int64_t serverPort_ = 0;
    uint64_t mode_ = 1;
    std::string token_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::string certFingerprint_;

    mutable std::mutex masqueLock_;  // every field below
    uint64_t internalStatus_ = InternalCreated;
    int64_t connectStreamID_ = -1;
    std::vector<uint8_t> responseBuffer_;
    bool connectResponseParsed_ = false;
    bool registeredToPool_ = false;
    std::vector<uint8_t> recvBuffer_;
    uint64_t recvFrameRemaining_ = 0;
    bool recvFrameIsData_ = false;
    bool poolStreamReady_ = false;
    bool poolReadyNotified_ = false;
    bool readyNotified_ = false;
    bool finished_ = false;
    std::shared_ptr<QVMuxStream> poolStream_;
    std::atomic<int64_t> nextWriteTag_{0};
    std::string poolRouteSignature_;
    std::weak_ptr<QVMASQUEAdapterFactory> factory_;
};
