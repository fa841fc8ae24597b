#pragma once
// The QUIC connection of a MASQUE policy shared by its TCP connections: each
// proxied connection is one HTTP/3 CONNECT request stream on it, handed out
// by the connection pool as a QVMuxStream. It is never dialled by itself:
// it adopts the connection of a MASQUE adapter socket whose own CONNECT has
// just been answered (the seed), which keeps its own request stream there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QVQUICPooledConnectionCore.h"

class QVQUICSocket;

class QVMASQUEPooledConnection : public QVQUICPooledConnectionCore {
public:
    enum : uint64_t { StatusIdle = 0, StatusReady = 2, StatusClosed = 3 };

    static std::shared_ptr<QVMASQUEPooledConnection> initWithQUICSocket(
        std::shared_ptr<QVQUICSocket> quicSocket, std::string endpointKey, uint64_t maxStreamCount,
        std::string token, uint64_t mode, std::string host, int64_t port);
    ~QVMASQUEPooledConnection() override = default;

    static int64_t logSection();

    // ---- QVMuxStreamOwner ---------------------------------------------------
    using QVQUICPooledConnectionCore::openStream;
    void openStream(QVMuxStream& stream) override;
    void writeData(std::vector<uint8_t> data, uint16_t streamID) override;

    // ---- QVTCPSocketDelegate (the QUIC socket) --------------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;

    // ---- QVQUICRawSocketDelegate (the request streams) ------------------------
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;

private:
    QVMASQUEPooledConnection() : QVQUICPooledConnectionCore(StatusReady, StatusClosed) {}
    void failStream(QVMuxStream& stream);
    void _closeStreamByQUICID(int64_t quicStreamID);

    std::string token_;
    uint64_t mode_ = 1;
    std::string host_;
    int64_t port_ = 0;

    // Under the lock.
    bool controlStreamReady_ = false;
    int64_t controlStreamID_ = -1;
    int64_t qpackEncStreamID_ = -1;
    int64_t qpackDecStreamID_ = -1;
};
