#pragma once
// QVHTTPSession serves one accepted connection of the engine's HTTP/1.1
// server: it reads one request (head up to its blank line, then a body framed
// by Content-Length or chunked coding, each against a size limit and a read
// deadline), accounts every request byte it holds against the server's
// budget, hands the complete request to its delegate's handler on the budget's
// handler queue, writes exactly one response and closes. A body over the limit
// is answered 413, an exhausted budget 503 (both with a short JSON body, the
// rest of the body discarded first), a handler past its deadline 504, a
// handler that gives nothing (or throws) the 502 page. A request whose framing
// RFC 9112 refuses is answered 400 (505 for another HTTP major version) and
// the connection closes without reading further.
//
// Threads: socket callbacks, `open` and the read loop run on the socket's
// queue; deadlines on the global queue; handlers on the handler queue; the
// completion from anywhere. The session's monitor guards the closing flag,
// the deadline and handler-response fields and the byte counters; it is never
// held while the socket is called. Lock order: session, reservation, budget.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QVHTTPServerResourceBudget.h"
#include "QVHTTPSessionResponse.h"
#include "QVHTTPStreamScanner.h"
#include "QVLogManager.h"
#include "QVTCPSocketProtocol.h"

class QVHTTPSession;
class QVHTTPHandlerInvocation;

using QVHTTPHeaders = std::map<std::string, std::string>;
using QVHTTPResponseCompletion = std::function<void(QVHTTPSessionResponse::Ptr response)>;

// The session's owner, which answers requests. Handlers run on the handler
// queue, never on the connection's queue.
class QVHTTPSessionDelegate {
public:
    virtual ~QVHTTPSessionDelegate() = default;
    virtual QVHTTPSessionResponse::Ptr responseMethod(
        const std::string& method, const std::string& path,
        const std::optional<std::vector<uint8_t>>& body) = 0;
    // Optional: with the header fields.
    virtual bool implementsResponseWithHeaders() const { return false; }
    virtual QVHTTPSessionResponse::Ptr responseMethod(
        const std::string& method, const std::string& path, const QVHTTPHeaders& headers,
        const std::optional<std::vector<uint8_t>>& body) {
        (void)headers;
        return responseMethod(method, path, body);
    }
    // Optional: asynchronous; `complete` at most once, from any thread.
    virtual bool implementsAsynchronousResponse() const { return false; }
    virtual void responseMethod(const std::string& method, const std::string& path,
                                const QVHTTPHeaders& headers,
                                const std::optional<std::vector<uint8_t>>& body,
                                QVHTTPResponseCompletion complete) {
        complete(responseMethod(method, path, headers, body));
    }
    virtual void didDisconnect(QVHTTPSession* /*session*/) {}
};

class QVHTTPSession : public QVTCPSocketDelegate,
                      public QVLogProtocol,
                      public std::enable_shared_from_this<QVHTTPSession> {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr int64_t kResponseTag = -5;
    // A message larger than one piece goes to the socket in pieces, each
    // handed over when an earlier one has left, so the socket's bound on
    // pending write bytes holds for file answers of any admitted size.
    static constexpr int64_t kResponsePieceTag = -6;
    static constexpr size_t kResponsePieceSize = 8388608;
    // A file answer is read and sent a piece at a time through two reused
    // buffers, so its memory stays at two pieces whatever the slice's size.
    static constexpr size_t kFilePieceSize = 2097152;

    static std::shared_ptr<QVHTTPSession> initWithSocket(
        std::shared_ptr<QVTCPSocketProtocol> socket);
    ~QVHTTPSession() override;

    void open();
    void close();
    void disconnect();
    void forceDisconnect();
    void write(std::span<const uint8_t> data, int64_t tag);
    // Writes the one response of this connection under the response tag; it
    // says "Connection: close", since the connection ends after it.
    void writeResponse(QVHTTPSessionResponse& response);
    void readData();
    // Answers 503 without reading the request and closes: the server has no
    // room for it. The session keeps itself alive until then.
    void refuseForCapacity();
    // Still waiting for the whole head of its request (any thread).
    bool isReadingHead() const { return !headReceived_.load() && !_isClosingOrClosed(); }

    std::shared_ptr<QVTCPSocketProtocol> socket;
    std::shared_ptr<QVHTTPStreamScanner> scanner;
    // The server sets and clears it from its own thread while the session's
    // queue reads it.
    void setDelegate(std::weak_ptr<QVHTTPSessionDelegate> delegate);
    std::shared_ptr<QVHTTPSessionDelegate> delegate() const;
    uint64_t maxRequestBodySize = 4194304;
    uint64_t maxRequestHeaderSize = 65536;
    double headerReadTimeout = 10.0;
    double bodyReadTimeout = 30.0;
    double handlerResponseTimeout = 30.0;
    std::shared_ptr<QVHTTPServerResourceBudget> resourceBudget;
    // The client's address, as the server counts connections per peer.
    std::string peerAddress;
    uint64_t readStatus = 0;
    bool draining = false;
    bool drainComplete = false;
    bool lastWriteDone = false;
    int64_t drainRemaining = 0;

    // QVTCPSocketDelegate
    void didConnectWith(QVTCPSocketProtocol*) override {}
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didWriteTag(int64_t tag, QVTCPSocketProtocol* by) override;
    void didCloseReadStreamWith(QVTCPSocketProtocol* socket) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

    // Hand-off and handler responses (the dispatch).
    void _respondForMethod(const std::string& method, const std::string& path,
                           const QVHTTPHeaders& headers, std::optional<Bytes> body);
    uint64_t _beginHandlerResponseWithReservation(
        std::shared_ptr<QVHTTPHandlerWorkReservation> reservation,
        std::shared_ptr<QVHTTPHandlerInvocation> invocation,
        std::shared_ptr<QVOperation> operation);
    bool _completeHandlerResponseForGeneration(uint64_t generation, bool markExecutingAsStalled);
    void _invalidateHandlerResponse();
    void _invokeHandlerForMethod(const std::string& method, const std::string& path,
                                 const QVHTTPHeaders& headers, const std::optional<Bytes>& body,
                                 QVHTTPResponseCompletion complete);
    bool _isClosingOrClosed() const;
    void _respondRequestCapacityExceeded();

    // Byte counters (for tests).
    uint64_t reservedBytes() const;

private:
    QVHTTPSession() = default;

    bool _reserveHeaderReadIfNeeded();
    void _retainParsedHeaderBytes(uint64_t length);
    bool _reserveNextBodyReadBytes(uint64_t n);
    void _settlePendingBodyReadWithActualBytes(uint64_t actual, bool keepResident);
    void _releaseRequestReservations();
    void _armReadTimeoutForStatus(uint64_t status);
    void _invalidateReadTimeout();
    void _respondPayloadTooLarge();
    void _respondBadFraming();
    // Writes the response and closes after it; with `drainBody`, the rest of
    // the request body is read and discarded first (bounded in bytes and time).
    void _respondAndDrainWithStatusCode(int64_t code, const std::string& status,
                                        const std::string& body, bool drainBody = true);
    void _drainDidRead(const Bytes& data);
    bool _markClosingOrClosed();
    void _dropRefusalRetain();
    void closeSteps();
    void handOffComplete();

    // Hands the next piece of the response message to the socket.
    void _writeNextResponsePiece();

    mutable std::mutex monitor_;
    std::weak_ptr<QVHTTPSessionDelegate> delegate_;
    // The response message still being written in pieces and the offset of
    // its next piece.
    std::mutex responsePiecesLock_;
    std::shared_ptr<const Bytes> responseMessage_;
    size_t responseOffset_ = 0;
    // The file answer still being sent, the bytes of its slice sent so far,
    // and the piece buffers (taken again once the socket lets go of them).
    std::unique_ptr<QVHTTPSessionResponse::FileStream> responseFile_;
    uint64_t responseFileDone_ = 0;
    std::shared_ptr<Bytes> filePieces_[2];
    Bytes upData_;
    uint64_t readTimeoutGeneration_ = 0;
    bool readTimeoutArmed_ = false;
    uint64_t readTimeoutStatus_ = 0;
    uint64_t headerReservedBytes_ = 0;
    uint64_t requestMetadataReservedBytes_ = 0;
    uint64_t bodyReservedBytes_ = 0;
    uint64_t pendingBodyReadReservedBytes_ = 0;
    bool closingOrClosed_ = false;
    // The whole request has been read (it reached the hand-off).
    bool requestFullyRead_ = false;
    std::atomic<bool> headReceived_{false};
    // Held while a refused session writes its answer: nothing else owns it.
    // Guarded by the monitor.
    std::shared_ptr<QVHTTPSession> refusalRetain_;

    uint64_t handlerResponseGeneration_ = 0;
    bool handlerResponsePending_ = false;
    std::shared_ptr<QVHTTPHandlerWorkReservation> handlerReservation_;
    std::shared_ptr<QVHTTPHandlerInvocation> handlerInvocation_;
    std::shared_ptr<QVOperation> handlerOperation_;
};

// One queued handler call: the request, the session to answer and its ticket.
class QVHTTPHandlerInvocation : public QVLogProtocol {
public:
    void execute();
    void cancelBeforeStart();

    std::mutex mutex;
    std::shared_ptr<QVHTTPSession> session;
    std::shared_ptr<QVHTTPHandlerWorkReservation> reservation;
    std::string method;
    std::string path;
    QVHTTPHeaders headers;
    std::optional<std::vector<uint8_t>> bodyData;
    QVHTTPResponseCompletion complete;
    uint64_t responseGeneration = 0;
};
