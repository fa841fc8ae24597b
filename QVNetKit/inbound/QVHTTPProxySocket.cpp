#include "QVHTTPProxySocket.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string_view>

#include "QVConnectSession.h"
#include "QVDumpManager.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "http_head.h"

namespace {

constexpr std::string_view kDoubleCRLF = "\r\n\r\n";

std::atomic<int64_t> requestHeadTimeoutForTesting{0};

// The answer to a head refused for `code`, closing the connection.
std::vector<uint8_t> statusReply(int64_t code) {
    const std::string text = "HTTP/1.1 " + std::to_string(code) + " " + http_reason_phrase(code) +
                             "\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

// RFC 9110 token characters.
bool isTokenChar(uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Where the first blank line of `data` ends, or npos.
size_t headEnd(std::span<const uint8_t> data) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    size_t at = text.find(kDoubleCRLF);
    return at == std::string_view::npos ? at : at + kDoubleCRLF.size();
}

// The answer to a request that would only come back to this proxy.
std::vector<uint8_t> loopDetectedResponse() {
    static const std::string text = [] {
        const std::string body =
            "Loop detected: the request names this proxy itself or has already passed it, so "
            "forwarding it would only go round in a loop.\n";
        return "HTTP/1.1 508 Loop Detected\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n" +
               body;
    }();
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether a Via entry ("protocol received-by [comment]", comma-separated,
// over any number of fields) names `receivedBy`.
bool viaNames(const QVHTTPHeader& head, std::string_view receivedBy) {
    auto values = head.headersForKey("Via");
    if (!values) return false;
    for (const auto& value : *values) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            std::string_view entry = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            size_t at = 0;
            while (at < entry.size() && isSpaceOrTab(entry[at])) ++at;
            while (at < entry.size() && !isSpaceOrTab(entry[at])) ++at;
            while (at < entry.size() && isSpaceOrTab(entry[at])) ++at;
            size_t end = at;
            while (end < entry.size() && !isSpaceOrTab(entry[end]) && entry[end] != '(') ++end;
            if (equalsIgnoringCase(entry.substr(at, end - at), receivedBy)) return true;
        }
    }
    return false;
}

// The authority of the request line's target when it is in absolute form,
// without user information. The request line as the client sent it: the
// parser may already have cut a target that matched a Host value.
std::optional<std::string> absoluteTargetAuthority(const QVHTTPHeader& head) {
    std::string_view line(reinterpret_cast<const char*>(head.rawHeader.data()),
                          head.rawHeader.size());
    line = line.substr(0, line.find("\r\n"));
    size_t at = 0;
    while (at < line.size() && !isSpaceOrTab(line[at])) ++at;
    while (at < line.size() && isSpaceOrTab(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !isSpaceOrTab(line[end])) ++end;
    std::string_view target = line.substr(at, end - at);
    if (head.rawHeader.empty()) target = head.path;
    if (!http_url_has_scheme(target)) return std::nullopt;
    target.remove_prefix(target.find("://") + 3);
    std::string_view authority = target.substr(0, target.find_first_of("/?#"));
    if (const size_t user = authority.rfind('@'); user != std::string_view::npos) {
        authority.remove_prefix(user + 1);
    }
    if (authority.empty()) return std::nullopt;
    return std::string(authority);
}

// Appends this hop to the request's Via (RFC 9110 §7.6.3), in one field.
void appendVia(QVHTTPHeader& head) {
    std::string protocol = "1.1";
    if (head.HTTPVersion.size() > 5 && equalsIgnoringCase(head.HTTPVersion.substr(0, 5), "HTTP/")) {
        protocol = head.HTTPVersion.substr(5);
    }
    std::string via;
    if (auto earlier = head.headersForKey("Via")) {
        for (const auto& value : *earlier) {
            if (value.empty()) continue;
            via += value;
            via += ", ";
        }
    }
    via += protocol + " " + QVHTTPProxySocket::viaReceivedBy();
    head.addHeader(via, "Via");
}

}  // namespace

const std::string& QVHTTPProxySocket::viaReceivedBy() {
    static const std::string name = [] {
        std::random_device source;
        const uint64_t number = (uint64_t(source()) << 32) ^ source();
        char text[32];
        std::snprintf(text, sizeof text, "veyra-%016llx", static_cast<unsigned long long>(number));
        return std::string(text);
    }();
    return name;
}

void QVHTTPProxySocket::setRequestHeadTimeoutForTesting(std::chrono::milliseconds timeout) {
    requestHeadTimeoutForTesting = timeout.count();
}

std::shared_ptr<QVHTTPProxySocket> QVHTTPProxySocket::create(
    std::shared_ptr<QVTCPSocketProtocol> socket, const std::string& serverHost, int64_t serverPort,
    std::shared_ptr<QVAuthArray> authArray) {
    std::shared_ptr<QVHTTPProxySocket> leg(
        new QVHTTPProxySocket(std::move(socket), serverHost, serverPort, std::move(authArray)));
    leg->response_.delegate = std::weak_ptr<QVHTTPResponseDelegate>(leg);
    leg->record_->setType(QVProxySocketRecord::TypeHTTP);
    leg->_activateSocketDelegateAfterInitialization();
    return leg;
}

uint64_t QVHTTPProxySocket::writeStatus() const {
    std::lock_guard lock(writeStateLock_);
    return writeStatus_;
}

void QVHTTPProxySocket::setWriteStatus(uint64_t status) {
    std::lock_guard lock(writeStateLock_);
    writeStatus_ = status;
}

std::shared_ptr<QVHTTPHeader> QVHTTPProxySocket::requestHeader() const {
    std::lock_guard lock(headerLock_);
    return requestHeader_;
}

bool QVHTTPProxySocket::respondsTo(QVSocketCapability capability) const {
    return capability == QVSocketCapabilityRemoteDidDisconnectBeforeTunnelClose ||
           QVProxySocket::respondsTo(capability);
}

// ---- Request intake ------------------------------------------------------

void QVHTTPProxySocket::openSocket() {
    if (isCancelled()) return;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "Open HTTP Socket From: %s:%ld",
                 socket()->sourceIPAddress().value_or("-").c_str(),
                 static_cast<long>(socket()->sourcePort()));
    readStatus_ = 1;
    // Bounded by size rather than read to the blank line, so that a head
    // over the bound can still be answered, and checked piece by piece.
    socket()->readDataToMaxLength(kRequestHeadLimit);
}

void QVHTTPProxySocket::didRead(std::vector<uint8_t> data, QVTCPSocketProtocol*) {
    const uint64_t state = readStatus_;
    if (state == 8) {
        drainPiece(data.size());
        return;
    }
    if (state == 6 || state == 7) {
        readPastTheRequest(std::move(data));
        return;
    }
    if (state == 1) {
        headPiece(std::move(data));
        return;
    }
    if (!carry_.empty()) {
        carry_.insert(carry_.end(), data.begin(), data.end());
        data = std::exchange(carry_, {});
        const bool lineEnded = data.size() >= 2 && data[data.size() - 2] == '\r' &&
                               data[data.size() - 1] == '\n';
        if (carryKind_ == PieceRead::Line && !lineEnded) {
            carry_ = std::move(data);
            continueCarriedPiece();
            return;
        }
    }
    const size_t length = data.size();
    auto result = scanner_.input(std::move(data));
    if (!result) {
        parseFailure(length);
        return;
    }
    if (result->type == "header" && state == 1) {
        headIntake(result->header);
    } else if (result->type == "content" && state == 4) {
        if (auto middler = tlsConnection()) {
            middler->socketDidReadDataAction(std::move(result->content));
        } else if (heldRequestBody_) {
            holdRequestBodyPiece(std::move(result->content));
        } else if (auto owner = delegate()) {
            owner->didRead(std::move(result->content), this);
        }
    }
}

void QVHTTPProxySocket::parseFailure(size_t length) {
    const std::string reason =
        scanner_.lastErrorReason.empty() ? "unknown HTTP parse failure" : scanner_.lastErrorReason;
    const uint64_t state = readStatus_;
    // The bytes themselves stay out of the log: they may carry credentials.
    QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP parse failure state=%lu (%zu bytes)",
                 static_cast<unsigned long>(state), length);
    QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP parse failed at state %lu from %s:%ld: %s",
                 static_cast<unsigned long>(state),
                 socket()->sourceIPAddress().value_or("-").c_str(),
                 static_cast<long>(socket()->sourcePort()), reason.c_str());
    if (state == 1 || state == 3) {
        const int64_t code = scanner_.lastErrorStatusCode ? scanner_.lastErrorStatusCode : 400;
        refuseHead(statusReply(code), false);
    } else {
        disconnect();
    }
}

void QVHTTPProxySocket::headPiece(std::vector<uint8_t> data) {
    if (headBuffer_.empty() && !data.empty()) {
        const int64_t shortened = requestHeadTimeoutForTesting.load();
        after(shortened > 0 ? std::chrono::milliseconds(shortened)
                            : std::chrono::milliseconds(kRequestHeadTimeout),
              [](QVHTTPProxySocket& leg) {
                  if (leg.readStatus_ != 1) return;
                  // A read of the rest of the head is still asked for.
                  leg.refuseHeadWithStatus(408, "the head did not arrive in time", true);
              });
    }
    headBuffer_.insert(headBuffer_.end(), data.begin(), data.end());
    const std::vector<uint8_t>& b = headBuffer_;
    size_t end = 0;
    size_t at = headScanned_;
    for (; at < b.size() && end == 0; ++at) {
        const uint8_t c = b[at];
        const bool afterCR = at > 0 && b[at - 1] == '\r';
        if (afterCR && c != '\n') return refuseHeadWithStatus(400, "bare CR in the head", false);
        if (c != '\n') {
            if (requestLinePart_ < 3) {
                if (const char* reason = requestLineStep(c, at))
                    return refuseHeadWithStatus(400, reason, false);
            }
            continue;
        }
        if (!afterCR) return refuseHeadWithStatus(400, "bare LF in the head", false);
        if (lineStart_ == 0) {
            // "HTTP/" DIGIT "." DIGIT, then CR LF.
            if (requestLinePart_ != 2 || at - 1 - partStart_ != 8)
                return refuseHeadWithStatus(400, "malformed request line", false);
            if (b[partStart_ + 5] != '1')
                return refuseHeadWithStatus(505, "unsupported HTTP version", false);
            requestLinePart_ = 3;
        } else if (at - 1 == lineStart_) {
            end = at + 1;
        } else if (++fieldLines_ > kRequestFieldLimit) {
            return refuseHeadWithStatus(431, "too many header fields", false);
        }
        lineStart_ = at + 1;
    }
    headScanned_ = at;
    if (end == 0) {
        if (b.size() >= kRequestHeadLimit) {
            if (requestLinePart_ == 1)
                return refuseHeadWithStatus(414, "request target over the head bound", false);
            if (requestLinePart_ < 3)
                return refuseHeadWithStatus(400, "malformed request line", false);
            return refuseHeadWithStatus(431, "head over its bound", false);
        }
        socket()->readDataToMaxLength(int64_t(kRequestHeadLimit - b.size()));
        return;
    }
    uint64_t reading = 1;
    // The time-out may have answered the head in the meantime.
    if (!readStatus_.compare_exchange_strong(reading, 3)) return;
    std::vector<uint8_t> head(b.begin(), b.begin() + ptrdiff_t(end));
    leftover_.assign(b.begin() + ptrdiff_t(end), b.end());
    headBuffer_ = {};
    const size_t length = head.size();
    // Kept for the capture only while captures are taken at all.
    if (QVDumpManager::sharedInstance().enabled()) capturedHead_ = head;
    auto result = scanner_.input(std::move(head));
    if (!result || result->type != "header" || !result->header) {
        parseFailure(length);
        return;
    }
    headIntake(result->header);
}

const char* QVHTTPProxySocket::requestLineStep(uint8_t c, size_t at) {
    switch (requestLinePart_) {
        case 0:
            if (c == ' ') {
                if (at == 0) return "no request method";
                requestLinePart_ = 1;
                partStart_ = at + 1;
                return nullptr;
            }
            if (!isTokenChar(c) || at >= kRequestMethodLimit) return "not an HTTP request line";
            return nullptr;
        case 1:
            if (c == ' ') {
                if (at == partStart_) return "empty request target";
                requestLinePart_ = 2;
                partStart_ = at + 1;
                return nullptr;
            }
            if (c <= 0x20 || c == 0x7f) return "control character in the request target";
            return nullptr;
        default: {
            // The CR that ends the version is checked with its LF.
            if (c == '\r') return nullptr;
            static constexpr std::string_view kPrefix = "HTTP/";
            const size_t k = at - partStart_;
            const bool fits = k < kPrefix.size()   ? c == uint8_t(kPrefix[k])
                              : k == 5 || k == 7 ? (c >= '0' && c <= '9')
                              : k == 6           ? c == '.'
                                                 : false;
            return fits ? nullptr : "malformed HTTP version";
        }
    }
}

void QVHTTPProxySocket::refuseHeadWithStatus(int64_t code, const char* reason, bool readPending) {
    // The bytes themselves stay out of the log: they may carry credentials.
    QVLOG_SOURCE(*this, QVLogLevelWarning, "Refused an HTTP request head from %s:%ld (%ld): %s",
                 socket()->sourceIPAddress().value_or("-").c_str(),
                 static_cast<long>(socket()->sourcePort()), static_cast<long>(code), reason);
    refuseHead(statusReply(code), readPending);
}

void QVHTTPProxySocket::refuseHead(std::vector<uint8_t> reply, bool readPending) {
    uint64_t state = readStatus_;
    bool entered = false;
    while ((state == 1 || state == 3) && !entered)
        entered = readStatus_.compare_exchange_weak(state, 8);
    if (!entered) return;
    refuse(std::move(reply));
    after(std::chrono::milliseconds(kRefusalDrainTime),
          [](QVHTTPProxySocket& leg) { leg.disconnect(); });
    if (!readPending && !isCancelled()) socket()->readData();
}

void QVHTTPProxySocket::drainPiece(size_t length) {
    leftover_.clear();
    drained_ += length;
    if (drained_ > kRefusalDrainLimit) {
        disconnect();
        return;
    }
    if (!isCancelled()) socket()->readData();
}

void QVHTTPProxySocket::after(std::chrono::milliseconds delay,
                              std::function<void(QVHTTPProxySocket&)> step) {
    auto queue = socket() ? socket()->_queue() : nullptr;
    if (!queue) queue = QVQueueManager::queue();
    if (!queue) return;
    std::weak_ptr<QVHTTPProxySocket> weak =
        std::static_pointer_cast<QVHTTPProxySocket>(shared_from_this());
    queue->after(delay, [weak, step = std::move(step)] {
        auto leg = weak.lock();
        if (leg && !leg->isCancelled()) step(*leg);
    });
}

void QVHTTPProxySocket::deliverLater(std::vector<uint8_t> piece) {
    std::weak_ptr<QVHTTPProxySocket> weak =
        std::static_pointer_cast<QVHTTPProxySocket>(shared_from_this());
    auto block = [weak, piece = std::move(piece)]() mutable {
        auto leg = weak.lock();
        if (leg && !leg->isCancelled()) leg->didRead(std::move(piece), leg->socket().get());
    };
    auto queue = socket() ? socket()->_queue() : nullptr;
    if (queue) {
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(queue, std::move(block));
    } else {
        QVQueueManager::executeOnQueueAsynchronizedly(std::move(block));
    }
}

void QVHTTPProxySocket::readClientPiece(PieceRead kind, int64_t count) {
    if (leftover_.empty()) {
        switch (kind) {
            case PieceRead::Any:
                socket()->readData();
                return;
            case PieceRead::UpTo:
                socket()->readDataToMaxLength(count);
                return;
            case PieceRead::Exactly:
                socket()->readDataToLength(count);
                return;
            case PieceRead::Line:
                socket()->readDataToData(QVNetworkUtils::HTTPDataCRLF());
                return;
        }
    }
    size_t take = 0;
    switch (kind) {
        case PieceRead::Any:
            take = leftover_.size();
            break;
        case PieceRead::UpTo:
            take = std::min(leftover_.size(), size_t(std::max<int64_t>(count, 1)));
            break;
        case PieceRead::Exactly:
            if (leftover_.size() >= size_t(count)) take = size_t(count);
            break;
        case PieceRead::Line: {
            std::string_view text(reinterpret_cast<const char*>(leftover_.data()),
                                  leftover_.size());
            const size_t at = text.find("\r\n");
            if (at != std::string_view::npos) take = at + 2;
            break;
        }
    }
    if (take == 0) {
        // The piece starts in what came with the head; its rest is read.
        carry_ = std::exchange(leftover_, {});
        carryKind_ = kind;
        carryCount_ = count;
        continueCarriedPiece();
        return;
    }
    std::vector<uint8_t> piece(leftover_.begin(), leftover_.begin() + ptrdiff_t(take));
    leftover_.erase(leftover_.begin(), leftover_.begin() + ptrdiff_t(take));
    deliverLater(std::move(piece));
}

void QVHTTPProxySocket::continueCarriedPiece() {
    if (carryKind_ == PieceRead::Exactly) {
        socket()->readDataToLength(carryCount_ - int64_t(carry_.size()));
    } else if (carry_.back() == '\r') {
        // A CR LF split at the carry's end would be missed by a line read.
        socket()->readDataToLength(1);
    } else {
        socket()->readDataToData(QVNetworkUtils::HTTPDataCRLF());
    }
}

// Answers the client and closes once the answer has gone out.
void QVHTTPProxySocket::refuse(std::vector<uint8_t> reply) {
    setWriteStatus(3);
    writeToSocket(std::move(reply));
}

void QVHTTPProxySocket::headIntake(const std::shared_ptr<QVHTTPHeader>& head) {
    if (const auto& credentials = authArray()) {
        std::optional<std::string> user, password;
        if (head->hasHeaderKey("Proxy-Authorization")) {
            user = head->username;
            password = head->password;
        }
        if (!credentials->checkUsername(user, password)) {
            refuseHead(http_force_connection_close(http_strip_length_fields_for_bodyless_status(
                QVNetworkUtils::HTTPHeaderProxyAuthenticationRequired(), head->method)),
                       false);
            QVLOG_SOURCE(*this, QVLogLevelVerbose, "HTTP proxy authorization failed.");
            return;
        }
    }
    if (viaNames(*head, viaReceivedBy())) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "Refused a request for %s:%ld from %s:%ld: its Via shows it has already "
                     "passed this proxy, so it is going round in a loop",
                     QVLogManager::boundedString(head->host, 253).c_str(),
                     static_cast<long>(head->port),
                     socket()->sourceIPAddress().value_or("-").c_str(),
                     static_cast<long>(socket()->sourcePort()));
        refuseHead(http_strip_length_fields_for_bodyless_status(loopDetectedResponse(), head->method),
                   false);
        return;
    }
    head->removeProxyHeader();
    if (!head->isConnect) {
        // The origin reads the host from Host alone once the target is cut
        // to origin form, so Host must name what the request is routed to.
        if (auto authority = absoluteTargetAuthority(*head)) head->addHeader(*authority, "Host");
        appendVia(*head);
    }
    head->rewriteToRelativePath();
    {
        std::lock_guard lock(headerLock_);
        requestHeader_ = head;
    }
    isConnectCommand_ = head->isConnect;
    if (isConnectCommand_) {
        readStatus_ = 4;
    } else {
        readStatus_ = 2;
        std::lock_guard lock(responseLock_);
        response_.stopsAtFirstResponse = true;
        std::string method = head->method;
        std::transform(method.begin(), method.end(), method.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        response_.answersHEAD = method == "HEAD";
    }
    const std::string path = head->path.substr(0, head->path.find('?'));
    QVLOG_SOURCE(*this, QVLogLevelTrace,
                 "HTTP request header received host=%s:%ld path=%s method=%s", head->host.c_str(),
                 static_cast<long>(head->port), path.c_str(), head->method.c_str());
    resolveLocalProcessInfoIfNeeded();

    auto request = std::make_shared<QVConnectSession>();
    request->transport = 1;
    request->inboundType = "HTTP";
    if (!isConnectCommand_) request->detectedProtocol = "http";
    if (authArray()) request->inboundUser = head->username;
    request->processName = record_->processName();
    request->processPath = record_->processPath();
    request->src_ip = socket()->sourceIPAddress().value_or("");
    request->src_port = socket()->sourcePort();
    request->proxy_port = socket()->proxyPort();
    request->setHost(head->host);
    request->port = head->port;
    request->HTTPheader = head;
    request->url = head->path;
    if (!isConnectCommand_) request->matchURL = http_absolute_url_for_header(*head, "http");
    request->oriIsIP = QVNetworkUtils::isIP(head->host);
    request->dnsRecordType = QVNetworkUtils::dnsRecordTypeForAddress(head->host).value_or("");
    setSession(request);

    record_->setHeaderString(head->toString());
    record_->setHost(head->host);
    record_->setPort(head->port);
    record_->setPath(request->url);
    record_->setType(isConnectCommand_ ? QVProxySocketRecord::TypeHTTPS
                                       : QVProxySocketRecord::TypeHTTP);
    QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP request header received %s",
                 record_->headerString().c_str());
    shouldDump_ = QVDumpManager::sharedInstance().shouldDUMPData(head->host);
    {
        std::lock_guard lock(responseLock_);
        response_.shouldDump = shouldDump_;
    }
    if (isConnectCommand_) interceptIfListed(*head);
    if (shouldDump_ && !capturedHead_.empty()) {
        record_->setHasSend(true);
        QVDumpManager::sharedInstance().appendSendData(capturedHead_, tunnel_id());
    }
    capturedHead_ = {};
    // A request answered or ended by its hooks never reaches the tunnel.
    if (!isConnectCommand_ && !runRequestHeadHooks()) return;
    if (auto owner = delegate()) owner->didReceive(request, this);
}

void QVHTTPProxySocket::refuseLoop() {
    if (isCancelled()) return;
    auto head = requestHeader();
    refuse(http_strip_length_fields_for_bodyless_status(loopDetectedResponse(),
                                                        head ? head->method : std::string()));
}

std::vector<uint8_t> QVHTTPProxySocket::upstreamFailureResponse(const QVUpstreamFailure& failure,
                                                                const std::string& method) {
    // Bounded pieces: a name or address from a profile could be anything.
    const std::string body = "Veyra: policy \"" + QVLogManager::boundedString(failure.policy, 128) +
                             "\" (" + QVLogManager::boundedString(failure.server, 260) +
                             "): " + QVLogManager::boundedString(failure.reason, 256) + "\n";
    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string text =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\nKeep-Alive: max=1\r\n\r\n";
    if (upper != "HEAD") text += body;
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool QVHTTPProxySocket::answerUpstreamFailure(const QVUpstreamFailure& failure) {
    if (isCancelled()) return false;
    auto head = requestHeader();
    if (!head) return false;
    {
        std::lock_guard response(responseLock_);
        std::lock_guard lock(writeStateLock_);
        // Nothing may have gone out: neither the CONNECT answer nor a byte
        // of a response.
        const bool untouched =
            writeStatus_ == 0 || (writeStatus_ == 2 && !isConnectCommand_ && !responseStarted_);
        if (!untouched) return false;
        writeStatus_ = 3;
        responseStarted_ = true;
    }
    // What the client sent beyond its head is read and dropped until it has
    // read the answer and closed: closing on unread bytes would reset the
    // connection and could destroy the answer before the client reads it.
    uint64_t state = readStatus_;
    while (state != 8 && !readStatus_.compare_exchange_weak(state, 8)) {
    }
    if (state == 8) return false;
    // A read is outstanding already while the request's body or what follows
    // it was being read; a held request or an unanswered CONNECT has none.
    const bool readPending = !isConnectCommand_ && (state == 4 || state == 6);
    leftover_.clear();
    carry_.clear();
    writeToSocket(upstreamFailureResponse(failure, head->method));
    after(std::chrono::milliseconds(kRefusalDrainTime),
          [](QVHTTPProxySocket& leg) { leg.disconnect(); });
    if (!readPending && !isCancelled()) socket()->readData();
    return true;
}

void QVHTTPProxySocket::respondTo() {
    if (isCancelled()) return;
    {
        // A failure answered first keeps its answer: the client hears one.
        std::lock_guard lock(writeStateLock_);
        if (writeStatus_ != 0) return;
        writeStatus_ = isConnectCommand_ ? 1 : 2;
    }
    if (isConnectCommand_) {
        writeToSocket(QVNetworkUtils::HTTPHeaderConnectSuccessResponse());
        return;
    }
    if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
}

// ---- Reading the client ----------------------------------------------------

void QVHTTPProxySocket::readData() {
    if (isCancelled()) return;
    const uint64_t state = readStatus_;
    QVLOG_SOURCE(*this, QVLogLevelTuning, "READ DATA ACT %lu", static_cast<unsigned long>(state));
    if (state == 1 || state == 3 || state == 6 || state == 8) return;
    if (state == 7) {
        socket()->readData();
        return;
    }
    if (state == 2) {
        forwardOrInterceptHeldRequest();
        return;
    }
    if (tlsConnection()) {
        upstreamTookInterceptedBytes();
        return;
    }
    readNextRequestPiece();
}

void QVHTTPProxySocket::readNextRequestPiece() {
    switch (scanner_.nextAction) {
        case QVHTTPScanActionReadHeader:
        case QVHTTPScanActionHeaderOnly:
            if (heldRequestBody_) flushHeldRequestBody(true);
            _stopReadingRequests();
            return;
        case QVHTTPScanActionError:
            heldRequestBody_.reset();
            readStatus_ = 5;
            disconnect();
            return;
        case QVHTTPScanActionReadBody:
            break;
        default:
            return;
    }
    readStatus_ = 4;
    const int64_t count = scanner_.readCount;
    const bool chunked = scanner_.currentHeader && scanner_.currentHeader->chunkedTransfer();
    if (chunked && !scanner_.readingChunkData && count < 1) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "READ CHUNK META");
        readClientPiece(PieceRead::Line, 0);
    } else if (scanner_.readingChunkDataTerminator && count > 0) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "READ CHUNK TERMINATOR");
        readClientPiece(PieceRead::Exactly, count);
    } else if (count < 1) {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "READ DATA");
        readClientPiece(PieceRead::Any, 0);
    } else {
        QVLOG_SOURCE(*this, QVLogLevelTuning, "READ DATA LENGTH: %ld", static_cast<long>(count));
        readClientPiece(PieceRead::UpTo, std::min(count, kMaxBodyRead));
    }
}

void QVHTTPProxySocket::_stopReadingRequests() {
    if (readStatus_.exchange(6) == 6) return;
    if (!leftover_.empty()) {
        // Bytes behind the request that came with its head go the way of
        // the ones still to be read.
        deliverLater(std::exchange(leftover_, {}));
        return;
    }
    socket()->readData();
}

void QVHTTPProxySocket::readPastTheRequest(std::vector<uint8_t> data) {
    if (readStatus_ == 6) {
        bool switched = false;
        {
            std::lock_guard lock(responseLock_);
            switched = response_.switchedProtocols;
        }
        if (!switched) {
            // A pipelined request behind the first is read and dropped.
            if (!isCancelled()) socket()->readData();
            return;
        }
        readStatus_ = 7;
    }
    if (auto owner = delegate()) owner->didRead(std::move(data), this);
}

// ---- The response path -----------------------------------------------------

void QVHTTPProxySocket::write(std::vector<uint8_t> data) {
    if (auto middler = tlsConnection()) {
        if (!data.empty()) interceptionWindows_.originDeliveryArrived();
        middler->socketWriteDataAction(std::move(data));
        return;
    }
    std::lock_guard lock(responseLock_);
    writeResponse(std::move(data));
}

void QVHTTPProxySocket::writeResponse(std::vector<uint8_t> data) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "[SED] %zu bytes", data.size());
    {
        std::lock_guard lock(writeStateLock_);
        if (!data.empty()) responseStarted_ = true;
    }
    if (writeStatus() != 2 || isConnectCommand_) {
        if (!responseBodyReplaced_) writeToSocket(std::move(data));
        return;
    }
    if (responseBodyReplaced_) return;
    if (!response_.headShown && !response_.headDataEnd) {
        auto head = takeResponseHead(std::move(data));
        if (!head) return;
        data = std::move(*head);
    }
    response_.addData(data, false);
    if (response_.firstResponseLength < data.size()) {
        // Bytes after the end of the first response never reach the client.
        if (response_.firstResponseLength == 0) return;
        data.resize(response_.firstResponseLength);
    }
    if (!response_.headDataEnd || response_.headShown) {
        response_.headShown = true;
        if (heldResponseBody_) {
            holdResponseBodyPiece(std::move(data));
        } else {
            writeToSocket(std::move(data));
        }
        return;
    }
    response_.headShown = true;
    std::vector<uint8_t> out;
    if (auto head = response_.header) {
        record_->setResponseHeader(head->toString());
        QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP response header received %s",
                     record_->responseHeader().c_str());
        // The client connection carries one request, so a final response
        // tells it so.
        if (head->code > 199) head->pipeliningModify();
        // The hooks either write the response themselves or give it whole.
        if (!runResponseHeadHooks(data, out)) return;
        if (!out.empty()) {
            writeToSocket(std::move(out));
            return;
        }
        out = head->toData();
    }
    const size_t bodyAt = headEnd(data);
    if (bodyAt != std::string_view::npos) out.insert(out.end(), data.begin() + bodyAt, data.end());
    writeToSocket(std::move(out));
}

std::optional<std::vector<uint8_t>> QVHTTPProxySocket::takeResponseHead(
    std::vector<uint8_t> chunk) {
    if (responseHeadBuffer_.empty()) {
        responseHeadBuffer_ = std::move(chunk);
    } else {
        responseHeadBuffer_.insert(responseHeadBuffer_.end(), chunk.begin(), chunk.end());
    }
    bool wroteInterim = false;
    for (;;) {
        const size_t end = headEnd(responseHeadBuffer_);
        if (end == std::string_view::npos) break;
        auto head = QVHTTPHeader::initWithHeaderData(
            std::span<const uint8_t>(responseHeadBuffer_.data(), end), true);
        if (!head || head->code < 100 || head->code > 199 || head->code == 101) {
            return std::exchange(responseHeadBuffer_, {});
        }
        // An interim response ("100 Continue") goes to the client at once,
        // unchanged; the final head is still to come.
        std::vector<uint8_t> interim(responseHeadBuffer_.begin(),
                                     responseHeadBuffer_.begin() + end);
        responseHeadBuffer_.erase(responseHeadBuffer_.begin(), responseHeadBuffer_.begin() + end);
        response_.addData(interim, false);
        writeToSocket(std::move(interim));
        wroteInterim = true;
    }
    if (responseHeadBuffer_.size() > kResponseHeadLimit) {
        return std::exchange(responseHeadBuffer_, {});
    }
    // Nothing was written, so no write completion will ask the tunnel for
    // more of the head: ask for it here.
    if (!wroteInterim) askForMoreUpstream();
    return std::nullopt;
}

void QVHTTPProxySocket::dumpData(std::span<const uint8_t> data, QVHTTPResponse*) {
    if (!data.empty()) record_->setHasReceive(true);
}

// ---- Completed writes and the close ---------------------------------------

uint64_t QVHTTPProxySocket::_transitionWriteStatusForCompletedWrite() {
    std::lock_guard lock(writeStateLock_);
    const uint64_t old = writeStatus_;
    if (old == 1) writeStatus_ = 2;
    return old;
}

bool QVHTTPProxySocket::_beginDisconnectHandling() {
    std::lock_guard lock(writeStateLock_);
    return !std::exchange(disconnectHandlingScheduled_, true);
}

void QVHTTPProxySocket::didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) {
    QVLOG_SOURCE(*this, QVLogLevelTuning, "Did Writed");
    const uint64_t dbgState = _transitionWriteStatusForCompletedWrite();
    switch (dbgState) {
        case 3:
            // A refused head: the client's bytes are still being drained,
            // so only the sending side ends here.
            if (readStatus_ == 8) {
                shutdownWrite();
            } else {
                disconnect();
            }
            return;
        case 2: {
            if (tlsConnection()) {
                middlerClientWriteCompleted();
                return;
            }
            {
                std::lock_guard lock(writeStateLock_);
                if (ownWritesPending_ > 0) {
                    --ownWritesPending_;
                    return;
                }
            }
            bool complete = false;
            if (!isConnectCommand_) {
                std::lock_guard lock(responseLock_);
                complete = response_.completed() == 1;
            }
            if (complete) {
                disconnect();
            } else if (auto owner = delegate()) {
                owner->didWrite(nullptr, this);
            }
            return;
        }
        case 1:
            if (auto owner = delegate()) owner->didBecomeReadyToForwardWith(this);
            return;
        default:
            forceDisconnect();
    }
}

void QVHTTPProxySocket::didWriteTag(int64_t tag, QVTCPSocketProtocol*) {
    if (tag != kCloseTag) return;
    setWriteStatus(3);
    disconnect();
}

void QVHTTPProxySocket::didCloseReadStreamWith(QVTCPSocketProtocol* socket) {
    // The client has sent all it will after a refused head: the drain is over.
    if (readStatus_ == 8) {
        disconnect();
        return;
    }
    QVProxySocket::didCloseReadStreamWith(socket);
}

void QVHTTPProxySocket::didDisconnectWith(QVTCPSocketProtocol* socket,
                                          const std::optional<QVError>& error) {
    if (!_beginDisconnectHandling()) return;
    endInterception();
    QVProxySocket::didDisconnectWith(socket, error);
}
