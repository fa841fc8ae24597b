#pragma once
// One authenticated Hysteria2 QUIC connection whose bidirectional streams
// carry many proxied TCP connections at once. The connection pool keeps it
// under an endpoint key and hands its streams out as QVMuxStream objects.
// It is normally made from the connection a Hysteria2 adapter socket has
// just authenticated (its seed); it can also dial and authenticate one of
// its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QVQUICPooledConnectionCore.h"

class QVQUICSocket;

class QVHysteria2PooledConnection : public QVQUICPooledConnectionCore {
public:
    enum : uint64_t {
        StatusIdle = 0,
        StatusDialling,
        StatusAuthenticating,
        StatusReady,
        StatusClosed
    };

    // The seed form: over a connection someone else dialled.
    static std::shared_ptr<QVHysteria2PooledConnection> initWithQUICSocket(
        std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
        std::string auth);
    // The self-dialling form; `connect` dials.
    static std::shared_ptr<QVHysteria2PooledConnection> initWithHost(
        std::string host, int64_t port, std::string auth, std::string peerName, bool skipVerify,
        std::vector<std::string> alpn, std::vector<uint8_t> obfsKey, std::string endpointKey,
        uint64_t maxStreamCount);
    ~QVHysteria2PooledConnection() override = default;

    void connect();

    uint64_t downMbps() const;
    void setDownMbps(uint64_t mbps);

    // ---- QVMuxStreamOwner ---------------------------------------------------
    using QVQUICPooledConnectionCore::openStream;
    void openStream(QVMuxStream& stream) override;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;
    void sendTCPRequestForStream(const std::shared_ptr<QVMuxStream>& stream,
                                 const std::string& host, int64_t port);

    // ---- QVTCPSocketDelegate (the QUIC socket) --------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;

    // ---- QVQUICRawSocketDelegate (registered streams) -------------------------
    void didConnectRawSocket(QVQUICRawSocket* sock) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;

private:
    QVHysteria2PooledConnection() : QVQUICPooledConnectionCore(StatusReady, StatusClosed) {}
    void _sendHTTP3Auth();
    void closeLocally(const std::shared_ptr<QVMuxStream>& stream);

    std::string auth_;
    std::string peerName_;
    std::string host_;
    int64_t port_ = 0;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::vector<uint8_t> obfsKey_;

    // Under the lock. A stream's head is its TCP response.
    std::vector<uint8_t> authBuffer_;
    int64_t authStreamID_ = -1;
    uint64_t downMbps_ = 0;
};
