#pragma once
// QVHTTP3Client: the engine's HTTP/3 client, for DNS over HTTP/3 (buffered
// requests: the whole body out, the whole response back in one completion)
// and XHTTP over HTTP/3 (streaming requests: the body written piece by piece,
// the response head and body chunks delivered as they arrive). It speaks to
// one server over one QUIC connection negotiated with ALPN "h3".
//
// A small HTTP/3 of its own: a fixed SETTINGS frame (no dynamic QPACK table,
// no blocked streams), HEADERS and DATA frames, QPACK through
// `QVQPACKEncoder`; nothing the server sends on its own streams is read.
// Everything it holds is bounded, and a request that would pass a bound is
// refused or ended (its stream reset) while the connection and the other
// requests go on:
// - 64 buffered requests admitted at once, 32 MiB of request bytes over
//   them; request bodies 1 MiB, request headers 64 KiB;
// - 256 waiting connect callbacks;
// - response headers 64 KiB per request, response bodies 1 MiB per buffered
//   request; response stream bytes the body limit plus 128 KiB per buffered
//   request and 32 MiB over all of them; 1,114,144 unparsed bytes a request;
// - 5 s to connect, 10 s for a buffered request (streaming ones have no
//   deadline).
//
// Threads: all protocol state lives on the client's serial queue
// "QV.HTTP3Client.Queue"; completions and stream callbacks are called there,
// except refusals made before anything was queued, which reach the caller on
// its own thread. Errors are in the domain "QVHTTP3Client" (negative codes),
// or the connection's own ("QVQUIC") passed on unchanged.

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
#include "QVHTTP3FrameReader.h"
#include "QVLogManager.h"
#include "QVQUICRawSocket.h"

class QVAdapterFactoryProtocol;

// One request stream.
struct QVHTTP3RequestContext {
    using Headers = std::map<std::string, std::string>;
    using Completion =
        std::function<void(int64_t status, std::optional<Headers> headers,
                           std::optional<std::vector<uint8_t>> body, std::optional<QVError> error)>;
    using HeadHandler = std::function<void(int64_t status, Headers headers)>;
    using BodyHandler = std::function<void(std::vector<uint8_t> bytes)>;
    using CloseHandler = std::function<void(std::optional<QVError> error)>;

    QVHTTP3RequestContext(int64_t streamID, bool streaming, uint64_t maximumResponseBodyBytes,
                          uint64_t maximumResponseStreamBytes);

    int64_t streamID;
    // ":status" included; a later HEADERS frame adds to and overwrites it.
    Headers responseHeaders;
    std::vector<uint8_t> responseBody;  // buffered requests only
    // The received stream bytes not yet parsed into frames (`buffer`).
    QVHTTP3FrameReader reader;
    Completion completion;
    std::shared_ptr<qv::dispatch::TimerSource> deadlineTimer;
    uint64_t receivedHeaderBytes = 0;
    uint64_t admittedRequestBytes = 0;
    bool admissionReleased = false;
    uint64_t bufferedResponseBytes = 0;
    bool responseBudgetReleased = false;
    uint64_t maximumResponseBodyBytes;
    uint64_t maximumResponseStreamBytes;
    bool streaming;
    bool headDelivered = false;
    HeadHandler onHead;
    BodyHandler onBody;
    CloseHandler onClose;

    const std::vector<uint8_t>& buffer() const { return reader.buffer(); }
};

class QVHTTP3Client : public QVQUICRawSocketDelegate,
                      public QVLogProtocol,
                      public std::enable_shared_from_this<QVHTTP3Client> {
public:
    using Headers = QVHTTP3RequestContext::Headers;
    using Completion = QVHTTP3RequestContext::Completion;
    using HeadHandler = QVHTTP3RequestContext::HeadHandler;
    using BodyHandler = QVHTTP3RequestContext::BodyHandler;
    using CloseHandler = QVHTTP3RequestContext::CloseHandler;
    using ConnectCompletion = std::function<void(bool success, std::optional<QVError> error)>;

    static constexpr uint64_t kMaximumAdmittedRequests = 64;
    static constexpr uint64_t kMaximumAdmittedRequestBytes = 33554432;
    static constexpr uint64_t kMaximumConnectWaiters = 256;
    static constexpr uint64_t kMaximumBufferedResponseBytes = 33554432;
    static constexpr uint64_t kMaximumRequestBodyBytes = 1048576;
    static constexpr uint64_t kMaximumRequestHeaderBytes = 65536;
    static constexpr uint64_t kMaximumResponseHeaderBytes = 65536;
    // A buffered request's response body limit: the default, and the most a
    // caller may ask for.
    static constexpr uint64_t kMaximumResponseBodyBytes = 1048576;
    // What a buffered response stream may carry beyond its body: frame
    // headers, response headers, frames of other types.
    static constexpr uint64_t kResponseStreamOverheadBytes = 131072;
    static inline const std::string kErrorDomain = QVHTTP3FrameReader::kErrorDomain;
    static inline const std::string kQueueLabel = "QV.HTTP3Client.Queue";

    // Nothing is connected yet.
    static std::shared_ptr<QVHTTP3Client> create(const std::string& host, int64_t port,
                                                 const std::string& peerName, bool skipVerify);
    // Ends everything without calling anyone.
    ~QVHTTP3Client() override;
    QVHTTP3Client(const QVHTTP3Client&) = delete;
    QVHTTP3Client& operator=(const QVHTTP3Client&) = delete;

    // ---- Connection --------------------------------------------------------
    // YES once the connection is ready (at once when it already is); NO with
    // the error when it fails. Refused with -22 on the caller's thread when
    // 256 callbacks are already waiting. Without a callback it only starts a
    // connection.
    void connectWithCompletion(ConnectCompletion completion);
    // Ends every waiter and request with -5 "Cancelled" and drops the
    // connection (without CONNECTION_CLOSE).
    void disconnect();

    // ---- Buffered requests ---------------------------------------------------
    // `body`: none sends no body; an empty one sends "content-length: 0" and
    // an empty DATA frame. The completion is called exactly once: status 100
    // to 999 with the headers and body (each none when empty) on success;
    // status 0, what arrived so far and the error on failure.
    void sendRequestWithMethod(const std::string& method, const std::string& path,
                               const Headers& headers, std::optional<std::vector<uint8_t>> body,
                               Completion completion);
    void sendRequestWithMethod(const std::string& method, const std::string& path,
                               const Headers& headers, std::optional<std::vector<uint8_t>> body,
                               uint64_t maximumResponseBodyBytes, Completion completion);

    // ---- Streaming requests --------------------------------------------------
    // The request stream's ID, or -1 (no connection, no stream, or headers
    // that cannot be encoded: `onClose` hears of the last). `onHead` is called
    // once, `onBody` with every non-empty DATA payload, `onClose` at the end
    // (no error for a normal end or a cancel).
    int64_t openStreamWithMethod(const std::string& method, const std::string& path,
                                 const Headers& headers, bool hasBody, HeadHandler onHead,
                                 BodyHandler onBody, CloseHandler onClose);
    // One DATA frame of `bytes`, when they are non-empty and the stream has
    // an open request on a connected connection.
    void writeBody(std::span<const uint8_t> bytes, int64_t onStream);
    void finishBodyOnStream(int64_t streamID);
    // Ends an open request at once (status 0, no error) and resets its stream.
    void cancelStream(int64_t streamID);

    // ---- Wire helpers --------------------------------------------------------
    // Shortest form; `value` must be below 2^62.
    static std::vector<uint8_t> encodeVarint(uint64_t value);
    // 0 and `consumed` 0 when the offset is at or past the end or the
    // integer is cut off.
    static uint64_t decodeVarint(std::span<const uint8_t> bytes, uint64_t offset,
                                 uint64_t* consumed);
    // 0x04 0x04 0x01 0x00 0x07 0x00: QPACK_MAX_TABLE_CAPACITY 0 and
    // QPACK_BLOCKED_STREAMS 0.
    static std::vector<uint8_t> encodeSettingsFrame();
    // The bytes the client writes on its three unidirectional streams, in
    // opening order: control (0x00 and SETTINGS), QPACK encoder, QPACK decoder.
    static std::vector<std::vector<uint8_t>> unidirectionalStreamPreambles();

    int64_t logSection() const override;

    // ---- Accessors -------------------------------------------------------------
    const std::string& host() const { return host_; }
    int64_t port() const { return port_; }
    const std::string& peerName() const { return peerName_; }
    bool skipVerify() const { return skipVerify_; }
    std::shared_ptr<QVQUICRawSocket> socket() const;
    std::map<int64_t, std::shared_ptr<QVHTTP3RequestContext>> requests() const;
    std::vector<ConnectCompletion> pendingConnectCompletions() const;
    std::shared_ptr<qv::dispatch::TimerSource> connectDeadlineTimer() const;
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory() const;
    void setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory);
    const qv::dispatch::QueuePtr& queue() const { return queue_; }
    // The admission and budget counters, for tests.
    uint64_t admittedRequestCount() const;
    uint64_t admittedRequestBytes() const;
    uint64_t admittedConnectWaiterCount() const;
    uint64_t bufferedResponseBytes() const;

    // ---- QVQUICRawSocketDelegate ---------------------------------------------
    uint32_t respondsTo() const override;
    void didConnectRawSocket(QVQUICRawSocket* sock) override;
    void didReadData(std::vector<uint8_t> data, QVQUICRawSocket* sock) override;
    void didWriteData(const std::vector<uint8_t>* data, QVQUICRawSocket* sock) override;
    void didDisconnectRawSocket(QVQUICRawSocket* sock,
                                const std::optional<QVError>& error) override;
    void didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                              QVQUICRawSocket* sock) override;
    void didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket* sock) override;
    void didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                          QVQUICRawSocket* sock) override;

private:
    using ContextPtr = std::shared_ptr<QVHTTP3RequestContext>;

    QVHTTP3Client(const std::string& host, int64_t port, const std::string& peerName,
                  bool skipVerify);

    bool isOnQueue() const;
    void runSync(const std::function<void()>& block) const;

    // Admission (any thread, under the object lock).
    bool admitConnectWaiter();
    void releaseConnectWaiters(uint64_t count);
    std::optional<QVError> admitRequest(uint64_t bytes);
    void releaseAdmission(QVHTTP3RequestContext& context);
    void releaseAdmittedBytes(uint64_t bytes);

    // On the queue.
    void startConnectionAttempt();
    void detachSocket(bool forceDisconnect);
    void finishConnect(bool success, const std::optional<QVError>& error);
    void disconnectWithError(const std::optional<QVError>& error);
    void finishAllRequests(const QVError& error);
    void sendBufferedRequest(const std::string& method, const std::string& path,
                             const Headers& headers,
                             const std::optional<std::vector<uint8_t>>& body,
                             uint64_t admittedBytes, uint64_t bodyLimit, Completion completion);
    std::optional<std::vector<uint8_t>> encodeRequestHeaders(
        const std::string& method, const std::string& path, const Headers& headers,
        const std::optional<uint64_t>& contentLength) const;
    void writeHeadersFrame(int64_t streamID, const std::vector<uint8_t>& block);
    void writeDataFrame(int64_t streamID, std::span<const uint8_t> bytes);
    void receiveStreamData(const ContextPtr& context, std::span<const uint8_t> data);
    std::optional<QVError> parseFrames(const ContextPtr& context, bool final);
    std::optional<QVError> handleFrame(const ContextPtr& context, uint64_t type,
                                       std::span<const uint8_t> payload);
    void endResponse(int64_t streamID, const std::optional<QVError>& streamError);
    bool isRegistered(const ContextPtr& context) const;
    void finishRequest(const ContextPtr& context, int64_t status,
                       const std::optional<QVError>& error, bool resetStream);
    void releaseResponseBudget(QVHTTP3RequestContext& context);
    void teardownSilently();
    static int64_t statusOf(const Headers& headers);

    const std::string host_;
    const int64_t port_;
    const std::string peerName_;
    const bool skipVerify_;
    qv::dispatch::QueuePtr queue_;

    // Under `admissionMutex_`.
    mutable std::mutex admissionMutex_;
    uint64_t admittedRequestCount_ = 0;
    uint64_t admittedRequestBytes_ = 0;
    uint64_t admittedConnectWaiterCount_ = 0;

    // On the queue.
    uint64_t bufferedResponseBytes_ = 0;
    std::shared_ptr<QVQUICRawSocket> socket_;
    std::map<int64_t, ContextPtr> requests_;
    std::vector<ConnectCompletion> pendingConnectCompletions_;
    std::shared_ptr<qv::dispatch::TimerSource> connectDeadlineTimer_;
    std::shared_ptr<QVAdapterFactoryProtocol> underlyingProxyFactory_;
};
