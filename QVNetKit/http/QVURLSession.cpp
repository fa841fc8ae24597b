#include "QVURLSession.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "QVHTTPText.h"
#include "QVQueueManager.h"
#include "QVURLSessionHost.h"

using namespace qv::detail;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kMaxRequestBody = 16777216;
constexpr size_t kBodyStreamPiece = 8192;

std::atomic<int>& bodyStreamPermits() {
    static std::atomic<int> permits{4};
    return permits;
}

qv::dispatch::QueuePtr bodyStreamQueue() {
    // This queue and the next are never destroyed: body streams may still
    // run on them while the process exits.
    static const auto& q = *new qv::dispatch::QueuePtr(QVQueueManager::createQueueWithLabel(
        "QV.URLSession.BodyStream", qv::dispatch::QueueKind::Concurrent));
    return q;
}

qv::dispatch::QueuePtr bodyStreamCloseQueue() {
    static const auto& q = *new qv::dispatch::QueuePtr(QVQueueManager::createQueueWithLabel(
        "QV.URLSession.BodyStream.Close", qv::dispatch::QueueKind::Concurrent));
    return q;
}

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The Host value without a port, for use as a TLS server name.
std::string hostWithoutPort(const std::string& value) {
    std::string_view v = value;
    if (!v.empty() && v[0] == '[') {
        auto close = v.find(']');
        if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
        return value;
    }
    auto colon = v.find(':');
    if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos &&
        httpAllDigits(v.substr(colon + 1)))
        return std::string(v.substr(0, colon));
    return value;
}

}  // namespace

QVError QVURLError(int64_t code, std::string message) {
    return QVError{QVURLErrorDomain, code, std::move(message)};
}

int64_t QVDataInputStream::read(uint8_t* buffer, size_t maxLength) {
    if (!open_) return -1;
    size_t n = std::min(maxLength, data_.size() - offset_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer);
    offset_ += n;
    return static_cast<int64_t>(n);
}

std::optional<std::string> QVHTTPURLResponse::valueForHTTPHeaderField(std::string_view name) const {
    for (const auto& [key, value] : allHeaderFields)
        if (httpEqualsIgnoringCase(key, name)) return value;
    return std::nullopt;
}

// A stream being read by a worker; the closer and the reader share the lock,
// so a close never runs inside a read.
struct QVURLSessionDataTask::BodyStreamRead {
    std::mutex mutex;
    std::shared_ptr<QVInputStream> stream;
    bool closed = false;

    void closeOnce() {
        std::lock_guard lock(mutex);
        if (closed || !stream) return;
        closed = true;
        try {
            stream->close();
        } catch (...) {
        }
    }
};

// ---- Creation and factory ---------------------------------------------------

std::shared_ptr<QVURLSessionDataTask> QVURLSessionDataTask::initWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize,
    QVURLSessionResponseCompletion completionHandler) {
    return initWithRequest(std::move(request), timeout, maximumResponseSize, std::nullopt,
                           std::move(completionHandler));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSessionDataTask::initWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize,
    std::optional<QVURL> destinationFileURL, QVURLSessionResponseCompletion completionHandler) {
    std::shared_ptr<QVURLSessionDataTask> task(new QVURLSessionDataTask());
    task->request = std::move(request);
    task->timeout = timeout > 0 ? timeout : 30.0;
    task->maximumResponseSize = maximumResponseSize != 0 ? maximumResponseSize : UINT64_MAX;
    task->completionHandler_ = std::move(completionHandler);
    task->downloadDestinationURL_ = std::move(destinationFileURL);
    task->queue_ = QVQueueManager::createQueueWithLabel("QV.URLSession.DataTask");
    if (task->downloadDestinationURL_)
        task->downloadFileQueue_ =
            QVQueueManager::createQueueWithLabel("QV.URLSession.DownloadFile");
    return task;
}

QVURLSessionDataTask::~QVURLSessionDataTask() {
    // A task dropped before it ever started still owns nothing but its
    // staging file, which exists only after a start; nothing to undo here
    // unless a handle is somehow still open.
    if (downloadFileHandle_ >= 0) ::close(downloadFileHandle_);
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::dataTaskWithRequest(
    QVURLRequest request, double timeout, QVURLSessionDataCompletion completionHandler) {
    return dataTaskWithRequest(std::move(request), timeout, 0, std::move(completionHandler));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::dataTaskWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize,
    QVURLSessionDataCompletion completionHandler) {
    auto wrapped = [cb = std::move(completionHandler)](std::optional<Bytes> data,
                                                       std::shared_ptr<QVHTTPURLResponse>,
                                                       std::optional<QVError> error) {
        if (cb) cb(std::move(data), std::move(error));
    };
    return QVURLSessionDataTask::initWithRequest(std::move(request), timeout, maximumResponseSize,
                                                 std::move(wrapped));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::dataTaskWithRequest(
    QVURLRequest request, double timeout, QVURLSessionResponseCompletion completionHandler) {
    return dataTaskWithRequest(std::move(request), timeout, 0, std::move(completionHandler));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::dataTaskWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize,
    QVURLSessionResponseCompletion completionHandler) {
    return QVURLSessionDataTask::initWithRequest(std::move(request), timeout, maximumResponseSize,
                                                 std::move(completionHandler));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::dataTaskWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize,
    QVURLSessionSocketProvider socketProvider, QVURLSessionResponseCompletion completionHandler) {
    auto task = dataTaskWithRequest(std::move(request), timeout, maximumResponseSize,
                                    std::move(completionHandler));
    task->setSocketProvider(std::move(socketProvider));
    return task;
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::downloadTaskWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize, QVURL destinationURL,
    QVURLSessionDownloadCompletion completionHandler) {
    return downloadTaskWithRequest(std::move(request), timeout, maximumResponseSize,
                                   std::move(destinationURL), nullptr,
                                   std::move(completionHandler));
}

std::shared_ptr<QVURLSessionDataTask> QVURLSession::downloadTaskWithRequest(
    QVURLRequest request, double timeout, uint64_t maximumResponseSize, QVURL destinationURL,
    QVURLSessionSocketProvider socketProvider, QVURLSessionDownloadCompletion completionHandler) {
    auto wrapped = [cb = std::move(completionHandler), destinationURL](
                       std::optional<Bytes>, std::shared_ptr<QVHTTPURLResponse> response,
                       std::optional<QVError> error) {
        if (!cb) return;
        std::optional<QVURL> location;
        if (!error) location = destinationURL;
        cb(std::move(location), std::move(response), std::move(error));
    };
    auto task = QVURLSessionDataTask::initWithRequest(
        std::move(request), timeout, maximumResponseSize, destinationURL, std::move(wrapped));
    if (socketProvider) task->setSocketProvider(std::move(socketProvider));
    return task;
}

// ---- Start ---------------------------------------------------------------------

void QVURLSessionDataTask::resume() {
    auto self = shared_from_this();
    queue_->async([self] { self->start(); });
}

void QVURLSessionDataTask::cancel() {
    auto self = shared_from_this();
    queue_->async([self] {
        if (self->cancelled_ || self->completed_) return;
        self->cancelled_ = true;
        if (self->socket_) self->socket_->forceDisconnect();
        self->completeWithData(std::nullopt, QVURLError(QVURLErrorCancelled, "cancelled"));
    });
}

void QVURLSessionDataTask::start() {
    if (resumed_ || cancelled_ || completed_) return;
    resumed_ = true;
    selfRetain_ = shared_from_this();

    const QVURL& url = request.URL;
    std::string scheme = httpLowercased(url.scheme());
    if (url.host().empty() || (scheme != "http" && scheme != "https")) {
        completeWithData(std::nullopt, QVURLError(QVURLErrorUnsupportedURL, "unsupported URL"));
        return;
    }
    int64_t port = scheme == "https" ? 443 : 80;
    if (auto explicitPort = url.port()) {
        // A port beyond 65535 cannot be connected to either.
        if (*explicitPort < 1 || *explicitPort > 65535) {
            completeWithData(std::nullopt, QVURLError(QVURLErrorBadURL, "invalid port"));
            return;
        }
        port = *explicitPort;
    }
    std::string host = httpLowercased(url.host());
    const auto& table = QVURLSessionHost::sharedInstance().hosts();
    if (auto it = table.find(host); it != table.end() && !it->second.empty()) host = it->second;

    std::string peerName;
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        if (httpEqualsIgnoringCase(name, "host") && !value.empty()) {
            peerName = hostWithoutPort(value);
            break;
        }
    }
    if (peerName.empty()) peerName = url.host();
    headRequest_ = _requestMethod() == "HEAD";

    connectHost_ = host;
    connectPort_ = port;
    connectTLS_ = scheme == "https";
    connectPeerName_ = peerName;

    QVError fileError;
    if (!_prepareDownloadFileWithError(&fileError)) {
        completeWithData(std::nullopt, fileError);
        return;
    }
    armTimeoutTimer();
    prepareRequestBody();
}

void QVURLSessionDataTask::armTimeoutTimer() {
    if (timeout <= 0 || timeoutTimer_) return;
    auto timer = qv::dispatch::TimerSource::create(queue_);
    timer->setTimer(seconds(timeout), std::chrono::nanoseconds(0), std::chrono::milliseconds(100));
    std::weak_ptr<QVURLSessionDataTask> weak = shared_from_this();
    timer->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self || self->completed_ || self->cancelled_) return;
        if (self->timeoutTimer_) {
            self->timeoutTimer_->cancel();
            self->timeoutTimer_.reset();
        }
        self->_failCurrentAttemptWithError(QVURLError(QVURLErrorTimedOut, "request timed out"));
    });
    timeoutTimer_ = timer;
    timer->resume();
}

void QVURLSessionDataTask::prepareRequestBody() {
    if (request.HTTPBody) {
        if (request.HTTPBody->size() > kMaxRequestBody) {
            completeWithData(std::nullopt, QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                                      "request body exceeds maximum size"));
            return;
        }
        continueWithBody(request.HTTPBody);
    } else if (request.HTTPBodyStream) {
        readBodyStream(request.HTTPBodyStream);
    } else {
        continueWithBody(std::nullopt);
    }
}

void QVURLSessionDataTask::readBodyStream(std::shared_ptr<QVInputStream> stream) {
    auto& permits = bodyStreamPermits();
    int available = permits.load();
    while (available > 0 && !permits.compare_exchange_weak(available, available - 1)) {
    }
    if (available <= 0) {
        completeWithData(std::nullopt, QVURLError(QVURLErrorResourceUnavailable,
                                                  "HTTPBodyStream worker limit reached"));
        return;
    }
    auto handle = std::make_shared<BodyStreamRead>();
    handle->stream = std::move(stream);
    requestBodyStream_ = handle;
    uint64_t generation = ++requestBodyReadGeneration_;
    std::weak_ptr<QVURLSessionDataTask> weak = shared_from_this();
    QueuePtr taskQueue = queue_;

    bodyStreamQueue()->async([weak, handle, generation, taskQueue] {
        std::optional<Bytes> body;
        std::optional<QVError> error;
        try {
            Bytes collected;
            uint8_t buffer[kBodyStreamPiece];
            std::unique_lock lock(handle->mutex);
            if (!handle->stream) {
                error = QVURLError(QVURLErrorCannotOpenFile, "missing HTTPBodyStream");
            } else if (!handle->closed) {
                if (!handle->stream->isOpen()) handle->stream->open();
                while (!error) {
                    if (handle->closed) {
                        error =
                            QVURLError(QVURLErrorCannotOpenFile, "failed to read HTTPBodyStream");
                        break;
                    }
                    int64_t n = handle->stream->read(buffer, sizeof buffer);
                    if (n == 0) break;
                    if (n < 0) {
                        error =
                            QVURLError(QVURLErrorCannotOpenFile, "failed to read HTTPBodyStream");
                    } else if (uint64_t(n) > sizeof buffer ||
                               collected.size() + uint64_t(n) > kMaxRequestBody) {
                        error = QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                           "HTTPBodyStream exceeds maximum size");
                    } else {
                        collected.insert(collected.end(), buffer, buffer + n);
                    }
                    // Let a concurrent close get in between pieces.
                    lock.unlock();
                    lock.lock();
                }
                if (!error) body = std::move(collected);
            } else {
                error = QVURLError(QVURLErrorCannotOpenFile, "failed to read HTTPBodyStream");
            }
        } catch (const std::exception& e) {
            std::string reason = e.what();
            error = QVURLError(QVURLErrorCannotOpenFile,
                               reason.empty() ? "HTTPBodyStream raised an exception" : reason);
        } catch (...) {
            error = QVURLError(QVURLErrorCannotOpenFile, "HTTPBodyStream raised an exception");
        }
        handle->closeOnce();
        bodyStreamPermits().fetch_add(1);

        taskQueue->async([weak, generation, body = std::move(body), error]() mutable {
            auto self = weak.lock();
            if (!self || self->completed_ || self->cancelled_ ||
                generation != self->requestBodyReadGeneration_)
                return;
            self->requestBodyStream_.reset();
            if (body && !error) {
                self->continueWithBody(body);
                return;
            }
            QVError e = error.value_or(
                QVURLError(QVURLErrorCannotOpenFile, "failed to read HTTPBodyStream"));
            self->requestSerializationError_ = e;
            self->completeWithData(std::nullopt, e);
        });
    });
}

void QVURLSessionDataTask::abandonBodyStreamRead() {
    ++requestBodyReadGeneration_;
    auto handle = std::move(requestBodyStream_);
    requestBodyStream_.reset();
    if (handle) bodyStreamCloseQueue()->async([handle] { handle->closeOnce(); });
}

void QVURLSessionDataTask::continueWithBody(const std::optional<Bytes>& body) {
    if (completed_ || cancelled_) return;
    auto data = _serializedRequestDataWithBody(body);
    if (!data) {
        completeWithData(std::nullopt, requestSerializationError_.value_or(QVURLError(
                                           QVURLErrorBadURL, "failed to serialize request")));
        return;
    }
    serializedRequestData_ = std::move(*data);
    obtainSocketAndOpen();
}

// ---- Finish and complete --------------------------------------------------------

void QVURLSessionDataTask::finishWithData(std::optional<Bytes> data, std::optional<QVError> error) {
    if (completed_) return;
    if (error || !downloadDestinationURL_) {
        completeWithData(std::move(data), std::move(error));
        return;
    }
    if (downloadFinalizationPending_) return;
    if (pendingDownloadWriteCount_ > 0) {
        downloadFinishPending_ = true;
        downloadPendingFinishData_ = std::move(data);
        return;
    }
    _beginDownloadFinalizationWithData(std::move(data));
}

void QVURLSessionDataTask::failAndForceDisconnect(const QVError& error) {
    finishWithData(std::nullopt, error);
    if (socket_) socket_->forceDisconnect();
}

void QVURLSessionDataTask::completeWithData(std::optional<Bytes> data,
                                            std::optional<QVError> error) {
    if (completed_) return;
    completed_ = true;
    downloadFinalizationPending_ = false;
    ++downloadFinalizationGeneration_;
    abandonBodyStreamRead();
    if (timeoutTimer_) {
        timeoutTimer_->cancel();
        timeoutTimer_.reset();
    }
    _stopConnectWatchdog();
    if (socket_) socket_->setDelegate({});
    auto callback = std::move(completionHandler_);
    completionHandler_ = nullptr;
    auto response = response_;
    if (downloadDestinationURL_) {
        int fd = downloadFileHandle_;
        downloadFileHandle_ = -1;
        std::string staging = std::move(downloadTemporaryPath_);
        downloadTemporaryPath_.clear();
        downloadFinishPending_ = false;
        downloadPendingFinishData_.reset();
        if (error && (fd >= 0 || !staging.empty())) {
            downloadFileQueue_->async([fd, staging] {
                if (fd >= 0) ::close(fd);
                if (!staging.empty()) ::unlink(staging.c_str());
            });
        } else if (fd >= 0) {
            downloadFileQueue_->async([fd] { ::close(fd); });
        }
    }
    // Keep the task alive through the callback.
    auto keep = std::move(selfRetain_);
    selfRetain_.reset();
    if (error) data.reset();
    if (callback) callback(std::move(data), std::move(response), std::move(error));
}
