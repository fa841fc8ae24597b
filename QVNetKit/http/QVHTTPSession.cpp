#include "QVHTTPSession.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Dispatch.h"
#include "QVHTTPText.h"
#include "QVNetworkUtils.h"
#include "QVQueueManager.h"

namespace {

constexpr uint64_t kChunkLineLimit = 8192;
constexpr uint64_t kBodyReadStep = 65536;
constexpr uint64_t kHeaderMetadataSlack = 1024;
constexpr int64_t kDrainCap = 33554432;
constexpr auto kDrainDeadline = std::chrono::seconds(10);

uint64_t nextGeneration(uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

std::shared_ptr<QVHTTPSession> QVHTTPSession::initWithSocket(
    std::shared_ptr<QVTCPSocketProtocol> socket) {
    std::shared_ptr<QVHTTPSession> session(new QVHTTPSession());
    session->socket = std::move(socket);
    session->scanner = std::make_shared<QVHTTPStreamScanner>();
    session->resourceBudget = QVHTTPServerResourceBudget::_fallbackBudget();
    if (session->socket) session->socket->setDelegate(session);
    return session;
}

QVHTTPSession::~QVHTTPSession() {
    _releaseRequestReservations();
    _invalidateHandlerResponse();
}

void QVHTTPSession::setDelegate(std::weak_ptr<QVHTTPSessionDelegate> delegate) {
    std::lock_guard lock(monitor_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVHTTPSessionDelegate> QVHTTPSession::delegate() const {
    std::lock_guard lock(monitor_);
    return delegate_.lock();
}

// ---- Closing ----------------------------------------------------------------

bool QVHTTPSession::_markClosingOrClosed() {
    std::lock_guard lock(monitor_);
    bool was = closingOrClosed_;
    closingOrClosed_ = true;
    return was;
}

bool QVHTTPSession::_isClosingOrClosed() const {
    std::lock_guard lock(monitor_);
    return closingOrClosed_;
}

void QVHTTPSession::closeSteps() {
    _markClosingOrClosed();
    _invalidateReadTimeout();
    _releaseRequestReservations();
    _invalidateHandlerResponse();
    std::lock_guard lock(responsePiecesLock_);
    responseMessage_.reset();
    responseFile_.reset();
}

void QVHTTPSession::close() {
    closeSteps();
    if (auto s = socket) {
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(s->_queue(),
                                                              [s] { s->forceDisconnect(); });
    }
}

void QVHTTPSession::disconnect() {
    closeSteps();
    if (socket) socket->disconnect();
}

void QVHTTPSession::forceDisconnect() {
    closeSteps();
    if (socket) socket->forceDisconnect();
}

void QVHTTPSession::write(std::span<const uint8_t> data, int64_t tag) {
    if (_isClosingOrClosed() || !socket) return;
    socket->write(data, tag);
}

void QVHTTPSession::writeResponse(QVHTTPSessionResponse& response) {
    response.addHeader("close", "Connection");
    if (auto stream = response.openFileStream()) {
        Bytes head = std::move(stream->head);
        const bool body = stream->fd >= 0 && stream->length > 0;
        if (body) {
            std::lock_guard lock(responsePiecesLock_);
            responseFile_ = std::move(stream);
            responseFileDone_ = 0;
        }
        write(head, body ? kResponsePieceTag : kResponseTag);
        return;
    }
    auto message = std::make_shared<const Bytes>(response.getData());
    if (message->size() <= kResponsePieceSize) {
        write(*message, kResponseTag);
        return;
    }
    {
        std::lock_guard lock(responsePiecesLock_);
        responseMessage_ = std::move(message);
        responseOffset_ = 0;
    }
    _writeNextResponsePiece();
}

// One piece in flight: the next is handed over from the completion of the
// one before, so pieces reach the socket in order and no lock is held
// while the socket takes them.
void QVHTTPSession::_writeNextResponsePiece() {
    std::shared_ptr<const Bytes> message;
    size_t offset = 0, length = 0;
    bool last = false;
    {
        std::lock_guard lock(responsePiecesLock_);
        if (responseFile_) {
            const auto& file = *responseFile_;
            const size_t size =
                size_t(std::min<uint64_t>(kFilePieceSize, file.length - responseFileDone_));
            std::shared_ptr<Bytes> piece;
            for (auto& buffer : filePieces_) {
                if (!buffer || buffer.use_count() == 1) {
                    if (!buffer) buffer = std::make_shared<Bytes>();
                    piece = buffer;
                    break;
                }
            }
            if (!piece) piece = std::make_shared<Bytes>();
            piece->resize(size);
            size_t got = 0;
            while (got < size) {
                ssize_t n = ::pread(file.fd, piece->data() + got, size - got,
                                    off_t(file.offset + responseFileDone_ + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got < size) {
                // The file shrank or failed under us after its length was
                // promised: only a cut connection tells the client.
                responseFile_.reset();
                message = nullptr;
            } else {
                responseFileDone_ += size;
                last = responseFileDone_ >= file.length;
                if (last) responseFile_.reset();
                message = std::move(piece);
            }
        } else {
            if (!responseMessage_ || responseOffset_ >= responseMessage_->size()) return;
            message = responseMessage_;
            offset = responseOffset_;
            length = std::min(kResponsePieceSize, message->size() - offset);
            responseOffset_ += length;
            last = responseOffset_ >= message->size();
            if (last) responseMessage_.reset();
        }
    }
    if (length == 0) {
        // A file piece, handed over without a copy.
        if (!message) return forceDisconnect();
        if (_isClosingOrClosed() || !socket) return;
        socket->write(message, last ? kResponseTag : kResponsePieceTag);
        return;
    }
    write(std::span<const uint8_t>(message->data() + offset, length),
          last ? kResponseTag : kResponsePieceTag);
}

void QVHTTPSession::open() {
    if (_isClosingOrClosed()) return;
    readData();
}

// ---- Request bytes held in memory ---------------------------------------------

bool QVHTTPSession::_reserveHeaderReadIfNeeded() {
    std::lock_guard lock(monitor_);
    if (headerReservedBytes_ != 0 || requestMetadataReservedBytes_ != 0) return true;
    uint64_t limit = std::max<uint64_t>(maxRequestHeaderSize, 4);
    if (!resourceBudget->_reserveResidentBytes(limit)) return false;
    headerReservedBytes_ = limit;
    return true;
}

void QVHTTPSession::_retainParsedHeaderBytes(uint64_t length) {
    std::lock_guard lock(monitor_);
    uint64_t held = headerReservedBytes_;
    if (held == 0) return;
    uint64_t keep = std::min(held, length + kHeaderMetadataSlack);
    requestMetadataReservedBytes_ += keep;
    resourceBudget->_releaseResidentBytes(held - keep);
    headerReservedBytes_ = 0;
}

bool QVHTTPSession::_reserveNextBodyReadBytes(uint64_t n) {
    if (n == 0) return true;
    std::lock_guard lock(monitor_);
    if (pendingBodyReadReservedBytes_ != 0) return false;
    if (!resourceBudget->_reserveResidentBytes(n)) return false;
    pendingBodyReadReservedBytes_ = n;
    return true;
}

void QVHTTPSession::_settlePendingBodyReadWithActualBytes(uint64_t actual, bool keepResident) {
    std::lock_guard lock(monitor_);
    uint64_t pending = pendingBodyReadReservedBytes_;
    pendingBodyReadReservedBytes_ = 0;
    uint64_t kept = keepResident ? std::min(actual, pending) : 0;
    bodyReservedBytes_ += kept;
    resourceBudget->_releaseResidentBytes(pending - kept);
}

void QVHTTPSession::_releaseRequestReservations() {
    std::lock_guard lock(monitor_);
    uint64_t total = headerReservedBytes_ + requestMetadataReservedBytes_ + bodyReservedBytes_ +
                     pendingBodyReadReservedBytes_;
    headerReservedBytes_ = requestMetadataReservedBytes_ = bodyReservedBytes_ =
        pendingBodyReadReservedBytes_ = 0;
    if (resourceBudget) resourceBudget->_releaseResidentBytes(total);
}

uint64_t QVHTTPSession::reservedBytes() const {
    std::lock_guard lock(monitor_);
    return headerReservedBytes_ + requestMetadataReservedBytes_ + bodyReservedBytes_ +
           pendingBodyReadReservedBytes_;
}

// ---- Read deadlines ------------------------------------------------------------------

void QVHTTPSession::_armReadTimeoutForStatus(uint64_t status) {
    double t = status == 0 ? headerReadTimeout : bodyReadTimeout;
    uint64_t generation;
    {
        std::lock_guard lock(monitor_);
        if (t <= 0) {
            readTimeoutArmed_ = false;
            readTimeoutGeneration_ = nextGeneration(readTimeoutGeneration_);
            return;
        }
        if (readTimeoutArmed_ && readTimeoutStatus_ == status) return;
        readTimeoutGeneration_ = nextGeneration(readTimeoutGeneration_);
        readTimeoutArmed_ = true;
        readTimeoutStatus_ = status;
        generation = readTimeoutGeneration_;
    }
    std::weak_ptr<QVHTTPSession> weak = shared_from_this();
    qv::dispatch::Queue::global()->after(seconds(t), [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->monitor_);
            if (!self->readTimeoutArmed_ || self->readTimeoutGeneration_ != generation) return;
            self->readTimeoutArmed_ = false;
            self->readTimeoutGeneration_ = nextGeneration(self->readTimeoutGeneration_);
        }
        self->forceDisconnect();
    });
}

void QVHTTPSession::_invalidateReadTimeout() {
    std::lock_guard lock(monitor_);
    readTimeoutArmed_ = false;
    readTimeoutGeneration_ = nextGeneration(readTimeoutGeneration_);
}

// ---- The read loop ----------------------------------------------------------------------

void QVHTTPSession::handOffComplete() {
    auto header = scanner->currentHeader;
    std::optional<Bytes> body;
    if (readStatus == 1) {
        body = std::move(upData_);
        upData_ = Bytes();
    }
    readStatus = 0;
    _respondForMethod(header ? header->method : "", header ? header->path : "",
                      header ? header->allHeaders() : QVHTTPHeaders(), std::move(body));
}

void QVHTTPSession::readData() {
    if (_isClosingOrClosed() || !socket) return;
    switch (scanner->nextAction) {
        case QVHTTPScanActionReadHeader: {
            readStatus = 0;
            if (!_reserveHeaderReadIfNeeded()) {
                forceDisconnect();
                return;
            }
            _armReadTimeoutForStatus(0);
            uint64_t limit = std::max<uint64_t>(maxRequestHeaderSize, 4);
            const auto& delimiter = QVNetworkUtils::HTTPDataDoubleCRLF();
            if (socket->implementsReadDataToDataMaxLength())
                socket->readDataToData(delimiter, limit);
            else
                socket->readDataToData(delimiter);
            return;
        }
        case QVHTTPScanActionHeaderOnly: {
            if (!delegate()) return;
            readStatus = 0;
            auto header = scanner->currentHeader;
            _respondForMethod(header ? header->method : "", header ? header->path : "",
                              header ? header->allHeaders() : QVHTTPHeaders(), std::nullopt);
            return;
        }
        case QVHTTPScanActionReadBody: {
            readStatus = 1;
            _armReadTimeoutForStatus(1);
            int64_t n = scanner->readCount;
            bool chunked = scanner->currentHeader && scanner->currentHeader->chunkedTransfer() &&
                           !scanner->isConnect;
            if (chunked && !scanner->readingChunkData) {
                if (n > 0) {
                    socket->readDataToLength(n);
                } else if (socket->implementsReadDataToDataMaxLength()) {
                    socket->readDataToData(QVNetworkUtils::HTTPDataCRLF(), kChunkLineLimit);
                } else {
                    socket->readDataToData(QVNetworkUtils::HTTPDataCRLF());
                }
                return;
            }
            uint64_t step = (n > 0 && uint64_t(n) < kBodyReadStep) ? uint64_t(n) : kBodyReadStep;
            if (maxRequestBodySize != 0 && upData_.size() + step > maxRequestBodySize) {
                _respondPayloadTooLarge();
                return;
            }
            if (!_reserveNextBodyReadBytes(step)) {
                _respondRequestCapacityExceeded();
                return;
            }
            if (n > 0)
                socket->readDataToLength(std::min<int64_t>(n, int64_t(kBodyReadStep)));
            else
                socket->readDataToMaxLength(int64_t(kBodyReadStep));
            return;
        }
        default:
            readStatus = 2;
            _invalidateReadTimeout();
            disconnect();
            return;
    }
}

void QVHTTPSession::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (_isClosingOrClosed()) return;
    if (draining) {
        _drainDidRead(data);
        return;
    }
    bool framingRead = readStatus == 1 && scanner->currentHeader &&
                       scanner->currentHeader->chunkedTransfer() && !scanner->isConnect &&
                       !scanner->readingChunkData;
    uint64_t length = data.size();
    auto result = scanner->input(std::move(data));
    if (!result) {
        _settlePendingBodyReadWithActualBytes(0, false);
        if (scanner->requestBodyLengthOverflow)
            _respondPayloadTooLarge();
        else
            _respondBadFraming();
        return;
    }
    if (result->type == "header") headReceived_ = true;
    if (result->type == "header" && readStatus == 0) {
        _retainParsedHeaderBytes(length);
        const auto& header = result->header;
        int64_t contentLength = header->contentLength();
        if (maxRequestBodySize != 0 && contentLength > 0 &&
            uint64_t(contentLength) > maxRequestBodySize) {
            _respondPayloadTooLarge();
            return;
        }
        if (qv::detail::httpUppercased(header->method) == "POST" || contentLength != 0 ||
            header->chunkedTransfer()) {
            readData();
            return;
        }
        if (delegate()) {
            readStatus = 0;
            _respondForMethod(header->method, header->path, header->allHeaders(), std::nullopt);
        }
        return;
    }
    if (result->type == "content" && readStatus == 1 && delegate()) {
        if (framingRead) {
            _settlePendingBodyReadWithActualBytes(0, false);
        } else {
            uint64_t pending;
            {
                std::lock_guard lock(monitor_);
                pending = pendingBodyReadReservedBytes_;
            }
            uint64_t size = result->content.size();
            if (size > pending) {
                _settlePendingBodyReadWithActualBytes(0, false);
                _respondRequestCapacityExceeded();
                return;
            }
            _settlePendingBodyReadWithActualBytes(size, true);
            if (maxRequestBodySize != 0 &&
                (size > maxRequestBodySize || upData_.size() + size > maxRequestBodySize)) {
                _respondPayloadTooLarge();
                return;
            }
            upData_.insert(upData_.end(), result->content.begin(), result->content.end());
        }
        if (scanner->nextAction == QVHTTPScanActionReadBody) {
            readData();
            return;
        }
        handOffComplete();
    }
}

// ---- Refusing and draining ---------------------------------------------------------------

void QVHTTPSession::_respondPayloadTooLarge() {
    _respondAndDrainWithStatusCode(
        413, "Payload Too Large",
        R"({"error":"payload_too_large","message":"request body exceeds limit"})");
}

void QVHTTPSession::_respondBadFraming() {
    QVLOG_SOURCE(*this, QVLogLevelNotify, "HTTP request refused: %s",
                 QVLogManager::redactedString(scanner->lastErrorReason, 160).c_str());
    // What follows a message whose framing is in doubt is not read: it
    // could be read as another request.
    if (scanner->lastErrorStatusCode == 505)
        _respondAndDrainWithStatusCode(
            505, "HTTP Version Not Supported",
            R"({"error":"http_version_not_supported","message":"only HTTP/1.x is served"})", false);
    else
        _respondAndDrainWithStatusCode(
            400, "Bad Request",
            R"({"error":"bad_request","message":"malformed or ambiguous request framing"})", false);
}

void QVHTTPSession::refuseForCapacity() {
    {
        std::lock_guard lock(monitor_);
        if (closingOrClosed_) return;
        refusalRetain_ = shared_from_this();
    }
    _respondAndDrainWithStatusCode(
        503, "Service Unavailable",
        R"({"error":"server_busy","message":"the server has no room for another connection"})",
        false);
    // A client that never reads its answer does not keep the session.
    std::weak_ptr<QVHTTPSession> weak = shared_from_this();
    QVQueueManager::getQueue()->after(kDrainDeadline, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->forceDisconnect();
        self->_dropRefusalRetain();
    });
}

void QVHTTPSession::_dropRefusalRetain() {
    std::shared_ptr<QVHTTPSession> retained;  // released outside the monitor
    std::lock_guard lock(monitor_);
    retained = std::move(refusalRetain_);
}

void QVHTTPSession::_respondRequestCapacityExceeded() {
    _respondAndDrainWithStatusCode(
        503, "Service Unavailable",
        R"({"error":"request_capacity_exceeded","message":"server request budget is exhausted"})");
}

void QVHTTPSession::_respondAndDrainWithStatusCode(int64_t code, const std::string& status,
                                                   const std::string& body, bool drainBody) {
    readStatus = 2;
    _invalidateReadTimeout();
    uint64_t buffered = upData_.size();
    _releaseRequestReservations();
    upData_ = Bytes();

    int64_t discard = 0;
    auto header = scanner->currentHeader;
    if (!drainBody || scanner->requestBodyLengthOverflow || requestFullyRead_) {
        // Nothing of this request is left on the wire: a refusal at the
        // hand-off comes after the whole body was read.
        discard = 0;
    } else if (header && header->chunkedTransfer() && !scanner->isConnect) {
        discard = kDrainCap;
    } else if (header) {
        int64_t length = header->contentLength();
        if (length > 0) {
            int64_t left = length - int64_t(std::min<uint64_t>(buffered, uint64_t(length)));
            discard = std::clamp<int64_t>(left, 0, kDrainCap);
        }
    }
    draining = true;
    drainComplete = discard == 0;
    drainRemaining = discard;

    auto response = QVHTTPSessionResponse::initWithString(body, "application/json", code, status);
    writeResponse(*response);
    if (!drainComplete) {
        if (socket) socket->readData();
        std::weak_ptr<QVHTTPSession> weak = shared_from_this();
        QVQueueManager::getQueue()->after(kDrainDeadline, [weak] {
            auto self = weak.lock();
            if (self && self->draining && !self->drainComplete) self->forceDisconnect();
        });
    }
}

void QVHTTPSession::_drainDidRead(const Bytes& data) {
    drainRemaining -= int64_t(data.size());
    if (drainRemaining > 0) {
        if (socket) socket->readData();
        return;
    }
    drainComplete = true;
    if (lastWriteDone) disconnect();
}

// ---- End of the exchange --------------------------------------------------------------

void QVHTTPSession::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (_isClosingOrClosed()) return;
    if (tag == kResponsePieceTag) {
        _writeNextResponsePiece();
        return;
    }
    if (tag == kResponseTag) {
        lastWriteDone = true;
        if (draining && !drainComplete) return;
        disconnect();
        return;
    }
    readData();
}

void QVHTTPSession::didCloseReadStreamWith(QVTCPSocketProtocol*) {
    if (_isClosingOrClosed()) return;
    if (draining) {
        drainComplete = true;
        if (lastWriteDone) disconnect();
        return;
    }
    if (readStatus != 2) forceDisconnect();
}

void QVHTTPSession::didDisconnectWith(QVTCPSocketProtocol*, const std::optional<QVError>&) {
    closeSteps();
    // Keeps the session alive while its owner lets go of it.
    auto self = shared_from_this();
    _dropRefusalRetain();
    if (auto d = delegate()) d->didDisconnect(this);
}
