#pragma once
// The UDP side of a Shadowsocks 2022 policy: all flows over one datagram
// socket to the server. Each local source is a session with a random 8-byte
// client session id, a packet counter, the server session id adopted from
// its first reply and a 64-packet replay window. The AES methods send a
// separate header (session id and packet id, AES-ECB under the first key),
// identity headers for relay keys and a body sealed under the session's
// subkey; the ChaCha method seals everything with XChaCha20-Poly1305 under
// the user key and a random 24-byte nonce.
//
// Replies that fail to open, are of the wrong type, are more than 30 s off
// the local clock, answer no held session, come from a second server
// session, or repeat or fall behind the replay window are dropped silently.
// Five closes of the server socket with no reply in between end the adapter.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dispatch.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVSS2022Crypto.h"
#include "QVUDPAdapterFlows.h"

class QVSS2022ReplayWindow {
public:
    // Accepts an id not seen before and at most 63 behind the highest.
    bool validatePacketID(uint64_t id);
    uint64_t last() const { return last_; }

private:
    uint64_t last_ = 0;
    uint64_t window_ = 0;
    bool initialized_ = false;
};

struct QVSS2022UDPSession {
    std::array<uint8_t, 8> clientSessionID{};
    uint64_t packetID = 0;
    std::optional<std::array<uint8_t, 8>> serverSessionID;
    QVSS2022ReplayWindow replayWindow;
    // Seals this session's bodies (AES methods): keyed once per session.
    std::unique_ptr<QVSS2022AEADContext> sealer;
    std::string sourceHost;
    int64_t sourcePort = 0;
};

class QVSS2022UDPAdapter : public QVBaseUDPAdapter, public QVLogProtocol {
public:
    static constexpr double kFlowIdleTimeout = 120;
    static constexpr uint64_t kMaximumFlows = 256;
    static constexpr double kSendTimeout = 5;
    static constexpr int64_t kMaximumFailures = 5;
    static constexpr uint64_t kMaximumClockSkew = 30;
    static constexpr const char* kFlowContext = "ss2022-client";

    static std::shared_ptr<QVSS2022UDPAdapter> initHost(
        const std::string& host, int64_t port, const std::string& method,
        const std::string& password, std::shared_ptr<QVAdapterFactory> underlyingProxy,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate, qv::dispatch::QueuePtr queue);
    ~QVSS2022UDPAdapter() override;

    void disconnect() override;

    // The wire datagram of one payload for the session of a local source,
    // or none (no session, or no key).
    std::optional<std::vector<uint8_t>> buildPacket(QVSS2022UDPSession& session,
                                                    std::span<const uint8_t> payload,
                                                    const std::string& toHost, int64_t toPort);
    // Opens one datagram from the server and hands its payload to the
    // delegate; false when it was dropped.
    bool processReadPacket(std::span<const uint8_t> packet);
    // The session of a local source, made on first use; none when the flow
    // store or the shared budget refuses.
    std::shared_ptr<QVSS2022UDPSession> sessionForSource(const std::string& host, int64_t port);

    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    uint64_t flowCount() const;
    int64_t failCount() const { return failCount_.load(); }
    const std::shared_ptr<const QVSS2022KeySet>& keySet() const { return keySet_; }
    const std::shared_ptr<QVUDPFlowStore>& flowStore() const { return clientFlows_.store(); }

    static int64_t logSectionOfClass() { return QVLogSectionSSR; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    QVSS2022UDPAdapter() = default;
    std::shared_ptr<QVUDPSocketProtocol> _newServerSocket();
    std::string logServer() const;
    static uint64_t clientSessionIDOf(QVSS2022UDPSession& session);
    // The opening context for a server session (AES methods), cached.
    QVSS2022AEADContext* openerFor(const std::array<uint8_t, 8>& serverSessionID);

    std::string serverHost_;
    int64_t serverPort_ = 0;
    std::shared_ptr<const QVSS2022Method> method_;
    std::shared_ptr<const QVSS2022KeySet> keySet_;
    qv::dispatch::QueuePtr ssQueue_;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    // Found again by the client session id a reply names.
    QVUDPIndexedFlows<QVSS2022UDPSession, uint64_t> clientFlows_{"ss2022.udp", kFlowIdleTimeout,
                                                                 kMaximumFlows, &clientSessionIDOf};
    std::atomic<int64_t> failCount_{0};

    mutable std::mutex lock_;  // the server socket
    std::shared_ptr<QVUDPSocketProtocol> udpSocket_;

    // Touched only on the adapter's queue.
    std::unordered_map<uint64_t, std::unique_ptr<QVSS2022AEADContext>> openers_;
};
