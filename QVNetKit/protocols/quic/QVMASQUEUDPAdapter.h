#pragma once
// The UDP flows of one MASQUE policy over one QUIC connection of its own
// (UDP proxying over HTTP, RFC 9298): each flow (local source, remote
// target) is one connect-udp request stream, and its datagrams travel as
// HTTP datagrams (quarter stream ID, context ID 0) in QUIC DATAGRAM frames.
//
// Bounds: 256 sessions (the least recently active one without a send under
// way is evicted for a new flow), 128 datagrams or 256 KiB waiting per
// session for its 2xx, 64 KiB of response before a head; a session idle for
// 60 seconds is reaped at the engine heartbeat.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVQUICRawSocket.h"
#include "QVTCPSocketProtocol.h"

class QVQUICSocket;

struct QVMASQUEPendingPacket {
    std::vector<uint8_t> payload;
    int64_t tag = -1;
};

class QVMASQUEUDPSession {
public:
    void beginWrite() { ++writesInFlight_; }
    void endWrite() { --writesInFlight_; }
    bool hasWritesInFlight() const { return writesInFlight_.load() > 0; }

    // Guarded by `lock`.
    std::mutex lock;
    bool ready = false;
    std::vector<QVMASQUEPendingPacket> pendingPackets;
    uint64_t pendingBytes = 0;

    // Guarded by the adapter's table lock.
    bool connectSent = false;
    int64_t streamID = -1;
    std::vector<uint8_t> buffer;
    double lastActive = 0;
    std::string flowKey;
    std::string fromHost;
    int64_t fromPort = 0;
    std::string toHost;
    int64_t toPort = 0;

private:
    std::atomic<int32_t> writesInFlight_{0};
};

class QVMASQUEUDPAdapter : public QVBaseUDPAdapter,
                           public QVTCPSocketDelegate,
                           public QVQUICRawSocketDelegate,
                           public QVLogProtocol {
public:
    static constexpr size_t kMaxSessions = 256;
    static constexpr size_t kMaxPendingPackets = 128;
    static constexpr uint64_t kMaxPendingBytes = 262144;
    static constexpr double kIdleSeconds = 60;

    static std::shared_ptr<QVMASQUEUDPAdapter> initWithHost(
        std::string host, int64_t port, std::string token, std::string peerName, bool skipVerify,
        std::vector<std::string> alpn, std::string certFingerprint,
        std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    ~QVMASQUEUDPAdapter() override;

    void disconnect() override;

    // ---- The QUIC connection (QVTCPSocketDelegate) ---------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t>, QVTCPSocketProtocol*) override {}
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // ---- Request streams (QVQUICRawSocketDelegate) ---------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket*) override {}
    void didReadData(std::vector<uint8_t>, QVQUICRawSocket*) override {}
    void didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) override {}
    void didDisconnectRawSocket(QVQUICRawSocket*, const std::optional<QVError>&) override {}
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t dgramID,
                            QVQUICRawSocket* sock) override;

    std::shared_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate() const;
    void setFactoryDelegate(std::weak_ptr<QVUDPAdapterFactoryDelegate> delegate);
    size_t sessionCount() const;
    std::shared_ptr<QVMASQUEUDPSession> sessionForStreamID(int64_t streamID) const;
    // Called at every engine heartbeat with the engine time.
    void _reapIdleSessionsAsOf(double now);

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    using SessionPtr = std::shared_ptr<QVMASQUEUDPSession>;
    QVMASQUEUDPAdapter() = default;

    static std::string _flowKeyFrom(const std::string& fromHost, int64_t fromPort,
                                    const std::string& toHost, int64_t toPort);
    bool _detachSessionLocked(const SessionPtr& session);
    std::vector<SessionPtr> _detachSessionsToHoldLocked(size_t limit);
    void _finalizeDetachedSession(const SessionPtr& session, bool closeStream,
                                  const std::string& reason);
    void _failPendingForSession(const SessionPtr& session, const std::string& reason);
    void _failAllPendingWithReason(const std::string& reason);
    void _removeSession(const SessionPtr& session);
    bool _openConnectStreamForSession(const SessionPtr& session);
    void _tryParseConnectResponseForSession(const SessionPtr& session);
    void sendHTTPDatagram(const SessionPtr& session, std::span<const uint8_t> payload, int64_t tag);

    std::shared_ptr<QVQUICSocket> socket_;
    std::string host_;
    int64_t port_ = 0;
    std::string token_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    qv::NotificationCenter::Token flowTimerObserver_ = 0;

    mutable std::mutex tableLock_;  // the fields below
    bool controlStreamReady_ = false;
    int64_t controlStreamID_ = -1, qpackEncStreamID_ = -1, qpackDecStreamID_ = -1;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    std::map<std::string, SessionPtr> sessionsByFlow_;
    std::map<int64_t, SessionPtr> sessionsByStreamID_;
};
