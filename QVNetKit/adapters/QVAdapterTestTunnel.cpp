#include "QVAdapterTestTunnel.h"

#include <algorithm>
#include <limits>

#include "QVAdapterFactory.h"
#include "QVAdapterSocket.h"
#include "QVConnectSession.h"
#include "QVHTTPHeader.h"
#include "QVLineText.h"
#include "QVQueueManager.h"
#include "QVTransportStack.h"

using qv::detail::format;

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view asText(std::span<const uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

// ---- Transport ------------------------------------------------------------------

QVAdapterTestTransportSocket::QVAdapterTestTransportSocket(
    std::shared_ptr<QVSocketProtocol> adapterSocket)
    : adapterSocket_(std::move(adapterSocket)) {}

void QVAdapterTestTransportSocket::connectTo(const std::string&, int64_t, bool, const std::string&,
                                             bool, bool) {
    // The adapter is connected already: only the notice is due.
    std::weak_ptr<QVAdapterTestTransportSocket> weak = weak_from_this();
    QVQueueManager::queue()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->delegate()) delegate->didConnectWith(self.get());
    });
}

void QVAdapterTestTransportSocket::disconnect() { adapterSocket_->disconnect(); }

void QVAdapterTestTransportSocket::forceDisconnect() { adapterSocket_->forceDisconnect(); }

void QVAdapterTestTransportSocket::write(std::span<const uint8_t> data) { write(data, 0); }

void QVAdapterTestTransportSocket::write(std::span<const uint8_t> data, int64_t) {
    adapterSocket_->write(std::vector<uint8_t>(data.begin(), data.end()));
    readData();
}

void QVAdapterTestTransportSocket::readData() {
    {
        std::lock_guard lock(mutex_);
        if (readPending_) return;
        readPending_ = true;
    }
    adapterSocket_->readData();
}

std::shared_ptr<QVTCPSocketDelegate> QVAdapterTestTransportSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void QVAdapterTestTransportSocket::setDelegate(std::weak_ptr<QVTCPSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool QVAdapterTestTransportSocket::isConnected() const { return !adapterSocket_->isDisconnected(); }

std::shared_ptr<QVTCPSocketProtocol> QVAdapterTestTransportSocket::rawSocket() const {
    return adapterSocket_->socket();
}

std::optional<std::string> QVAdapterTestTransportSocket::sourceIPAddress() const {
    auto raw = rawSocket();
    return raw ? raw->sourceIPAddress() : std::nullopt;
}
int64_t QVAdapterTestTransportSocket::sourcePort() const {
    auto raw = rawSocket();
    return raw ? raw->sourcePort() : -1;
}
std::optional<std::string> QVAdapterTestTransportSocket::proxyIPAddress() const {
    auto raw = rawSocket();
    return raw ? raw->proxyIPAddress() : std::nullopt;
}
int64_t QVAdapterTestTransportSocket::proxyPort() const {
    auto raw = rawSocket();
    return raw ? raw->proxyPort() : -1;
}
std::optional<std::string> QVAdapterTestTransportSocket::destinationIPAddress() const {
    auto raw = rawSocket();
    return raw ? raw->destinationIPAddress() : std::nullopt;
}
int64_t QVAdapterTestTransportSocket::destinationPort() const {
    auto raw = rawSocket();
    return raw ? raw->destinationPort() : -1;
}

qv::dispatch::QueuePtr QVAdapterTestTransportSocket::_queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void QVAdapterTestTransportSocket::set_queue(qv::dispatch::QueuePtr queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

void QVAdapterTestTransportSocket::adapterDidReadData(std::vector<uint8_t> data) {
    {
        std::lock_guard lock(mutex_);
        readPending_ = false;
    }
    if (auto d = delegate()) d->didRead(std::move(data), this);
}

void QVAdapterTestTransportSocket::adapterDidWriteData(const std::vector<uint8_t>* data) {
    static const std::vector<uint8_t> kNone;
    if (auto d = delegate()) d->didWrite(data ? data : &kNone, this);
}

void QVAdapterTestTransportSocket::adapterDidDisconnectWithError(
    const std::optional<QVError>& error) {
    if (auto d = delegate()) d->didDisconnectWith(this, error);
}

// ---- Probe ------------------------------------------------------------------------

std::shared_ptr<QVAdapterTestTunnel> QVAdapterTestTunnel::initWithFactory(
    std::shared_ptr<QVAdapterFactory> factory, std::optional<QVURL> url, double timeout,
    QVAdapterTestTunnelCompletion completion) {
    std::shared_ptr<QVAdapterTestTunnel> probe(new QVAdapterTestTunnel());
    probe->factory_ = std::move(factory);
    probe->url_ = std::move(url);
    probe->timeout_ = timeout > 0 ? timeout : 10.0;
    probe->completion_ = std::move(completion);
    return probe;
}

void QVAdapterTestTunnel::setDelegate(std::weak_ptr<QVAdapterTestTunnelDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::string QVAdapterTestTunnel::statusDescription(int64_t status) {
    switch (status) {
        case QVAdapterTestTunnelStatusConnectingAdapter:
            return "connecting-adapter";
        case QVAdapterTestTunnelStatusConnectingTLS:
            return "connecting-tls";
        case QVAdapterTestTunnelStatusRequesting:
            return "requesting";
        case QVAdapterTestTunnelStatusCompleted:
            return "completed";
        case QVAdapterTestTunnelStatusFailed:
            return "failed";
        case QVAdapterTestTunnelStatusCancelled:
            return "cancelled";
        default:
            return "idle";
    }
}

QVError QVAdapterTestTunnel::errorWithCode(int64_t code, std::string description) {
    return QVError{QVAdapterTestTunnelErrorDomain, code, std::move(description)};
}

int64_t QVAdapterTestTunnel::targetPort() const {
    return url_ && url_->port() ? *url_->port() : 443;
}

std::vector<uint8_t> QVAdapterTestTunnel::requestData() const {
    std::string target = url_ && !url_->path().empty() ? url_->path() : "/";
    if (url_ && url_->query() && !url_->query()->empty()) target += "?" + *url_->query();
    std::string host = url_ ? url_->host() : std::string();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (targetPort() != 443) host += ":" + std::to_string(targetPort());
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nUser-Agent: QVAdapterTestTunnel/1.0\r\nAccept: */*\r\n"
                                "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    return {request.begin(), request.end()};
}

void QVAdapterTestTunnel::updateStatus(int64_t status) {
    status_ = status;
    std::shared_ptr<QVAdapterTestTunnelDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->adapterTestTunnelDidUpdateStatus(this, status);
}

void QVAdapterTestTunnel::start() {
    if (finished_ || status_ != QVAdapterTestTunnelStatusIdle) return;
    if (!url_ || qv::detail::toLowerASCII(url_->scheme()) != "https" || url_->host().empty()) {
        finishWithData(std::nullopt, errorWithCode(-1, "URL must be an HTTPS URL with a host"));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        startTime_ = std::chrono::steady_clock::now();
    }
    updateStatus(QVAdapterTestTunnelStatusConnectingAdapter);
    std::weak_ptr<QVAdapterTestTunnel> weak = weak_from_this();
    QVQueueManager::queue()->after(std::chrono::nanoseconds(int64_t(timeout_ * 1e9)), [weak] {
        auto self = weak.lock();
        if (!self || self->finished_) return;
        size_t received = 0;
        {
            std::lock_guard lock(self->mutex_);
            received = self->responseBuffer_.size();
        }
        self->finishWithData(
            std::nullopt,
            errorWithCode(
                -2, format("Adapter test tunnel timed out at %s with %lu response "
                           "bytes",
                           statusDescription(self->status_).c_str(), (unsigned long)received)));
    });
    factory_->getAdapterSocketAsync([weak](std::shared_ptr<QVAdapterSocket> socket) {
        if (auto self = weak.lock()) self->adoptAdapterSocket(std::move(socket));
    });
}

void QVAdapterTestTunnel::adoptAdapterSocket(std::shared_ptr<QVAdapterSocket> socket) {
    if (finished_) {
        if (socket) socket->forceDisconnect();
        return;
    }
    if (!socket) {
        finishWithData(std::nullopt, errorWithCode(-3, "Factory returned nil adapter socket"));
        return;
    }
    socket = factory_->prepareAdapterSocket(std::move(socket));
    {
        std::lock_guard lock(mutex_);
        adapterSocket_ = socket;
    }
    // An outcome reported meanwhile (time-out, cancel) found no socket to close.
    if (finished_) {
        std::lock_guard lock(mutex_);
        adapterSocket_.reset();
        socket->forceDisconnect();
        return;
    }
    socket->setDelegate(std::weak_ptr<QVSocketDelegate>(
        std::static_pointer_cast<QVSocketDelegate>(shared_from_this())));
    socket->initInternalSocket();
    auto session = std::make_shared<QVConnectSession>();
    session->transport = 1;
    session->setHost(url_->host());
    session->port = targetPort();
    socket->openSocketWith(std::move(session));
}

void QVAdapterTestTunnel::cancel() {
    if (finished_) return;
    updateStatus(QVAdapterTestTunnelStatusCancelled);
    finishWithData(std::nullopt, errorWithCode(-4, "Adapter test tunnel cancelled"));
}

std::shared_ptr<QVAdapterTestTransportSocket> QVAdapterTestTunnel::transport() const {
    std::lock_guard lock(mutex_);
    return transportSocket_;
}

std::shared_ptr<QVTCPSocketProtocol> QVAdapterTestTunnel::tlsSocket() const {
    std::lock_guard lock(mutex_);
    return TLSSocket_;
}

void QVAdapterTestTunnel::finishWithData(std::optional<std::vector<uint8_t>> data,
                                         std::optional<QVError> error) {
    if (finished_.exchange(true)) return;
    if (error) {
        if (status_ != QVAdapterTestTunnelStatusCancelled)
            updateStatus(QVAdapterTestTunnelStatusFailed);
    } else {
        updateStatus(QVAdapterTestTunnelStatusCompleted);
    }
    QVAdapterTestTunnelResult result;
    result.url = url_;
    result.error = error;
    std::shared_ptr<QVAdapterSocket> adapter;
    std::shared_ptr<QVAdapterTestTransportSocket> transport;
    std::shared_ptr<QVTCPSocketProtocol> tls;
    std::shared_ptr<QVAdapterTestTunnelDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (startTime_)
            result.duration =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *startTime_)
                    .count();
        adapter = std::move(adapterSocket_);
        transport = std::move(transportSocket_);
        tls = std::move(TLSSocket_);
        delegate = delegate_.lock();
    }
    if (data && !error) {
        if (!data->empty()) result.statusCode = statusCodeFromData(*data);
        result.success = !data->empty();
        result.responseData = std::move(data);
    }
    if (tls) {
        tls->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
        tls->forceDisconnect();
    }
    if (transport) transport->setDelegate(std::weak_ptr<QVTCPSocketDelegate>());
    if (adapter) {
        adapter->setDelegate(std::weak_ptr<QVSocketDelegate>());
        adapter->forceDisconnect();
    }
    if (delegate) delegate->adapterTestTunnelDidCompleteWithResult(this, result);
    if (auto completion = std::move(completion_)) completion(result);
}

// ---- Framing --------------------------------------------------------------------------

bool QVAdapterTestTunnel::chunkedBodyDataIsComplete(std::span<const uint8_t> body) {
    const std::string_view text = asText(body);
    uint64_t offset = 0;
    for (;;) {
        if (offset >= text.size()) return false;
        const size_t lineEnd = text.find("\r\n", offset);
        if (lineEnd == std::string_view::npos) return false;
        std::string_view sizeLine = text.substr(offset, lineEnd - offset);
        sizeLine = sizeLine.substr(0, sizeLine.find(';'));
        sizeLine = qv::detail::trimWhitespaceAndNewlines(sizeLine);
        if (sizeLine.empty() || sizeLine.size() > 16) return false;
        uint64_t size = 0;
        for (char c : sizeLine) {
            int digit =
                std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                   : (std::tolower(c) - 'a' + 10))
                    : -1;
            if (digit < 0) return false;
            size = size * 16 + uint64_t(digit);
        }
        const uint64_t start = lineEnd + 2;
        if (size == 0) {
            if (text.find(kHeaderEnd, lineEnd) != std::string_view::npos) return true;
            return text.size() - start >= 2;
        }
        if (size > std::numeric_limits<uint64_t>::max() - start - 2) return false;
        if (text.size() - start < size + 2) return false;
        if (text.substr(start + size, 2) != "\r\n") return false;
        offset = start + size + 2;
    }
}

int64_t QVAdapterTestTunnel::statusCodeFromData(std::span<const uint8_t> data) {
    const std::string_view head = asText(data.first(std::min<size_t>(data.size(), 128)));
    if (!qv::detail::isValidUTF8(head)) return 0;
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto fields = qv::detail::splitAll(line, " ");
    return fields.size() < 2 ? 0 : qv::detail::integerValue(fields[1]);
}

bool QVAdapterTestTunnel::completeLocked(bool atDisconnect) {
    if (responseBuffer_.empty()) return false;
    if (!responseHeaderParsed_) {
        if (atDisconnect) return false;
        const size_t end = asText(responseBuffer_).find(kHeaderEnd);
        if (end == std::string_view::npos) return false;
        auto header = QVHTTPHeader::initWithHeaderData(
            std::span<const uint8_t>(responseBuffer_.data(), end), true);
        if (!header) return false;
        responseHeader_ = std::move(header);
        responseHeaderParsed_ = true;
        responseHeaderLength_ = end + kHeaderEnd.size();
    }
    const int64_t code = responseHeader_->code;
    if (code == 204 || code == 304) return true;
    const int64_t contentLength = responseHeader_->contentLength();
    const bool chunked = responseHeader_->getTransferCoding() == QVHTTPTransferCodingChunked;
    if (atDisconnect) return contentLength < 0 && !chunked;
    const uint64_t bodyLength = responseBuffer_.size() > responseHeaderLength_
                                    ? responseBuffer_.size() - responseHeaderLength_
                                    : 0;
    if (contentLength >= 0) return bodyLength >= uint64_t(contentLength);
    if (chunked)
        return chunkedBodyDataIsComplete(
            std::span<const uint8_t>(responseBuffer_).subspan(responseHeaderLength_));
    return bodyLength > 0 && responseHeader_->getConnection() == 1;
}

bool QVAdapterTestTunnel::responseBufferContainsCompleteResponse() {
    std::lock_guard lock(mutex_);
    return completeLocked(false);
}

bool QVAdapterTestTunnel::responseBufferContainsCompleteResponseAtDisconnect() {
    std::lock_guard lock(mutex_);
    return completeLocked(true);
}

// ---- Adapter phase ---------------------------------------------------------------------

void QVAdapterTestTunnel::didConnectWith(QVSocketProtocol* socket) {
    if (!finished_ && socket) socket->startAdapter();
}

void QVAdapterTestTunnel::didBecomeReadyToForwardWith(QVSocketProtocol*) {
    if (finished_) return;
    updateStatus(QVAdapterTestTunnelStatusConnectingTLS);
    QVTransportSettings settings;
    settings.serverHost = url_->host();
    settings.serverPort = targetPort();
    settings.tls = true;
    settings.serverName = url_->host();
    // The adapter carries bytes only: TLS is a layer over it.
    settings.tlsLayer = true;
    QVTransportStack stack;
    {
        std::lock_guard lock(mutex_);
        if (!adapterSocket_) return;
        transportSocket_ = std::make_shared<QVAdapterTestTransportSocket>(adapterSocket_);
        stack = QVTransportStack::build(transportSocket_, settings);
        TLSSocket_ = stack.top;
    }
    stack.top->setDelegate(std::weak_ptr<QVTCPSocketDelegate>(
        std::static_pointer_cast<QVTCPSocketDelegate>(shared_from_this())));
    stack.connect(settings);
}

void QVAdapterTestTunnel::didRead(std::vector<uint8_t> data, QVSocketProtocol*) {
    if (finished_) return;
    if (auto t = transport()) t->adapterDidReadData(std::move(data));
}

void QVAdapterTestTunnel::didWrite(const std::vector<uint8_t>* data, QVSocketProtocol*) {
    if (finished_) return;
    if (auto t = transport()) t->adapterDidWriteData(data);
}

void QVAdapterTestTunnel::didDisconnectWith(QVSocketProtocol*,
                                            const std::optional<QVError>& error) {
    if (finished_) return;
    if (auto t = transport()) {
        t->adapterDidDisconnectWithError(error);
        return;
    }
    finishWithData(std::nullopt,
                   error ? *error
                         : errorWithCode(-5,
                                         "Adapter socket disconnected before HTTPS response "
                                         "completed"));
}

// ---- TLS phase -------------------------------------------------------------------------

void QVAdapterTestTunnel::didConnectWith(QVTCPSocketProtocol*) {
    if (finished_) return;
    updateStatus(QVAdapterTestTunnelStatusRequesting);
    if (auto tls = tlsSocket()) tls->write(requestData());
}

void QVAdapterTestTunnel::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    if (finished_) return;
    if (auto tls = tlsSocket()) tls->readData();
}

void QVAdapterTestTunnel::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    if (finished_ || data.empty()) return;
    std::optional<std::vector<uint8_t>> complete;
    bool tooLarge = false;
    {
        std::lock_guard lock(mutex_);
        tooLarge = responseBuffer_.size() + data.size() > kMaximumResponseBytes;
        if (!tooLarge) {
            responseBuffer_.insert(responseBuffer_.end(), data.begin(), data.end());
            if (completeLocked(false)) complete = responseBuffer_;
        }
    }
    if (tooLarge) {
        finishWithData(std::nullopt,
                       errorWithCode(-7, format("HTTPS response exceeds %lu bytes",
                                                (unsigned long)kMaximumResponseBytes)));
    } else if (complete) {
        finishWithData(std::move(complete), std::nullopt);
    } else if (auto tls = tlsSocket()) {
        tls->readData();
    }
}

void QVAdapterTestTunnel::didDisconnectWith(QVTCPSocketProtocol*,
                                            const std::optional<QVError>& error) {
    if (finished_) return;
    std::optional<std::vector<uint8_t>> complete;
    size_t received = 0;
    {
        std::lock_guard lock(mutex_);
        received = responseBuffer_.size();
        if (completeLocked(false) || completeLocked(true)) complete = responseBuffer_;
    }
    if (complete) {
        finishWithData(std::move(complete), std::nullopt);
    } else if (error) {
        finishWithData(std::nullopt, *error);
    } else {
        finishWithData(
            std::nullopt,
            errorWithCode(-6, format("HTTPS socket disconnected before a complete "
                                     "response at %s with %lu response bytes",
                                     statusDescription(status_).c_str(), (unsigned long)received)));
    }
}
