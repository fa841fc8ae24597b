#pragma once
// The UDP adapter of a TUIC v5 policy: every UDP flow of the policy rides one
// QUIC connection, authenticated as the TCP legs are. Each local source and
// remote destination pair is one association with a 16-bit id; each datagram
// goes out as a Packet command on a unidirectional stream of its own, ended
// at once; a flow that ends (idle, evicted, or the adapter closing) is told
// to the server with a Dissociate command. QUIC datagrams are not used.
//
// The server's Packet commands come on unidirectional streams it opens. They
// are read per stream, so a command split across deliveries, or streams
// whose bytes interleave, are still framed right.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"
#include "QVTUICCommand.h"
#include "QVUDPFlowStore.h"

class QVQUICSocket;

class QVTUICUDPAdapter : public QVBaseUDPAdapter, public QVTCPSocketDelegate, public QVLogProtocol {
public:
    static constexpr const char* kFlowStoreLabel = "tuic.udp";
    static constexpr const char* kFlowKeyContext = "tuic";
    static constexpr double kFlowIdleTimeout = 60;
    static constexpr uint64_t kMaximumFlows = 512;
    // Server streams read at a time; each one read to its end makes room
    // for the next.
    static constexpr int64_t kServerStreamWindow = 64;

    static std::shared_ptr<QVTUICUDPAdapter> initWithHost(
        std::string host, int64_t port, std::string uuid, std::string password,
        const std::string& peerName, bool skipVerify, const std::vector<std::string>& alpn,
        std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate);
    ~QVTUICUDPAdapter() override;

    void disconnect() override;

    // ---- QVTCPSocketDelegate (the QUIC socket) -----------------------------
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // Server streams.
    void didReceiveServerStreamData(std::vector<uint8_t> data, int64_t streamID);
    void didEndServerStream(int64_t streamID);

    std::shared_ptr<QVQUICSocket> socket() const { return socket_; }
    const std::shared_ptr<QVUDPFlowStore>& flowStore() const { return flowStore_; }
    bool authenticated() const { return authenticated_.load(); }
    uint16_t assocId() const;
    uint16_t packetId() const;
    // The association of a live flow; 0 for none.
    uint16_t associationIDForKey(const QVUDPFlowKey& key) const;
    size_t associationCount() const;
    QVUDPFlowKey flowKey(const std::string& fromHost, int64_t fromPort, const std::string& toHost,
                         int64_t toPort) const;

    static int64_t logSectionOfClass() { return QVLogSectionQUIC; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    class StreamReceiver;
    QVTUICUDPAdapter() = default;

    void _authenticateIfPossible();
    uint16_t _nextAssociationID();
    void _sendDissociateForAssociationID(uint16_t associationID);
    void _processPackets(std::vector<qv::tuic::ServerPacket> packets);
    void _flowRemoved(const std::shared_ptr<QVUDPFlowSession>& flow, uint64_t reason);
    void _watchServerStream(int64_t streamID);

    std::shared_ptr<QVQUICSocket> socket_;
    std::string host_;
    int64_t port_ = 0;
    std::string uuidString_;
    std::string password_;
    std::string peerName_;
    bool skipVerify_ = false;
    std::vector<std::string> alpn_;
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> authenticating_{false};
    std::atomic<int64_t> authStreamID_{-1};
    uint64_t flowTimerObserver_ = 0;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    std::shared_ptr<QVUDPFlowStore> flowStore_;
    std::shared_ptr<StreamReceiver> receiver_;

    // The adapter's monitor. Recursive: an evicted flow's removal runs
    // inside the lookup that evicted it.
    mutable std::recursive_mutex lock_;
    uint16_t assocId_ = 0;
    uint16_t packetId_ = 0;
    std::unordered_map<uint16_t, std::shared_ptr<QVUDPFlowSession>> flowsByAssocID_;

    // Server streams being read (the socket's queue).
    std::mutex streamsLock_;
    std::map<int64_t, qv::tuic::PacketStreamReader> serverStreams_;
    int64_t nextServerStream_ = 3;  // server-initiated unidirectional: 3, 7, 11, ...
};
