#include "QVHTTP3Client.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "QVQPACKEncoder.h"
#include "QVQUICVarint.h"
#include "QVQueueManager.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kConnectDeadline = 5s;
constexpr auto kRequestDeadline = 10s;
constexpr auto kDeadlineLeeway = 100ms;
constexpr int64_t kNoTag = -1;

// The identity under which the client's queue carries the client itself.
const char kQueueSpecificKey = 0;

QVError clientError(int64_t code, std::string message) {
    return QVHTTP3FrameReader::error(code, std::move(message));
}

std::string lowerCased(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string shownHost(const std::string& host) { return QVLogManager::boundedString(host, 253); }

std::shared_ptr<qv::dispatch::TimerSource> oneShotTimer(const qv::dispatch::QueuePtr& queue,
                                                        qv::dispatch::Duration after,
                                                        qv::dispatch::Block handler) {
    auto timer = qv::dispatch::TimerSource::create(queue);
    timer->setTimer(after, qv::dispatch::Duration::zero(), kDeadlineLeeway);
    timer->setEventHandler(std::move(handler));
    timer->resume();
    return timer;
}

}  // namespace

QVHTTP3RequestContext::QVHTTP3RequestContext(int64_t streamID, bool streaming,
                                             uint64_t maximumResponseBodyBytes,
                                             uint64_t maximumResponseStreamBytes)
    : streamID(streamID),
      reader(streaming, maximumResponseBodyBytes),
      maximumResponseBodyBytes(maximumResponseBodyBytes),
      maximumResponseStreamBytes(maximumResponseStreamBytes),
      streaming(streaming) {}

// ---- Creation ---------------------------------------------------------------

std::shared_ptr<QVHTTP3Client> QVHTTP3Client::create(const std::string& host, int64_t port,
                                                     const std::string& peerName, bool skipVerify) {
    return std::shared_ptr<QVHTTP3Client>(new QVHTTP3Client(host, port, peerName, skipVerify));
}

QVHTTP3Client::QVHTTP3Client(const std::string& host, int64_t port, const std::string& peerName,
                             bool skipVerify)
    : host_(host),
      port_(port),
      peerName_(peerName),
      skipVerify_(skipVerify),
      queue_(QVQueueManager::createQueueWithLabel(kQueueLabel)) {
    queue_->setSpecific(&kQueueSpecificKey, this);
}

QVHTTP3Client::~QVHTTP3Client() {
    runSync([this] { teardownSilently(); });
    queue_->setSpecific(&kQueueSpecificKey, nullptr);
}

bool QVHTTP3Client::isOnQueue() const {
    return qv::dispatch::Queue::currentSpecific(&kQueueSpecificKey) == this;
}

void QVHTTP3Client::runSync(const std::function<void()>& block) const {
    if (isOnQueue())
        block();
    else
        queue_->sync(block);
}

int64_t QVHTTP3Client::logSection() const { return QVLogSectionDNS; }

// ---- Wire helpers -------------------------------------------------------------

std::vector<uint8_t> QVHTTP3Client::encodeVarint(uint64_t value) {
    return qv_quic_varint_encode(value);
}

uint64_t QVHTTP3Client::decodeVarint(std::span<const uint8_t> bytes, uint64_t offset,
                                     uint64_t* consumed) {
    return QVHTTP3FrameReader::decodeVarint(bytes, offset, consumed);
}

std::vector<uint8_t> QVHTTP3Client::encodeSettingsFrame() {
    // QPACK_MAX_TABLE_CAPACITY (0x01) = 0, QPACK_BLOCKED_STREAMS (0x07) = 0.
    const Bytes settings = {0x01, 0x00, 0x07, 0x00};
    Bytes frame = encodeVarint(QVHTTP3FrameReader::kFrameTypeSettings);
    const Bytes length = encodeVarint(settings.size());
    frame.insert(frame.end(), length.begin(), length.end());
    frame.insert(frame.end(), settings.begin(), settings.end());
    return frame;
}

std::vector<std::vector<uint8_t>> QVHTTP3Client::unidirectionalStreamPreambles() {
    Bytes control = {0x00};
    const Bytes settings = encodeSettingsFrame();
    control.insert(control.end(), settings.begin(), settings.end());
    return {control, {0x02}, {0x03}};
}

// ---- Accessors ------------------------------------------------------------------

std::shared_ptr<QVQUICRawSocket> QVHTTP3Client::socket() const {
    std::shared_ptr<QVQUICRawSocket> out;
    runSync([&] { out = socket_; });
    return out;
}

std::map<int64_t, std::shared_ptr<QVHTTP3RequestContext>> QVHTTP3Client::requests() const {
    std::map<int64_t, ContextPtr> out;
    runSync([&] { out = requests_; });
    return out;
}

std::vector<QVHTTP3Client::ConnectCompletion> QVHTTP3Client::pendingConnectCompletions() const {
    std::vector<ConnectCompletion> out;
    runSync([&] { out = pendingConnectCompletions_; });
    return out;
}

std::shared_ptr<qv::dispatch::TimerSource> QVHTTP3Client::connectDeadlineTimer() const {
    std::shared_ptr<qv::dispatch::TimerSource> out;
    runSync([&] { out = connectDeadlineTimer_; });
    return out;
}

std::shared_ptr<QVAdapterFactoryProtocol> QVHTTP3Client::underlyingProxyFactory() const {
    std::shared_ptr<QVAdapterFactoryProtocol> out;
    runSync([&] { out = underlyingProxyFactory_; });
    return out;
}

void QVHTTP3Client::setUnderlyingProxyFactory(std::shared_ptr<QVAdapterFactoryProtocol> factory) {
    runSync([&] { underlyingProxyFactory_ = std::move(factory); });
}

uint64_t QVHTTP3Client::admittedRequestCount() const {
    std::lock_guard lock(admissionMutex_);
    return admittedRequestCount_;
}

uint64_t QVHTTP3Client::admittedRequestBytes() const {
    std::lock_guard lock(admissionMutex_);
    return admittedRequestBytes_;
}

uint64_t QVHTTP3Client::admittedConnectWaiterCount() const {
    std::lock_guard lock(admissionMutex_);
    return admittedConnectWaiterCount_;
}

uint64_t QVHTTP3Client::bufferedResponseBytes() const {
    uint64_t out = 0;
    runSync([&] { out = bufferedResponseBytes_; });
    return out;
}

// ---- Admission ---------------------------------------------------------------------

bool QVHTTP3Client::admitConnectWaiter() {
    std::lock_guard lock(admissionMutex_);
    if (admittedConnectWaiterCount_ >= kMaximumConnectWaiters) return false;
    ++admittedConnectWaiterCount_;
    return true;
}

void QVHTTP3Client::releaseConnectWaiters(uint64_t count) {
    if (count == 0) return;
    bool inconsistent = false;
    {
        std::lock_guard lock(admissionMutex_);
        if (admittedConnectWaiterCount_ < count) {
            inconsistent = true;
            admittedConnectWaiterCount_ = 0;
        } else {
            admittedConnectWaiterCount_ -= count;
        }
    }
    if (inconsistent && QVLogManager::sharedInstance().checkLogSection(logSection(), 6))
        QVLogManager::sharedInstance().QVLogFromSource(
            *this, 6, "[HTTP3] Connect waiter accounting was inconsistent");
}

std::optional<QVError> QVHTTP3Client::admitRequest(uint64_t bytes) {
    std::lock_guard lock(admissionMutex_);
    if (admittedRequestCount_ >= kMaximumAdmittedRequests)
        return clientError(-23, "Too many concurrent HTTP/3 requests");
    if (bytes > kMaximumAdmittedRequestBytes ||
        admittedRequestBytes_ > kMaximumAdmittedRequestBytes - bytes)
        return clientError(-24, "HTTP/3 admitted request bytes exceeded their limit");
    ++admittedRequestCount_;
    admittedRequestBytes_ += bytes;
    return std::nullopt;
}

void QVHTTP3Client::releaseAdmittedBytes(uint64_t bytes) {
    bool inconsistent = false;
    {
        std::lock_guard lock(admissionMutex_);
        if (admittedRequestCount_ == 0 || admittedRequestBytes_ < bytes) {
            inconsistent = true;
            admittedRequestCount_ = 0;
            admittedRequestBytes_ = 0;
        } else {
            --admittedRequestCount_;
            admittedRequestBytes_ -= bytes;
        }
    }
    if (inconsistent && QVLogManager::sharedInstance().checkLogSection(logSection(), 6))
        QVLogManager::sharedInstance().QVLogFromSource(
            *this, 6, "[HTTP3] Request admission accounting was inconsistent");
}

void QVHTTP3Client::releaseAdmission(QVHTTP3RequestContext& context) {
    if (context.admissionReleased) return;
    context.admissionReleased = true;
    releaseAdmittedBytes(context.admittedRequestBytes);
}

void QVHTTP3Client::releaseResponseBudget(QVHTTP3RequestContext& context) {
    if (context.responseBudgetReleased) return;
    context.responseBudgetReleased = true;
    if (bufferedResponseBytes_ < context.bufferedResponseBytes) {
        bufferedResponseBytes_ = 0;
        if (QVLogManager::sharedInstance().checkLogSection(logSection(), 6))
            QVLogManager::sharedInstance().QVLogFromSource(
                *this, 6, "[HTTP3] Response buffer accounting was inconsistent");
    } else {
        bufferedResponseBytes_ -= context.bufferedResponseBytes;
    }
}

// ---- Connection ------------------------------------------------------------------------

void QVHTTP3Client::connectWithCompletion(ConnectCompletion completion) {
    if (completion && !admitConnectWaiter()) {
        completion(false, clientError(-22, "Too many pending HTTP/3 connection waiters"));
        return;
    }
    auto self = shared_from_this();
    queue_->async([self, completion = std::move(completion)]() mutable {
        if (self->socket_ && self->socket_->isConnected()) {
            if (completion) {
                self->releaseConnectWaiters(1);
                completion(true, std::nullopt);
            }
            return;
        }
        if (self->socket_ && self->socket_->isClosed()) self->detachSocket(true);
        if (completion) self->pendingConnectCompletions_.push_back(std::move(completion));
        if (!self->socket_) self->startConnectionAttempt();
    });
}

void QVHTTP3Client::startConnectionAttempt() {
    auto socket = QVQUICRawSocket::create(host_, port_, peerName_, skipVerify_, {"h3"});
    socket->setDelegate(weak_from_this());
    socket->setAutoOpenDefaultStream(false);
    socket->setUnderlyingProxyFactory(underlyingProxyFactory_);
    socket_ = socket;

    if (connectDeadlineTimer_) connectDeadlineTimer_->cancel();
    std::weak_ptr<QVHTTP3Client> weakSelf = weak_from_this();
    std::weak_ptr<QVQUICRawSocket> weakSocket = socket;
    connectDeadlineTimer_ = oneShotTimer(queue_, kConnectDeadline, [weakSelf, weakSocket] {
        auto self = weakSelf.lock();
        auto socket = weakSocket.lock();
        if (!self || !socket || self->socket_ != socket) return;
        self->disconnectWithError(clientError(-15, "HTTP/3 connection timed out"));
    });
    socket->connect();
}

void QVHTTP3Client::detachSocket(bool forceDisconnect) {
    auto socket = std::move(socket_);
    socket_.reset();
    if (!socket) return;
    socket->setDelegate({});
    if (forceDisconnect) socket->forceDisconnect();
}

void QVHTTP3Client::finishConnect(bool success, const std::optional<QVError>& error) {
    if (connectDeadlineTimer_) {
        connectDeadlineTimer_->cancel();
        connectDeadlineTimer_.reset();
    }
    auto waiters = std::move(pendingConnectCompletions_);
    pendingConnectCompletions_.clear();
    releaseConnectWaiters(waiters.size());
    for (auto& waiter : waiters) waiter(success, success ? std::nullopt : error);
}

void QVHTTP3Client::finishAllRequests(const QVError& error) {
    auto requests = requests_;
    for (auto& [streamID, context] : requests) finishRequest(context, 0, error, false);
}

void QVHTTP3Client::disconnectWithError(const std::optional<QVError>& error) {
    auto socket = std::move(socket_);
    socket_.reset();
    if (socket) socket->setDelegate({});
    const QVError reported = error ? *error : clientError(-4, "Connection closed");
    finishConnect(false, reported);
    finishAllRequests(reported);
    if (socket) socket->forceDisconnect();
}

void QVHTTP3Client::disconnect() {
    std::weak_ptr<QVHTTP3Client> weakSelf = weak_from_this();
    queue_->async([weakSelf] {
        if (auto self = weakSelf.lock()) self->disconnectWithError(clientError(-5, "Cancelled"));
    });
}

void QVHTTP3Client::teardownSilently() {
    auto socket = std::move(socket_);
    socket_.reset();
    if (connectDeadlineTimer_) {
        connectDeadlineTimer_->cancel();
        connectDeadlineTimer_.reset();
    }
    releaseConnectWaiters(pendingConnectCompletions_.size());
    pendingConnectCompletions_.clear();
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& [streamID, context] : requests) {
        if (context->deadlineTimer) context->deadlineTimer->cancel();
        context->deadlineTimer.reset();
        context->completion = nullptr;
        context->onHead = nullptr;
        context->onBody = nullptr;
        context->onClose = nullptr;
        context->reader.clear();
        releaseResponseBudget(*context);
        releaseAdmission(*context);
    }
    if (socket) {
        socket->setDelegate({});
        socket->forceDisconnect();
    }
}

// ---- Connection events ---------------------------------------------------------------------

uint32_t QVHTTP3Client::respondsTo() const {
    return QVQUICRawSocketCallbackDidReceiveStreamData |
           QVQUICRawSocketCallbackDidReceiveStreamFIN | QVQUICRawSocketCallbackDidCloseStreamID;
}

void QVHTTP3Client::didConnectRawSocket(QVQUICRawSocket* sock) {
    std::weak_ptr<QVHTTP3Client> weakSelf = weak_from_this();
    queue_->async([weakSelf, sock] {
        auto self = weakSelf.lock();
        if (!self || !self->socket_ || self->socket_.get() != sock) return;
        auto socket = self->socket_;
        int64_t streams[3];
        for (int64_t& id : streams) {
            id = socket->openUnidirectionalStream();
            if (id < 0) {
                self->disconnectWithError(
                    clientError(-7, "Failed to initialize HTTP/3 control streams"));
                return;
            }
        }
        const auto preambles = unidirectionalStreamPreambles();
        for (size_t i = 0; i < 3; ++i) socket->writeData(preambles[i], streams[i], kNoTag);
        auto& log = QVLogManager::sharedInstance();
        if (log.checkLogSection(self->logSection(), QVLogLevelInfo))
            log.QVLogFromSource(*self, QVLogLevelInfo, "[HTTP3] Connected to %s:%ld",
                                shownHost(self->host_).c_str(), static_cast<long>(self->port_));
        self->finishConnect(true, std::nullopt);
    });
}

void QVHTTP3Client::didDisconnectRawSocket(QVQUICRawSocket* sock,
                                           const std::optional<QVError>& error) {
    std::weak_ptr<QVHTTP3Client> weakSelf = weak_from_this();
    queue_->async([weakSelf, sock, error] {
        auto self = weakSelf.lock();
        if (!self || !self->socket_ || self->socket_.get() != sock) return;
        auto& log = QVLogManager::sharedInstance();
        if (log.checkLogSection(self->logSection(), QVLogLevelInfo))
            log.QVLogFromSource(*self, QVLogLevelInfo, "[HTTP3] Disconnected from %s:%ld",
                                shownHost(self->host_).c_str(), static_cast<long>(self->port_));
        const QVError reported = error ? *error : clientError(-4, "Connection closed");
        self->detachSocket(false);
        self->finishConnect(false, reported);
        self->finishAllRequests(reported);
    });
}

void QVHTTP3Client::didReadData(std::vector<uint8_t>, QVQUICRawSocket*) {}

void QVHTTP3Client::didWriteData(const std::vector<uint8_t>*, QVQUICRawSocket*) {}

// ---- Buffered requests ---------------------------------------------------------------------

void QVHTTP3Client::sendRequestWithMethod(const std::string& method, const std::string& path,
                                          const Headers& headers,
                                          std::optional<std::vector<uint8_t>> body,
                                          Completion completion) {
    sendRequestWithMethod(method, path, headers, std::move(body), kMaximumResponseBodyBytes,
                          std::move(completion));
}

void QVHTTP3Client::sendRequestWithMethod(const std::string& method, const std::string& path,
                                          const Headers& headers,
                                          std::optional<std::vector<uint8_t>> body,
                                          uint64_t maximumResponseBodyBytes,
                                          Completion completion) {
    auto refuse = [&](QVError error) {
        if (completion) completion(0, std::nullopt, std::nullopt, std::move(error));
    };
    if (method.empty() || path.empty() || host_.empty())
        return refuse(clientError(-18, "Invalid HTTP/3 request metadata"));
    if (body && body->size() > kMaximumRequestBodyBytes)
        return refuse(clientError(-19, "HTTP/3 request body exceeded its limit"));

    // The bytes of the header list as it will be sent, before compression.
    uint64_t headerBytes = 0;
    bool headersTooLarge = false;
    auto count = [&](size_t length) {
        if (length > kMaximumRequestHeaderBytes ||
            headerBytes > kMaximumRequestHeaderBytes - length)
            headersTooLarge = true;
        else
            headerBytes += length;
    };
    const std::string contentLength = body ? std::to_string(body->size()) : std::string();
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{":method", method},
          {":scheme", "https"},
          {":authority", host_},
          {":path", path}}) {
        count(name.size());
        count(value.size());
    }
    if (body) {
        count(std::string_view("content-length").size());
        count(contentLength.size());
    }
    for (const auto& [name, value] : headers) {
        if (headersTooLarge) break;
        count(name.size());
        count(value.size());
    }
    if (headersTooLarge)
        return refuse(clientError(-20, "HTTP/3 request headers exceeded their limit"));

    const uint64_t admittedBytes = headerBytes + (body ? body->size() : 0);
    if (auto refused = admitRequest(admittedBytes)) return refuse(*refused);

    const uint64_t bodyLimit = std::min(maximumResponseBodyBytes, kMaximumResponseBodyBytes);
    auto self = shared_from_this();
    queue_->async([self, method, path, headers, body = std::move(body), admittedBytes, bodyLimit,
                   completion = std::move(completion)]() mutable {
        self->sendBufferedRequest(method, path, headers, body, admittedBytes, bodyLimit,
                                  std::move(completion));
    });
}

void QVHTTP3Client::sendBufferedRequest(const std::string& method, const std::string& path,
                                        const Headers& headers,
                                        const std::optional<std::vector<uint8_t>>& body,
                                        uint64_t admittedBytes, uint64_t bodyLimit,
                                        Completion completion) {
    auto fail = [&](QVError error) {
        releaseAdmittedBytes(admittedBytes);
        if (completion) completion(0, std::nullopt, std::nullopt, std::move(error));
    };
    if (!socket_ || !socket_->isConnected()) return fail(clientError(-2, "Not connected"));
    auto socket = socket_;
    const int64_t streamID = socket->openBidirectionalStream();
    if (streamID < 0) return fail(clientError(-3, "Failed to open stream"));

    auto context = std::make_shared<QVHTTP3RequestContext>(
        streamID, false, bodyLimit, bodyLimit + kResponseStreamOverheadBytes);
    context->completion = std::move(completion);
    context->admittedRequestBytes = admittedBytes;
    requests_[streamID] = context;

    std::weak_ptr<QVHTTP3Client> weakSelf = weak_from_this();
    std::weak_ptr<QVHTTP3RequestContext> weakContext = context;
    std::weak_ptr<QVQUICRawSocket> weakSocket = socket;
    context->deadlineTimer =
        oneShotTimer(queue_, kRequestDeadline, [weakSelf, weakContext, weakSocket] {
            auto self = weakSelf.lock();
            auto context = weakContext.lock();
            auto socket = weakSocket.lock();
            if (!self || !context || !socket || self->socket_ != socket ||
                !self->isRegistered(context))
                return;
            self->finishRequest(context, 0, clientError(-16, "HTTP/3 request timed out"), true);
        });

    const auto block = encodeRequestHeaders(
        method, path, headers, body ? std::optional<uint64_t>(body->size()) : std::nullopt);
    if (!block || block->size() > kMaximumRequestHeaderBytes)
        return finishRequest(context, 0,
                             clientError(-6, "Failed to encode bounded request headers"), true);
    writeHeadersFrame(streamID, *block);
    if (body) {
        Bytes dataHeader = encodeVarint(QVHTTP3FrameReader::kFrameTypeData);
        const Bytes length = encodeVarint(body->size());
        dataHeader.insert(dataHeader.end(), length.begin(), length.end());
        socket->writeData(dataHeader, streamID, kNoTag);
        if (!body->empty()) socket->writeData(*body, streamID, kNoTag);
    }
    socket->closeStreamWithFIN(streamID);
}

std::optional<std::vector<uint8_t>> QVHTTP3Client::encodeRequestHeaders(
    const std::string& method, const std::string& path, const Headers& headers,
    const std::optional<uint64_t>& contentLength) const {
    QVQPACKEncoder::HeaderList list = {
        {":method", method}, {":scheme", "https"}, {":authority", host_}, {":path", path}};
    if (contentLength) list.emplace_back("content-length", std::to_string(*contentLength));
    for (const auto& [name, value] : headers) list.emplace_back(lowerCased(name), value);
    return QVQPACKEncoder().encodeHeaders(list);
}

void QVHTTP3Client::writeHeadersFrame(int64_t streamID, const std::vector<uint8_t>& block) {
    Bytes frame = encodeVarint(QVHTTP3FrameReader::kFrameTypeHeaders);
    const Bytes length = encodeVarint(block.size());
    frame.insert(frame.end(), length.begin(), length.end());
    frame.insert(frame.end(), block.begin(), block.end());
    socket_->writeData(frame, streamID, kNoTag);
}

// ---- Streaming requests ----------------------------------------------------------------------

int64_t QVHTTP3Client::openStreamWithMethod(const std::string& method, const std::string& path,
                                            const Headers& headers, bool hasBody,
                                            HeadHandler onHead, BodyHandler onBody,
                                            CloseHandler onClose) {
    int64_t result = -1;
    runSync([&] {
        if (!socket_ || !socket_->isConnected()) return;
        const int64_t streamID = socket_->openBidirectionalStream();
        if (streamID < 0) return;
        auto context = std::make_shared<QVHTTP3RequestContext>(
            streamID, true, QVHTTP3FrameReader::kMaximumFrameBytes, 0);
        // A streaming request is never admitted: there is nothing to give back.
        context->admissionReleased = true;
        context->onHead = std::move(onHead);
        context->onBody = std::move(onBody);
        context->onClose = std::move(onClose);
        requests_[streamID] = context;
        const auto block = encodeRequestHeaders(method, path, headers, std::nullopt);
        if (!block || block->size() > kMaximumRequestHeaderBytes) {
            finishRequest(context, 0, clientError(-6, "Failed to encode bounded request headers"),
                          true);
            return;
        }
        writeHeadersFrame(streamID, *block);
        if (!hasBody) socket_->closeStreamWithFIN(streamID);
        result = streamID;
    });
    return result;
}

void QVHTTP3Client::writeDataFrame(int64_t streamID, std::span<const uint8_t> bytes) {
    Bytes header = encodeVarint(QVHTTP3FrameReader::kFrameTypeData);
    const Bytes length = encodeVarint(bytes.size());
    header.insert(header.end(), length.begin(), length.end());
    socket_->writeData(header, streamID, kNoTag);
    socket_->writeData(bytes, streamID, kNoTag);
}

void QVHTTP3Client::writeBody(std::span<const uint8_t> bytes, int64_t onStream) {
    if (bytes.empty()) return;
    runSync([&] {
        if (!socket_ || !socket_->isConnected() || !requests_.count(onStream)) return;
        writeDataFrame(onStream, bytes);
    });
}

void QVHTTP3Client::finishBodyOnStream(int64_t streamID) {
    runSync([&] {
        if (!socket_ || !socket_->isConnected() || !requests_.count(streamID)) return;
        socket_->closeStreamWithFIN(streamID);
    });
}

void QVHTTP3Client::cancelStream(int64_t streamID) {
    runSync([&] {
        auto it = requests_.find(streamID);
        if (it == requests_.end()) return;
        auto context = it->second;
        finishRequest(context, 0, std::nullopt, true);
    });
}

// ---- Responses ----------------------------------------------------------------------------------

void QVHTTP3Client::didReceiveStreamData(std::vector<uint8_t> data, int64_t streamID,
                                         QVQUICRawSocket* sock) {
    if (data.empty()) return;
    runSync([&] {
        if (!socket_ || socket_.get() != sock) return;
        auto it = requests_.find(streamID);
        if (it == requests_.end()) return;
        auto context = it->second;
        receiveStreamData(context, data);
    });
}

void QVHTTP3Client::receiveStreamData(const ContextPtr& context, std::span<const uint8_t> data) {
    if (auto refused = context->reader.checkRoomFor(data.size()))
        return finishRequest(context, 0, *refused, true);
    if (!context->streaming) {
        const uint64_t requestRoom =
            context->maximumResponseStreamBytes > context->bufferedResponseBytes
                ? context->maximumResponseStreamBytes - context->bufferedResponseBytes
                : 0;
        if (requestRoom < data.size())
            return finishRequest(context, 0,
                                 clientError(-26, "HTTP/3 response exceeded its per-request limit"),
                                 true);
        const uint64_t clientRoom = kMaximumBufferedResponseBytes > bufferedResponseBytes_
                                        ? kMaximumBufferedResponseBytes - bufferedResponseBytes_
                                        : 0;
        if (clientRoom < data.size())
            return finishRequest(
                context, 0,
                clientError(-25, "HTTP/3 aggregate response buffers exceeded their limit"), true);
        context->bufferedResponseBytes += data.size();
        bufferedResponseBytes_ += data.size();
    }
    context->reader.append(data);
    if (auto failure = parseFrames(context, false)) {
        if (isRegistered(context)) finishRequest(context, 0, *failure, true);
    }
}

std::optional<QVError> QVHTTP3Client::parseFrames(const ContextPtr& context, bool final) {
    return context->reader.parse(
        [this, &context](uint64_t type, std::span<const uint8_t> payload) {
            return handleFrame(context, type, payload);
        },
        final);
}

std::optional<QVError> QVHTTP3Client::handleFrame(const ContextPtr& context, uint64_t type,
                                                  std::span<const uint8_t> payload) {
    if (type == QVHTTP3FrameReader::kFrameTypeHeaders) {
        const auto fields = QVQPACKEncoder().decodeHeaders(payload, context->streamID);
        if (!fields) return clientError(-13, "Failed to decode HTTP/3 response headers");
        uint64_t bytes = 0;
        for (const auto& [name, value] : *fields) {
            bytes += name.size() + value.size();
            if (bytes > kMaximumResponseHeaderBytes) break;
        }
        if (bytes > kMaximumResponseHeaderBytes ||
            context->receivedHeaderBytes > kMaximumResponseHeaderBytes - bytes)
            return clientError(-10, "HTTP/3 response headers exceeded their limit");
        context->receivedHeaderBytes += bytes;
        for (const auto& [name, value] : *fields) context->responseHeaders[name] = value;
        if (context->streaming && !context->headDelivered) {
            context->headDelivered = true;
            if (context->onHead) {
                auto onHead = context->onHead;
                onHead(statusOf(context->responseHeaders), context->responseHeaders);
            }
        }
    } else if (type == QVHTTP3FrameReader::kFrameTypeData && !payload.empty()) {
        if (context->streaming) {
            if (context->onBody) {
                auto onBody = context->onBody;
                onBody(Bytes(payload.begin(), payload.end()));
            }
        } else {
            context->responseBody.insert(context->responseBody.end(), payload.begin(),
                                         payload.end());
        }
    }
    return std::nullopt;
}

int64_t QVHTTP3Client::statusOf(const Headers& headers) {
    auto it = headers.find(":status");
    if (it == headers.end() || it->second.empty()) return 0;
    int64_t value = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > 999) return 0;
    }
    return value >= 100 ? value : 0;
}

void QVHTTP3Client::didReceiveStreamFINForStreamID(int64_t streamID, QVQUICRawSocket* sock) {
    runSync([&] {
        if (!socket_ || socket_.get() != sock) return;
        endResponse(streamID, std::nullopt);
    });
}

void QVHTTP3Client::didCloseStreamID(int64_t streamID, const std::optional<QVError>& error,
                                     QVQUICRawSocket* sock) {
    runSync([&] {
        if (!socket_ || socket_.get() != sock) return;
        endResponse(streamID, error);
    });
}

void QVHTTP3Client::endResponse(int64_t streamID, const std::optional<QVError>& streamError) {
    auto it = requests_.find(streamID);
    if (it == requests_.end()) return;
    auto context = it->second;
    const auto parseError = parseFrames(context, true);
    if (!isRegistered(context)) return;  // a callback ended it meanwhile
    if (streamError) return finishRequest(context, 0, *streamError, false);
    if (parseError) return finishRequest(context, 0, *parseError, true);
    if (const int64_t status = statusOf(context->responseHeaders))
        return finishRequest(context, status, std::nullopt, false);
    finishRequest(context, 0, clientError(-17, "HTTP/3 response is missing a valid :status header"),
                  true);
}

bool QVHTTP3Client::isRegistered(const ContextPtr& context) const {
    auto it = requests_.find(context->streamID);
    return it != requests_.end() && it->second == context;
}

void QVHTTP3Client::finishRequest(const ContextPtr& context, int64_t status,
                                  const std::optional<QVError>& error, bool resetStream) {
    if (!isRegistered(context)) return;
    requests_.erase(context->streamID);
    if (context->deadlineTimer) {
        context->deadlineTimer->cancel();
        context->deadlineTimer.reset();
    }
    auto completion = std::move(context->completion);
    auto onClose = std::move(context->onClose);
    context->completion = nullptr;
    context->onClose = nullptr;
    context->onHead = nullptr;
    context->onBody = nullptr;

    std::optional<Headers> headers;
    if (!context->responseHeaders.empty()) headers = std::move(context->responseHeaders);
    std::optional<Bytes> body;
    if (!context->responseBody.empty()) body = std::move(context->responseBody);
    context->responseHeaders.clear();
    context->responseBody.clear();
    context->reader.clear();

    releaseResponseBudget(*context);
    releaseAdmission(*context);
    if (resetStream && socket_ && socket_->isConnected()) socket_->closeStreamID(context->streamID);

    if (onClose)
        onClose(error);
    else if (completion)
        completion(status, std::move(headers), std::move(body), error);
}
