#pragma once
// The UDP side of a classic Shadowsocks or ShadowsocksR policy. Every local
// flow (source and destination) gets its own datagram socket to the server;
// every datagram travels as one self-contained packet: the destination in
// SOCKS5 form and the payload, sealed as one AEAD packet (a fresh salt each)
// or passed through the protocol member's datagram transform and encrypted
// with a fresh IV. Replies name their sender the same way and go back to
// the flow's local source. Obfuscations do not apply to UDP.
//
// Flows idle out after 60 s, at most 256 are held (the oldest is evicted);
// after five closes of flow sockets with no datagram received in between the
// adapter gives up and tells the factory, which switches UDP off for the
// policy. A reply that fails to open ends the adapter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVBaseUDPAdapter.h"
#include "QVLogManager.h"
#include "QVUDPAdapterFlows.h"
#include "ss_aead.h"
#include "ss_cipher.h"
#include "ssr_plugin.h"

class QVSSRUDPAdapter : public QVBaseUDPAdapter, public QVLogProtocol {
public:
    static constexpr size_t kBufferSize = 131014;
    static constexpr double kFlowIdleTimeout = 60;
    static constexpr uint64_t kMaximumFlows = 256;
    static constexpr double kSendTimeout = 5;
    static constexpr int64_t kMaximumFailures = 5;
    static constexpr const char* kFlowContext = "ssr";

    static std::shared_ptr<QVSSRUDPAdapter> initHost(
        const std::string& host, int64_t port, const std::string& method,
        const std::string& password, const std::string& protocol, const std::string& protocolParam,
        std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate, qv::dispatch::QueuePtr queue);
    ~QVSSRUDPAdapter() override;

    // Removes every flow, then terminates.
    void disconnect() override;

    // The per-packet transforms, on the adapter's queue: the wire datagram
    // of one plain packet (address and payload), and the plain packet of one
    // received datagram; none on failure (the adapter is then disconnected)
    // or when the member drops the reply.
    std::optional<std::vector<uint8_t>> _processWriteData(std::span<const uint8_t> packet);
    std::optional<std::vector<uint8_t>> _processReadData(std::span<const uint8_t> datagram);

    // ---- Flow sockets ---------------------------------------------------
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    uint64_t flowCount() const;
    int64_t failCount() const { return failCount_.load(); }
    bool isAEAD() const { return isAEAD_; }
    const std::shared_ptr<QVUDPFlowStore>& flowStore() const { return flows_.store(); }

    static int64_t logSectionOfClass() { return QVLogSectionSSR; }
    int64_t logSection() const override { return logSectionOfClass(); }

protected:
    void _writeUDPData(std::span<const uint8_t> data, const std::string& fromHost, int64_t fromPort,
                       const std::string& toHost, int64_t toPort, int64_t tag) override;

private:
    QVSSRUDPAdapter() = default;
    std::shared_ptr<QVUDPSocketProtocol> _socketForFlow(const std::string& fromHost,
                                                        int64_t fromPort, const std::string& toHost,
                                                        int64_t toPort);
    std::string logServer() const;
    void _clean();
    // Seals the packet in the write buffer.
    std::optional<std::vector<uint8_t>> sealWriteBuffer();

    std::string serverHost_;
    int64_t serverPort_ = 0;
    qv::dispatch::QueuePtr ssrQueue_;
    std::weak_ptr<QVUDPAdapterFactoryDelegate> factoryDelegate_;
    QVUDPSocketFlows flows_{"ssr.udp", kFlowIdleTimeout, kMaximumFlows};
    std::atomic<int64_t> failCount_{0};

    // Cipher and member state, touched only on the adapter's queue.
    enc_env env_;
    bool isAEAD_ = false;
    std::unique_ptr<aead_cipher> aeadCipher_;
    std::unique_ptr<ssr_plugin> protocolPlugin_;
    void* protocolGlobal_ = nullptr;
    ssr_instance* protocol_ = nullptr;
    std::string protocolParam_;
    buffer readBuf_, writeBuf_;
};
