#pragma once
// QVQUICSocket: one QUIC client connection (QVQUICRawSocket) as a stream
// socket, the transport that TUIC, Hysteria2 and MASQUE hold.
//
// Plain writes go to the connection's default stream. Every received byte of
// a stream nobody has claimed (the default stream included) joins one read
// buffer of at most 16 MiB, from which the four read requests are served;
// more than that ends the connection. Beside the byte stream it passes the
// connection's streams, datagrams and keying-material export through, and
// routes per-stream events to stream delegates registered by stream ID.
// Received QUIC datagrams are read as HTTP datagrams (a quarter stream ID,
// then the payload) and go to the delegate of the stream they name.
//
// Threads: all state belongs to the socket's serial queue, and every
// callback, to the socket delegate or to a stream delegate, is made there.
// Dialling, closing, writing, the stream and datagram operations, delegate
// registration and the queries run synchronously on it (inline when the
// caller is already there); read requests and the connection's callbacks
// are queued. Callbacks of a connection that was replaced by a re-dial, or
// that has ended, are dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVQUICRawSocket.h"
#include "QVQUICSocketReadState.h"
#include "QVTCPSocketProtocol.h"

class QVAdapterFactoryProtocol;

class QVQUICSocket : public QVTCPSocketProtocol,
                     public QVQUICRawSocketDelegate,
                     public std::enable_shared_from_this<QVQUICSocket> {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr int64_t kReadBufferLimit = QVQUICSocketReadState::kReadBufferLimit;

    static std::shared_ptr<QVQUICSocket> create();
    ~QVQUICSocket() override;

    QVQUICSocket(const QVQUICSocket&) = delete;
    QVQUICSocket& operator=(const QVQUICSocket&) = delete;

    // The connection pool's network generation, read at every dial. The
    // pool lives above this area, so the engine installs the reader; without
    // one the generation reads 0 (not recorded).
    static void setNetworkGenerationSource(std::function<uint64_t()> source);

    // ---- QVTCPSocketProtocol ----------------------------------------------
    // Dials or re-dials with a fresh connection; a connection it replaces
    // ends silently. QUIC always runs TLS and fast open does not apply.
    void connectTo(const std::string& host, int64_t port, bool enableTLS,
                   const std::string& peerName, bool skipVerify, bool tfo) override;
    // Both only start the end, which is reported by `didDisconnectWith`.
    void disconnect() override;
    void forceDisconnect() override;
    void write(std::span<const uint8_t> data) override;
    void write(std::span<const uint8_t> data, int64_t tag) override;
    void readData() override;
    void readDataToLength(int64_t length) override;
    void readDataToData(std::span<const uint8_t> terminator) override;
    void readDataToMaxLength(int64_t maximum) override;
    std::shared_ptr<QVTCPSocketDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) override;
    bool isConnected() const override;
    // The server endpoint the current connection was created with; none and
    // 0 without a connection. The proxy end reads the same.
    std::optional<std::string> sourceIPAddress() const override;
    int64_t sourcePort() const override;
    std::optional<std::string> proxyIPAddress() const override;
    int64_t proxyPort() const override;
    // Host and port of the last dial.
    std::optional<std::string> destinationIPAddress() const override;
    int64_t destinationPort() const override;
    qv::dispatch::QueuePtr _queue() const override;
    void set_queue(qv::dispatch::QueuePtr queue) override;

    // ---- QUIC operations (no connection: nothing, and the empty answer) ---
    bool isHandshakeCompleted();
    std::optional<Bytes> exportKeyingMaterialWithLabel(std::span<const uint8_t> label,
                                                       std::span<const uint8_t> context,
                                                       int64_t length);
    // The new stream's ID, or -1.
    int64_t openBidirectionalStream();
    int64_t openUnidirectionalStream();
    void writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag);
    // Resets and closes the stream at once.
    void closeStreamID(int64_t streamID);
    // Ends the stream with FIN after its queued data.
    void closeStreamWithFIN(int64_t streamID);
    // The datagram's ID, or 0 when it was not accepted.
    uint64_t sendDatagram(std::span<const uint8_t> datagram);
    // Registers (null: removes) the receiver of one stream's events. The
    // delegate is held weakly; a negative stream ID is ignored.
    void setRawStreamDelegate(std::weak_ptr<QVQUICRawSocketDelegate> delegate, int64_t streamID);
    void removeRawStreamDelegateForStreamID(int64_t streamID);

    // ---- Configuration, read at the next dial -----------------------------
    std::vector<std::string> alpns() const;
    // Empty: the connection's default ("h3").
    void setAlpns(std::vector<std::string> alpns);
    bool autoOpenDefaultStream() const;
    void setAutoOpenDefaultStream(bool autoOpen);
    Bytes obfsKey() const;
    void setObfsKey(Bytes key);
    // Applied only together with a non-empty `obfsKey`.
    bool enableObfuscation() const;
    void setEnableObfuscation(bool enable);
    double keepAliveInterval() const;
    void setKeepAliveInterval(double seconds);
    std::string certFingerprint() const;
    void setCertFingerprint(std::string fingerprint);
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory);

    // ---- State (read on the queue) -----------------------------------------
    uint64_t networkGenerationAtDial() const;
    std::shared_ptr<QVQUICRawSocket> rawSocket() const;
    std::string host() const;
    int64_t port() const;
    std::string peerName() const;
    bool enableTLS() const;
    bool skipVerify() const;
    bool isReading() const;
    int64_t readType() const;
    int64_t readLength() const;
    std::optional<Bytes> readTerminator() const;
    Bytes readBuffer() const;
    // The live entries of the stream-delegate map.
    std::map<int64_t, std::shared_ptr<QVQUICRawSocketDelegate>> streamDelegates() const;

    // ---- QVQUICRawSocketDelegate --------------------------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket* sock) override;
    void didReadData(std::vector<uint8_t> data, QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, QVQUICRawSocket* sock) override;
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didWriteTag(int64_t tag, QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, int64_t streamID,
                      QVQUICRawSocket* sock) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;
    void didReceiveDatagram(std::vector<uint8_t> datagram, uint64_t dgramID,
                            QVQUICRawSocket* sock) override;

private:
    QVQUICSocket();

    // Runs `block` on the queue, synchronously (inline when already there).
    void runSync(const std::function<void()>& block) const;
    // Queues a connection callback: `body` runs on the queue only while the
    // reporting connection is still the current one. `strong` keeps the
    // socket alive until it has run.
    void onQueueForRawSocket(QVQUICRawSocket* sock, bool strong,
                             std::function<void(QVQUICSocket&)> body);
    void queueReadRequest(int64_t type, int64_t length, std::optional<Bytes> terminator);
    void clearConnectionState();
    void appendReceivedBytes(std::vector<uint8_t> bytes);
    void checkRead();
    std::shared_ptr<QVQUICRawSocketDelegate> streamDelegateFor(int64_t streamID) const;

    mutable std::mutex queueMutex_;
    qv::dispatch::QueuePtr queue_;
    std::weak_ptr<QVTCPSocketDelegate> delegate_;

    // Configuration.
    std::vector<std::string> alpns_;
    bool autoOpenDefaultStream_ = false;
    Bytes obfsKey_;
    bool enableObfuscation_ = false;
    double keepAliveInterval_ = 0;
    std::string certFingerprint_;
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory_;

    // Dial state.
    uint64_t networkGenerationAtDial_ = 0;
    std::shared_ptr<QVQUICRawSocket> rawSocket_;
    std::string host_;
    int64_t port_ = 0;
    std::string peerName_;
    bool enableTLS_ = false;
    bool skipVerify_ = false;

    // Connection state.
    QVQUICSocketReadState read_;
    std::map<int64_t, std::weak_ptr<QVQUICRawSocketDelegate>> streamDelegates_;
    // Set when the read buffer overflowed and the connection is being
    // ended for it: later bytes of that connection would follow a gap, so
    // they are dropped, and its end is reported with this error.
    std::optional<QVError> readOverflowError_;
};
