#pragma once
// The engine's own HTTP/1.1 client. Its traffic runs over the engine's own
// stream sockets, so a request can go direct or through a policy the caller
// chooses (a socket provider). One QVURLSessionDataTask carries exactly one
// request and one response and calls its completion exactly once, on the
// task's own queue. QVURLSession is the stateless factory.
//
// A request always goes out with "Connection: close" and its own
// Content-Length; the response is read by Content-Length, chunked coding or
// until close, under the task's size cap and overall time-out. A download
// task streams the body into a hidden staging file beside the destination and
// installs it with one rename, so the destination holds either its old
// content or the complete new body. Errors are in the URL error domain with
// its negative codes (-999 cancelled, -1000...-1103 request and response,
// -3000...-3005 download files).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch.h"
#include "QVError.h"
#include "QVTCPSocketProtocol.h"
#include "QVURL.h"

inline constexpr const char* QVURLErrorDomain = "NSURLErrorDomain";

enum : int64_t {
    QVURLErrorCancelled = -999,
    QVURLErrorBadURL = -1000,
    QVURLErrorTimedOut = -1001,
    QVURLErrorUnsupportedURL = -1002,
    QVURLErrorNetworkConnectionLost = -1005,
    QVURLErrorResourceUnavailable = -1008,
    QVURLErrorBadServerResponse = -1011,
    QVURLErrorDataLengthExceedsMaximum = -1103,
    QVURLErrorCannotCreateFile = -3000,
    QVURLErrorCannotOpenFile = -3001,
    QVURLErrorCannotCloseFile = -3002,
    QVURLErrorCannotWriteToFile = -3003,
    QVURLErrorCannotRemoveFile = -3004,
    QVURLErrorCannotMoveFile = -3005,
};

// A byte source read in pieces (a request body stream). `read` answers the
// count read, 0 at the end, or a negative count on failure; it may throw.
class QVInputStream {
public:
    virtual ~QVInputStream() = default;
    virtual bool isOpen() const = 0;
    virtual void open() = 0;
    virtual int64_t read(uint8_t* buffer, size_t maxLength) = 0;
    virtual void close() = 0;
};

// An input stream over bytes in memory.
class QVDataInputStream : public QVInputStream {
public:
    explicit QVDataInputStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
    bool isOpen() const override { return open_; }
    void open() override { open_ = true; }
    int64_t read(uint8_t* buffer, size_t maxLength) override;
    void close() override { open_ = false; }

private:
    std::vector<uint8_t> data_;
    size_t offset_ = 0;
    bool open_ = false;
};

struct QVURLRequest {
    QVURL URL;
    std::string HTTPMethod;  // "" means GET
    // Name to value; the order of the caller's lines on the wire is this map's.
    std::map<std::string, std::string> allHTTPHeaderFields;
    std::optional<std::vector<uint8_t>> HTTPBody;
    std::shared_ptr<QVInputStream> HTTPBodyStream;
    // Kept for callers that set them; the task's own time-out governs.
    double timeoutInterval = 60;
    bool reloadIgnoringLocalCacheData = false;

    QVURLRequest() = default;
    explicit QVURLRequest(QVURL url) : URL(std::move(url)) {}
    void setValue(std::string value, std::string field) {
        allHTTPHeaderFields[std::move(field)] = std::move(value);
    }
};

struct QVHTTPURLResponse {
    QVURL URL;
    int64_t statusCode = 0;
    std::string HTTPVersion;
    // Names as the server wrote them; a later line with the same name wins.
    std::map<std::string, std::string> allHeaderFields;

    // Case-insensitive field lookup.
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

using QVURLSessionSocketProvider = std::function<std::shared_ptr<QVTCPSocketProtocol>(bool tls)>;
using QVURLSessionResponseCompletion =
    std::function<void(std::optional<std::vector<uint8_t>> data,
                       std::shared_ptr<QVHTTPURLResponse> response, std::optional<QVError> error)>;
using QVURLSessionDataCompletion =
    std::function<void(std::optional<std::vector<uint8_t>> data, std::optional<QVError> error)>;
using QVURLSessionDownloadCompletion =
    std::function<void(std::optional<QVURL> location, std::shared_ptr<QVHTTPURLResponse> response,
                       std::optional<QVError> error)>;

class QVURLSessionDataTask : public QVTCPSocketDelegate,
                             public std::enable_shared_from_this<QVURLSessionDataTask> {
public:
    using Bytes = std::vector<uint8_t>;
    using QueuePtr = qv::dispatch::QueuePtr;

    static std::shared_ptr<QVURLSessionDataTask> initWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize,
        QVURLSessionResponseCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> initWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize,
        std::optional<QVURL> destinationFileURL, QVURLSessionResponseCompletion completionHandler);
    ~QVURLSessionDataTask() override;

    // Schedules the start on the task queue; later calls change nothing.
    void resume();
    // Completes with -999 "cancelled" unless already completed.
    void cancel();

    // Configuration; set before `resume`.
    void setSkipCertVerify(bool flag) { skipCertVerify = flag; }
    void setSocketProvider(QVURLSessionSocketProvider provider) {
        socketProvider = std::move(provider);
    }

    QVURLRequest request;
    double timeout = 30;
    uint64_t maximumResponseSize = UINT64_MAX;
    QVURLSessionSocketProvider socketProvider;
    bool skipCertVerify = false;
    const QueuePtr& queue() const { return queue_; }

    // Read on the task queue (for tests and diagnostics).
    const std::string& connectHost() const { return connectHost_; }
    int64_t connectPort() const { return connectPort_; }
    bool connectTLS() const { return connectTLS_; }
    const std::string& connectPeerName() const { return connectPeerName_; }
    bool usedFallbackTransport() const { return usedFallbackTransport_; }

    // The request as it goes on the wire (head and body), or nullopt after
    // recording the error; exposed for tests.
    std::optional<Bytes> _serializedRequestDataWithBody(const std::optional<Bytes>& body);
    std::optional<QVError> requestSerializationError() const { return requestSerializationError_; }
    std::string _requestMethod() const;
    std::string _hostHeader() const;

    // QVTCPSocketDelegate: each callback is moved onto the task queue.
    void didConnectWith(QVTCPSocketProtocol* socket) override;
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override;
    void didWrite(const std::vector<uint8_t>* data, QVTCPSocketProtocol* by) override;
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override;

private:
    QVURLSessionDataTask() = default;

    // Start and body (task part).
    void start();
    void prepareRequestBody();
    void readBodyStream(std::shared_ptr<QVInputStream> stream);
    void continueWithBody(const std::optional<Bytes>& body);
    void armTimeoutTimer();
    void abandonBodyStreamRead();
    void finishWithData(std::optional<Bytes> data, std::optional<QVError> error);
    void completeWithData(std::optional<Bytes> data, std::optional<QVError> error);
    void failAndForceDisconnect(const QVError& error);

    // Transport.
    void obtainSocketAndOpen();
    void _openConnectionWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket);
    void _startConnectWatchdog();
    void _stopConnectWatchdog();
    void _failCurrentAttemptWithError(const QVError& error);
    void _resetResponseState();
    bool _requestCanBeReplayedAfterWrite() const;
    bool isCurrentSocket(QVTCPSocketProtocol* socket) const;
    void socketConnected();
    void socketRead(Bytes data);
    void socketDisconnected(const std::optional<QVError>& error);
    void requestNextRead();

    // Response reading.
    void receiveBytes(Bytes data);
    void _processReceiveBuffer();
    bool _parseHeaderData(std::string_view head, int64_t* statusCode, QVError* error);
    bool _appendBodyBytes(const uint8_t* bytes, size_t length);
    bool _appendChunkWireBytes(const uint8_t* bytes, size_t length);
    int _processChunkedBodyWithError(std::optional<QVError>* error);
    void _compactChunkBufferIfNeeded();
    uint64_t _currentBodyLength() const;
    std::optional<Bytes> _completedResponseData() const;
    void endOfStream();
    bool capped() const { return maximumResponseSize != UINT64_MAX; }

    // Downloads.
    bool _prepareDownloadFileWithError(QVError* error);
    void writeDownloadBytes(const uint8_t* bytes, size_t length);
    void _downloadWriteDidCompleteWithError(std::optional<QVError> error);
    void _beginDownloadFinalizationWithData(std::optional<Bytes> data);
    bool _isCurrentDownloadFinalizationGeneration(uint64_t generation) const;

    QueuePtr queue_;
    QVURLSessionResponseCompletion completionHandler_;

    std::string connectHost_;
    int64_t connectPort_ = 0;
    bool connectTLS_ = false;
    std::string connectPeerName_;
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    std::vector<std::shared_ptr<QVTCPSocketProtocol>> retiredSockets_;
    bool connected_ = false;
    bool usedFallbackTransport_ = false;
    std::shared_ptr<qv::dispatch::TimerSource> connectWatchdog_;
    std::shared_ptr<qv::dispatch::TimerSource> timeoutTimer_;

    Bytes serializedRequestData_;
    std::optional<QVError> requestSerializationError_;
    struct BodyStreamRead;
    std::shared_ptr<BodyStreamRead> requestBodyStream_;
    uint64_t requestBodyReadGeneration_ = 0;
    bool requestWriteStarted_ = false;
    bool requestWriteCompleted_ = false;
    bool headRequest_ = false;

    Bytes receiveBuffer_;
    Bytes bodyBuffer_;
    Bytes chunkBuffer_;
    uint64_t chunkBufferOffset_ = 0;
    uint64_t chunkBytesRemaining_ = 0;
    uint64_t chunkCount_ = 0;
    uint64_t chunkTrailerBytes_ = 0;
    uint64_t chunkParseState_ = 0;
    uint64_t informationalResponseCount_ = 0;
    int64_t expectedContentLength_ = -1;
    bool headerParsed_ = false;
    bool chunkedTransfer_ = false;
    bool readBodyUntilClose_ = false;
    std::shared_ptr<QVHTTPURLResponse> response_;

    std::optional<QVURL> downloadDestinationURL_;
    std::string downloadTemporaryPath_;
    int downloadFileHandle_ = -1;
    QueuePtr downloadFileQueue_;
    bool downloadShouldPreserveDestination_ = false;
    bool downloadFinishPending_ = false;
    bool downloadFinalizationPending_ = false;
    uint64_t receivedBodyLength_ = 0;
    uint64_t pendingDownloadWriteCount_ = 0;
    uint64_t downloadFinalizationGeneration_ = 0;
    std::optional<Bytes> downloadPendingFinishData_;

    bool resumed_ = false;
    bool cancelled_ = false;
    bool completed_ = false;
    std::shared_ptr<QVURLSessionDataTask> selfRetain_;
};

class QVURLSession {
public:
    QVURLSession() = delete;

    static std::shared_ptr<QVURLSessionDataTask> dataTaskWithRequest(
        QVURLRequest request, double timeout, QVURLSessionDataCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> dataTaskWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize,
        QVURLSessionDataCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> dataTaskWithRequest(
        QVURLRequest request, double timeout, QVURLSessionResponseCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> dataTaskWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize,
        QVURLSessionResponseCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> dataTaskWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize,
        QVURLSessionSocketProvider socketProvider,
        QVURLSessionResponseCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> downloadTaskWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize, QVURL destinationURL,
        QVURLSessionDownloadCompletion completionHandler);
    static std::shared_ptr<QVURLSessionDataTask> downloadTaskWithRequest(
        QVURLRequest request, double timeout, uint64_t maximumResponseSize, QVURL destinationURL,
        QVURLSessionSocketProvider socketProvider,
        QVURLSessionDownloadCompletion completionHandler);
};

QVError QVURLError(int64_t code, std::string message);
