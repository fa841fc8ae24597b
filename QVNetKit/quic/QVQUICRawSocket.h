#pragma once
// QVQUICRawSocket: the engine's one QUIC version 1 client connection (ngtcp2
// with GnuTLS as its TLS) over one datagram socket: a direct UDP socket, or a
// datagram socket routed through another policy. On top of the connection it
// offers a default bidirectional stream read and written as a byte stream,
// further streams opened on demand, and QUIC datagrams (RFC 9221).
//
// Threads: every public operation may be called from any thread. All
// connection work runs on the socket's serial queue (`queue()`), every
// delegate callback on the second serial queue (`delegateQueue()`).
//
// Lifecycle: `connect` resolves the host into address candidates and races
// them (a candidate without a confirmed handshake after 2.5 s is left for the
// next one); `didConnectRawSocket` follows handshake confirmation only. The
// end of a `connect` is reported at most once through
// `didDisconnectRawSocket`. After `disconnect` or `forceDisconnect` the socket
// is torn down for good: a later `connect` reports error -8.
//
// Errors are in the domain "QVQUIC" (`kQVQUICErrorDomain`).

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVUDPSocketProtocol.h"

class QVAdapterFactoryProtocol;
class QVQUICRawSocket;

inline constexpr const char* kQVQUICErrorDomain = "QVQUIC";

// The optional callbacks of `QVQUICRawSocketDelegate`: the socket asks
// `respondsTo` before it calls one, and some choices depend on the answer
// (an owner that takes default-stream data as stream data never gets
// `didReadData`; the stream form of `didWriteData` is preferred).
enum QVQUICRawSocketCallback : uint32_t {
    QVQUICRawSocketCallbackDidWriteTag = 1u << 0,
    QVQUICRawSocketCallbackDidWriteDataStreamID = 1u << 1,
    QVQUICRawSocketCallbackDidReceiveStreamData = 1u << 2,
    QVQUICRawSocketCallbackDidReceiveStreamFIN = 1u << 3,
    QVQUICRawSocketCallbackDidCloseStreamID = 1u << 4,
    QVQUICRawSocketCallbackDidReceiveDatagram = 1u << 5,
    QVQUICRawSocketCallbackDidAckDatagram = 1u << 6,
    QVQUICRawSocketCallbackDidLoseDatagram = 1u << 7,
};

class QVQUICRawSocketDelegate {
public:
    virtual ~QVQUICRawSocketDelegate() = default;

    // Which optional callbacks this delegate takes (a mask of
    // QVQUICRawSocketCallback values). The required ones are always called.
    virtual uint32_t respondsTo() const { return 0; }

    // Required.
    // The handshake is confirmed and the default stream (when auto-opened)
    // exists.
    virtual void didConnectRawSocket(QVQUICRawSocket* sock) = 0;
    // A completed default-stream read.
    virtual void didReadData(std::vector<uint8_t> data, QVQUICRawSocket* sock) = 0;
    // Always with no bytes (null): a zero-length `write`, or an acknowledged
    // range when the delegate lacks the stream form.
    virtual void didWriteData(const std::vector<uint8_t>* data, QVQUICRawSocket* sock) = 0;
    // The end of a `connect` or of the connection; no error after a requested
    // close.
    virtual void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                        const std::optional<QVError>& error) = 0;

    // Optional (see `respondsTo`).
    // A write's tag once its last byte was handed to QUIC (any stream).
    virtual void didWriteTag(int64_t /*tag*/, QVQUICRawSocket* /*sock*/) {}
    // An acknowledged range of `streamID`; data is always null.
    virtual void didWriteData(const std::vector<uint8_t>* /*data*/, int64_t /*streamID*/,
                              QVQUICRawSocket* /*sock*/) {}
    // Data of any stream, the default stream included.
    virtual void didReceiveStreamData(std::vector<uint8_t> /*data*/, int64_t /*streamID*/,
                                      QVQUICRawSocket* /*sock*/) {}
    virtual void didReceiveStreamFINForStreamID(int64_t /*streamID*/, QVQUICRawSocket* /*sock*/) {}
    // A stream other than the default stream ended; the error carries the
    // peer's application error code when it gave one.
    virtual void didCloseStreamID(int64_t /*streamID*/, const std::optional<QVError>& /*error*/,
                                  QVQUICRawSocket* /*sock*/) {}
    // dgramID is always 0 for received datagrams.
    virtual void didReceiveDatagram(std::vector<uint8_t> /*datagram*/, uint64_t /*dgramID*/,
                                    QVQUICRawSocket* /*sock*/) {}
    virtual void didAckDatagram(uint64_t /*dgramID*/, QVQUICRawSocket* /*sock*/) {}
    virtual void didLoseDatagram(uint64_t /*dgramID*/, QVQUICRawSocket* /*sock*/) {}
};

// One address candidate: a socket address record (16 bytes for IPv4, 28 for
// IPv6, in the platform's `sockaddr_in`/`sockaddr_in6` layout) and its
// numeric text (the host name itself on a route through another policy).
class QVQUICResolvedCandidate {
public:
    QVQUICResolvedCandidate(std::vector<uint8_t> socketAddress, std::string numericHost)
        : socketAddress_(std::move(socketAddress)), numericHost_(std::move(numericHost)) {}
    const std::vector<uint8_t>& socketAddress() const { return socketAddress_; }
    const std::string& numericHost() const { return numericHost_; }
    // AF_INET or AF_INET6 read from the record; 0 when it is too short.
    int family() const;

private:
    std::vector<uint8_t> socketAddress_;
    std::string numericHost_;
};

// Name lookup as `getaddrinfo` does it (UDP datagram sockets, any family):
// fills `addresses` with socket address records in resolver order and returns
// 0, or an EAI_* code. `numericHostOnly` asks for address literals only.
using QVQUICAddressLookup =
    std::function<int(const std::string& host, const std::string& service, bool numericHostOnly,
                      std::vector<std::vector<uint8_t>>& addresses)>;

class QVQUICRawSocket : public QVUDPSocketDelegate,
                        public std::enable_shared_from_this<QVQUICRawSocket> {
public:
    static constexpr uint64_t kNoCandidate = 0x7FFFFFFFFFFFFFFFull;
    // The write budget's key of the default stream.
    static constexpr int64_t kDefaultStreamBudgetKey = INT64_MIN;
    static constexpr uint64_t kReadBufferLimit = 16777216;
    static constexpr uint64_t kPerStreamWriteLimit = 8388608;
    static constexpr uint64_t kConnectionWriteLimit = 33554432;

    // The designated form: `peerName` empty means `host`; `alpns` empty means
    // {"h3"}.
    static std::shared_ptr<QVQUICRawSocket> create(const std::string& host, int64_t port,
                                                   const std::string& peerName, bool skipVerify,
                                                   const std::vector<std::string>& alpns);
    static std::shared_ptr<QVQUICRawSocket> create(const std::string& host, int64_t port,
                                                   const std::string& peerName, bool skipVerify);
    static std::shared_ptr<QVQUICRawSocket> create(const std::string& host, int64_t port,
                                                   const std::string& peerName);
    ~QVQUICRawSocket() override;

    QVQUICRawSocket(const QVQUICRawSocket&) = delete;
    QVQUICRawSocket& operator=(const QVQUICRawSocket&) = delete;

    // ---- Options (set before `connect`) ----------------------------------
    std::shared_ptr<QVQUICRawSocketDelegate> delegate() const;
    void setDelegate(std::weak_ptr<QVQUICRawSocketDelegate> delegate);
    std::vector<std::string> alpns() const;
    void setAlpns(std::vector<std::string> alpns);
    std::vector<uint8_t> obfsKey() const;
    void setObfsKey(std::vector<uint8_t> key);
    bool enableObfuscation() const;
    void setEnableObfuscation(bool enable);
    double keepAliveInterval() const;
    void setKeepAliveInterval(double seconds);
    std::string certFingerprint() const;
    void setCertFingerprint(std::string fingerprint);
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory);
    bool skipVerify() const;
    void setSkipVerify(bool skip);
    bool autoOpenDefaultStream() const;
    void setAutoOpenDefaultStream(bool autoOpen);

    qv::dispatch::QueuePtr queue() const { return queue_; }
    qv::dispatch::QueuePtr delegateQueue() const { return delegateQueue_; }

    // ---- Read-only state ---------------------------------------------------
    std::string host() const { return host_; }
    int64_t port() const { return port_; }
    std::string peerName() const;
    bool isConnected() const;
    bool isClosed() const;
    bool isReady() const;
    int64_t streamID() const;

    // ---- Connection --------------------------------------------------------
    void connect();
    // Closes with a CONNECTION_CLOSE to the server.
    void disconnect();
    // Closes without sending anything.
    void forceDisconnect();
    bool isHandshakeCompleted();
    // TLS exporter (RFC 8446 / RFC 5705) once the handshake is confirmed;
    // none before, for an empty label or a length of 0 or less.
    std::optional<std::vector<uint8_t>> exportKeyingMaterialWithLabel(
        std::span<const uint8_t> label, std::span<const uint8_t> context, int64_t length);

    // ---- Default stream ----------------------------------------------------
    void write(std::span<const uint8_t> data, int64_t tag);
    void writeData(std::span<const uint8_t> data);
    void readData();
    void readDataToLength(int64_t length);
    void readDataToData(std::span<const uint8_t> terminator);
    void readDataToMaxLength(int64_t length);

    // ---- Further streams ---------------------------------------------------
    // The new stream's id, or -1.
    int64_t openBidirectionalStream();
    int64_t openUnidirectionalStream();
    void writeData(std::span<const uint8_t> data, int64_t streamID, int64_t tag);
    // Shuts the stream down in both directions.
    void closeStreamID(int64_t streamID);
    // Ends the stream with FIN after its queued data.
    void closeStreamWithFIN(int64_t streamID);

    // ---- Datagrams ---------------------------------------------------------
    uint64_t maxDatagramPayloadLength();
    // The datagram's id, or 0 when it did not go out.
    uint64_t sendDatagram(std::span<const uint8_t> datagram);

    // ---- Tests -------------------------------------------------------------
    // Replaces the platform resolver for every socket (null restores it).
    static void setAddressLookupForTesting(QVQUICAddressLookup lookup);
    // The trial order of candidates by address family.
    static std::vector<QVQUICResolvedCandidate> _interleaveCandidatesByFamily(
        const std::vector<QVQUICResolvedCandidate>& candidates);
    // The candidates of the last `connect`, in trial order (socket queue).
    std::vector<QVQUICResolvedCandidate> resolvedCandidates();
    // The index of the candidate being tried (socket queue).
    uint64_t candidateIndex();
    // The ALPN wire list the TLS set-up offers for `alpns`.
    static std::vector<uint8_t> alpnWireList(const std::vector<std::string>& alpns);
    // Whether `fingerprint` pins the leaf certificate `der` (SHA-256, hex in
    // any case; colons and white space ignored).
    static bool fingerprintMatches(const std::string& fingerprint, std::span<const uint8_t> der);
    // The settings that the next QUIC connection gets (socket queue): the
    // maximum transmitted UDP payload (0: library default), and whether
    // payload shaping and path-MTU discovery are off.
    struct SettingsSnapshot {
        uint64_t maxTxUDPPayloadSize = 0;
        bool noTxUDPPayloadSizeShaping = false;
        bool noPMTUD = false;
        uint64_t keepAliveTimeoutNs = 0;  // 0: none
    };
    SettingsSnapshot settingsSnapshotForTesting();

    // ---- QVUDPSocketDelegate ------------------------------------------------
    void qv_udpSocketDidSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag) override;
    void qv_udpSocketDidNotSendDataWithTag(QVUDPSocketProtocol* socket, int64_t tag,
                                           const std::optional<QVError>& error) override;
    void qv_udpSocketDidReceiveData(QVUDPSocketProtocol* socket, std::vector<uint8_t> data,
                                    const std::string& fromHost, int64_t port) override;
    void qv_udpSocketDidClose(QVUDPSocketProtocol* socket,
                              const std::optional<QVError>& error) override;

    struct State;  // the connection state, owned by the socket queue

private:
    QVQUICRawSocket(const std::string& host, int64_t port, const std::string& peerName,
                    bool skipVerify, const std::vector<std::string>& alpns);
    void setClosed(bool closed);
    void setConnectedAndReady(bool value);
    void setStreamID(int64_t id);

    const std::string host_;
    const int64_t port_;
    qv::dispatch::QueuePtr queue_;
    qv::dispatch::QueuePtr delegateQueue_;

    // Fields shared with other threads, each read and written whole.
    mutable std::mutex fieldsMutex_;
    std::weak_ptr<QVQUICRawSocketDelegate> delegate_;
    std::string peerName_;
    std::vector<std::string> alpns_;
    std::vector<uint8_t> obfsKey_;
    bool enableObfuscation_ = false;
    double keepAliveInterval_ = 0;
    std::string certFingerprint_;
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory_;
    bool skipVerify_ = false;
    bool autoOpenDefaultStream_ = true;
    bool isConnected_ = false;
    bool isClosed_ = false;
    bool isReady_ = false;
    int64_t streamID_ = -1;

    std::unique_ptr<State> state_;
    friend struct QVQUICRawSocketAccess;
};
