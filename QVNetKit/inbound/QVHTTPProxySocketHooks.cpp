// The hooks of a plain request through the HTTP proxy leg, in their order:
// at head intake the request script, the header rewrites and the URL
// rewrite; at the hand-over the response-coding hint, the holding of a body
// for a body script or rewrite, and the before-send script; when the
// response head has ended the response script, the response header
// rewrites, the mock and the holding of the response body. A CONNECT runs
// none of them.

#include <nlohmann/json.hpp>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVHTTPProxyHooks.h"
#include "QVHTTPProxySocket.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVRewriteManagers.h"
#include "QVSJSScriptManager.h"
#include "QVURL.h"
#include "http_head.h"

using namespace qv::proxyhooks;

namespace {

std::vector<uint8_t> bytesOf(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The bytes after the head's blank line in the chunk that ended it.
std::vector<uint8_t> bodyAfterHead(const std::vector<uint8_t>& chunk) {
    std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    const size_t at = text.find("\r\n\r\n");
    if (at == std::string_view::npos) return {};
    return std::vector<uint8_t>(chunk.begin() + ptrdiff_t(at + 4), chunk.end());
}

std::string bounded(std::string_view text) { return QVLogManager::boundedString(text, 253); }

size_t heldBodyLimit() { return QVBodyRewriteManager::sharedInstance().maxSize(); }

}  // namespace

// ---- At head intake --------------------------------------------------------

bool QVHTTPProxySocket::runRequestHeadHooks() {
    auto head = requestHeader();
    if (!head) return false;
    destinationHost_ = head->host;
    destinationPort_ = head->port;
    if (!runPlainRequestHeaderScript()) return false;

    head = requestHeader();
    const std::string before = head->toString();
    head = QVHeaderRewriteManager::sharedInstance().restructHeader(
        head, matchURLsForHeader(*head, "http"), record_.get());
    if (!head) return false;
    {
        std::lock_guard lock(headerLock_);
        requestHeader_ = head;
    }
    if (auto request = session()) request->HTTPheader = head;
    if (head->toString() != before) {
        record_->setHeaderModified(true);
        record_->setHeaderString(head->toString());
    }

    std::string matched;
    auto line = QVURLRewriteManager::sharedInstance().rewriteForURLs(
        matchURLsForHeader(*head, "http"), &matched, record_.get());
    if (!line) return true;
    record_->setHeaderModified(true);
    if (!applyURLRewrite(*line, matched)) return false;
    QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP request header modified %s",
                 head->toString().c_str());
    return true;
}

bool QVHTTPProxySocket::runPlainRequestHeaderScript() {
    auto head = requestHeader();
    uint64_t action = 0;
    nlohmann::json result;
    const bool ran = QVSJSScriptManager::sharedInstance().executeHTTPRequestScriptSyncForHeader(
        *head, session().get(), nullptr, false, &action, &result);
    return takeRequestScriptResult(ran, action, result, nullptr);
}

bool QVHTTPProxySocket::takeRequestScriptResult(bool ran, uint64_t action,
                                                const nlohmann::json& result,
                                                std::optional<std::vector<uint8_t>>* body) {
    if (!ran) return true;
    if (action == 2) {
        // A script that ended the request: the client gets no answer.
        setWriteStatus(3);
        readStatus_ = 5;
        disconnect();
        return false;
    }
    if (action != 1 || result.is_null()) return true;
    applyScriptRequestModifications(result);
    if (const auto* response = jsonMember(result, "response"); response && response->is_object()) {
        answerWithScriptResponse(*response);
        return false;
    }
    if (!body) return true;
    if (auto replaced = bodyDataFromJSValue(jsonMember(result, "body"))) {
        if (*replaced != body->value_or(std::vector<uint8_t>())) record_->setBodyModified(true);
        if (auto head = requestHeader()) prepareHeaderForBodyData(*head, replaced->size());
        *body = std::move(replaced);
        bodyFromScript_ = true;
    }
    return true;
}

bool QVHTTPProxySocket::applyURLRewrite(const QVURLRewrite& line, const std::string& matchedURL) {
    auto head = requestHeader();
    std::vector<uint8_t> answer;
    switch (line.type) {
        case QVURLRewriteTypeHeader: {
            auto target = line.mapRemoteTargetForRequestURL(matchedURL, destinationHost_,
                                                            destinationPort_, false);
            if (!target) return true;
            if (target->destinationChanged && target->SSL) {
                QVLOG_SOURCE(*this, QVLogLevelNotify,
                             "Map Remote %s -> %s answered with a 307: the replacement is https "
                             "and this connection is plaintext",
                             bounded(destinationHost_).c_str(), bounded(target->host).c_str());
                answer = line.handleHTTP307WithRequestURL(matchedURL);
                break;
            }
            QVURLRewrite::applyMapRemoteTarget(*target, *head);
            if (target->destinationChanged) retargetUpstreamTo(*target);
            return true;
        }
        case QVURLRewriteType302: answer = line.handleHTTP302WithRequestURL(matchedURL); break;
        case QVURLRewriteType307: answer = line.handleHTTP307WithRequestURL(matchedURL); break;
        case QVURLRewriteTypeReject:
            answer = bytesOf(
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: "
                "max=1\r\n\r\n");
            break;
        case QVURLRewriteTypeReject200: answer = line.handleReject200(); break;
        case QVURLRewriteTypeRejectImg: answer = line.handleRejectImg(); break;
        case QVURLRewriteTypeRejectDict: answer = line.handleRejectDict(); break;
        case QVURLRewriteTypeRejectArray: answer = line.handleRejectArray(); break;
        case QVURLRewriteTypeRejectTinyGif: answer = line.handleRejectTinyGif(); break;
        default:
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "URL rewrite skipped: unsupported rule type for %s, rule: %s",
                         bounded(head->path).c_str(),
                         QVLogManager::redactedString(line.toString(), 160).c_str());
            return true;
    }
    if (answer.empty()) return true;
    answerLocally(std::move(answer));
    return false;
}

void QVHTTPProxySocket::retargetUpstreamTo(const QVURLRewriteTarget& target) {
    QVLOG_SOURCE(*this, QVLogLevelNotify, "Map Remote %s:%ld -> %s:%ld",
                 bounded(destinationHost_).c_str(), static_cast<long>(destinationPort_),
                 bounded(target.host).c_str(), static_cast<long>(target.port));
    destinationHost_ = target.host;
    destinationPort_ = target.port;
    auto head = requestHeader();
    if (auto request = session()) {
        request->setHost(target.host);
        request->port = target.port;
        request->url = head->path;
        request->matchURL = http_absolute_url_for_header(*head, "http");
        request->oriIsIP = QVNetworkUtils::isIP(target.host);
        request->dnsRecordType =
            QVNetworkUtils::dnsRecordTypeForAddress(target.host).value_or("");
        request->HTTPheader = head;
        record_->setPath(request->url);
    }
    record_->setHost(target.host);
    record_->setPort(target.port);
    record_->setHeaderString(head->toString());
}

void QVHTTPProxySocket::answerLocally(std::vector<uint8_t> answer) {
    auto head = requestHeader();
    answer = http_force_connection_close(
        http_strip_length_fields_for_bodyless_status(answer, head ? head->method : ""));
    record_->setResponseModified(true);
    if (!answer.empty()) {
        record_->setHasReceive(true);
        std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
        if (const size_t end = text.find("\r\n\r\n"); end != std::string_view::npos) {
            if (auto parsed = QVHTTPHeader::initWithHeaderString(text.substr(0, end + 4), true))
                record_->setResponseHeader(parsed->toString());
        }
    }
    {
        std::lock_guard lock(responseLock_);
        responseBodyReplaced_ = true;
    }
    // Whatever the client still sends is read and dropped until it has read
    // the answer: closing on unread bytes would reset the answer away. No
    // read of the client is outstanding at any point a hook answers.
    if (readStatus_.exchange(8) == 8) return;
    leftover_.clear();
    carry_.clear();
    refuse(std::move(answer));
    after(std::chrono::milliseconds(kRefusalDrainTime),
          [](QVHTTPProxySocket& leg) { leg.disconnect(); });
    if (!isCancelled()) socket()->readData();
}

void QVHTTPProxySocket::answerWithScriptResponse(const nlohmann::json& response) {
    answerLocally(buildSyntheticResponse(response));
}

void QVHTTPProxySocket::applyScriptRequestModifications(const nlohmann::json& result) {
    auto head = requestHeader();
    if (!head || !result.is_object()) return;
    if (const auto* url = jsonMember(result, "url"); url && url->is_string()) {
        if (auto parsed = QVURL::URLWithString(url->get_ref<const std::string&>());
            parsed && !parsed->host().empty()) {
            const std::string host = QVNetworkUtils::formatURLHost(parsed->host());
            head->host = host;
            destinationHost_ = host;
            head->path = http_url_path_with_query(*parsed);
            auto request = session();
            if (request) {
                request->setHost(host);
                request->url = head->path;
            }
            int64_t port = -1;
            if (parsed->port()) {
                port = *parsed->port();
                head->port = port;
            } else if (parsed->scheme() == "https") {
                port = 443;
            } else if (parsed->scheme() == "http") {
                port = 80;
            }
            if (port > 0) {
                destinationPort_ = port;
                if (request) request->port = port;
            }
            if (request) request->matchURL = http_absolute_url_for_header(*head, "http");
        }
    }
    if (const auto* headers = jsonMember(result, "headers")) applyScriptHeaders(*headers, *head);
}

// ---- At the hand-over ------------------------------------------------------

bool QVHTTPProxySocket::runBeforeSendScript(std::optional<std::vector<uint8_t>>& body) {
    auto head = requestHeader();
    uint64_t action = 0;
    nlohmann::json result;
    const bool ran =
        QVSJSScriptManager::sharedInstance().executeHTTPRequestBeforeSendScriptSyncForHeader(
            *head, body ? &*body : nullptr, session().get(), false, &action, &result);
    return takeRequestScriptResult(ran, action, result, &body);
}

void QVHTTPProxySocket::forwardOrInterceptHeldRequest() {
    auto head = requestHeader();
    if (!head || !delegate()) return;
    // Out of the held state before the tunnel sees the head, so that its
    // next `readData` reads the body instead of forwarding the head again.
    readStatus_ = 4;
    const auto urls = matchURLsForHeader(*head, "http");
    const std::string absolute = http_absolute_url_for_header(*head, "http");
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (bodies.getResponseBodyRewriteFor(*head, urls)) {
        // The response must come in a coding the rewrite can decode.
        if (auto accepted = acceptEncodingForBodyRewrite(*head))
            head->addHeaderKey("Accept-Encoding", *accepted);
    }
    if (requestHeaderMayHaveBody(*head)) {
        const bool forScript =
            QVSJSScriptManager::sharedInstance().hasBodyRequiredRequestScriptForURL(absolute);
        auto rewrite = forScript ? nullptr : bodies.getRequestBodyRewriteFor(*head, urls);
        if ((forScript || rewrite) && !bodyCanBeHeld(*head)) {
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "BodyRewrite skipped: content length %ld exceeds max size for %s",
                         static_cast<long>(head->contentLength()), bounded(head->path).c_str());
        } else if (forScript || rewrite) {
            requestBodyHeldForScript_ = forScript;
            activeRequestBodyRewrite_ = rewrite;
            heldRequestBody_.emplace();
            continueExpectation(*head);
            if (forScript) {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP request body script intercepted URL=%s",
                             absolute.c_str());
            } else {
                QVLOG_SOURCE(*this, QVLogLevelTrace,
                             "HTTP request body rewrite intercepted URL=%s rule=%s",
                             absolute.c_str(), rewrite->urlRegex.c_str());
            }
            readNextRequestPiece();
            return;
        }
    }
    std::optional<std::vector<uint8_t>> body;
    if (!runBeforeSendScript(body)) return;
    forwardHeadAndBody(body ? &*body : nullptr);
    if (body || !requestHeaderMayHaveBody(*head)) _stopReadingRequests();
}

void QVHTTPProxySocket::continueExpectation(QVHTTPHeader& head) {
    if (!headerHasExpectContinue(head)) return;
    head.removeHeaderKey("Expect");
    {
        std::lock_guard lock(writeStateLock_);
        ++ownWritesPending_;
    }
    writeToSocket(bytesOf("HTTP/1.1 100 Continue\r\n\r\n"));
}

void QVHTTPProxySocket::forwardHeadAndBody(const std::vector<uint8_t>* body) {
    auto owner = delegate();
    auto head = requestHeader();
    if (!owner || !head) return;
    // One piece: the tunnel answers every piece with one more read of the
    // client, and two reads at once would cut the body apart.
    std::vector<uint8_t> piece = head->toData();
    if (body) piece.insert(piece.end(), body->begin(), body->end());
    owner->didRead(std::move(piece), this);
}

void QVHTTPProxySocket::holdRequestBodyPiece(std::vector<uint8_t> piece) {
    heldRequestBody_->insert(heldRequestBody_->end(), piece.begin(), piece.end());
    if (heldRequestBody_->size() > heldBodyLimit()) {
        // Too long to hold: what was held goes out unchanged and the rest
        // streams behind it.
        flushHeldRequestBody(false);
        return;
    }
    readNextRequestPiece();
}

void QVHTTPProxySocket::flushHeldRequestBody(bool complete) {
    std::vector<uint8_t> held = std::move(*heldRequestBody_);
    heldRequestBody_.reset();
    auto rewrite = std::exchange(activeRequestBodyRewrite_, nullptr);
    const bool forScript = std::exchange(requestBodyHeldForScript_, false);
    auto head = requestHeader();
    if (!head || !delegate()) return;
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (complete && forScript) {
        rewrite = bodies.getRequestBodyRewriteFor(*head, matchURLsForHeader(*head, "http"));
    }
    if (complete && rewrite) {
        if (auto rewritten = bodies.applyBodyRewrite(*rewrite, held, *head, record_.get()))
            held = std::move(*rewritten);
    }
    std::optional<std::vector<uint8_t>> body;
    if (complete) body = decodedBodyDataForJS(held, head.get());
    bodyFromScript_ = false;
    if (complete && forScript) {
        uint64_t action = 0;
        nlohmann::json result;
        const bool ran =
            QVSJSScriptManager::sharedInstance().executeHTTPRequestBodyScriptSyncForHeader(
                *head, session().get(), &*body, false, &action, &result);
        if (!takeRequestScriptResult(ran, action, result, &body)) return;
        // A body the script gave goes on as the held one.
        if (bodyFromScript_) held = *body;
    }
    bodyFromScript_ = false;
    if (!runBeforeSendScript(body)) return;
    if (bodyFromScript_) {
        forwardHeadAndBody(&*body);
        _stopReadingRequests();
        return;
    }
    forwardHeadAndBody(&held);
    if (complete) _stopReadingRequests();
}

// ---- When the response head has ended ----------------------------------------

void QVHTTPProxySocket::noteResponseHeader(const QVHTTPHeader& head) {
    std::string text = head.toString();
    if (text != record_->responseHeader()) record_->setResponseHeader(std::move(text));
}

bool QVHTTPProxySocket::runResponseHeadHooks(const std::vector<uint8_t>& chunk,
                                             std::vector<uint8_t>& out) {
    auto head = response_.header;
    auto request = requestHeader();
    if (!head || !request) return true;
    const auto urls = matchURLsForHeader(*request, "http");
    const std::string absolute = http_absolute_url_for_header(*request, "http");
    auto matching = matchingHeaderForHeader(*request, "http");

    std::optional<std::vector<uint8_t>> scriptBody;
    bool forbidsBody = false;
    uint64_t action = 0;
    nlohmann::json result;
    if (QVSJSScriptManager::sharedInstance().executeHTTPResponseScriptSyncForRequestHeader(
            *request, *head, session().get(), nullptr, false, &action, &result)) {
        if (action == 2) {
            responseBodyReplaced_ = true;
            setWriteStatus(3);
            disconnect();
            return false;
        }
        if (action == 1 && !result.is_null()) {
            record_->setResponseModified(true);
            applyScriptResponseModifications(result, *head);
            const auto* status = jsonMember(result, "status");
            forbidsBody = status && http_status_forbids_body(*status);
            auto body = responseBodyFromScriptResult(result);
            if (body && responseCanHaveBody(*head, *request)) {
                prepareHeaderForBodyData(*head, body->size());
                scriptBody = std::move(body);
                responseBodyReplaced_ = true;
            }
            noteResponseHeader(*head);
        }
    }

    if (matching) {
        head = QVHeaderRewriteManager::sharedInstance().restructResponseHeader(head, *matching,
                                                                               record_.get());
        if (!head) return false;
        response_.header = head;
        noteResponseHeader(*head);

        std::shared_ptr<QVHTTPHeader> mockHead;
        if (auto mock = QVMockManager::sharedInstance().getMockDataFor(*matching, record_.get(),
                                                                        &mockHead)) {
            if (mockHead) {
                mockHead->pipeliningModify();
                mockHead->removeLengthFieldsForAnswerStatus();
                record_->setResponseHeader(mockHead->toString());
            }
            record_->setResponseModified(true);
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Return mock data for %s",
                         request->path.c_str());
            responseBodyReplaced_ = true;
            writeBufferedResponse(http_force_connection_close(
                                      http_strip_length_fields_for_bodyless_status(
                                          *mock, request->method)),
                                  true);
            return false;
        }
    }
    if (forbidsBody) {
        responseBodyReplaced_ = true;
        writeBufferedResponse(head->toData(), true);
        return false;
    }

    std::vector<uint8_t> body = scriptBody ? std::move(*scriptBody) : bodyAfterHead(chunk);
    const bool holdable = responseMayHaveBody(*head, *request) && !scriptBody;
    const bool forScript =
        holdable && QVSJSScriptManager::sharedInstance().hasBodyRequiredScriptForType(1, absolute);
    auto rewrite = holdable && !forScript
                       ? QVBodyRewriteManager::sharedInstance().getResponseBodyRewriteFor(*request,
                                                                                          urls)
                       : nullptr;
    if ((forScript || rewrite) && !bodyCanBeHeld(*head)) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "BodyRewrite skipped: content length %ld exceeds max size for %s",
                     static_cast<long>(head->contentLength()), bounded(request->path).c_str());
    } else if (forScript || rewrite) {
        responseBodyHeldForScript_ = forScript;
        activeResponseBodyRewrite_ = rewrite;
        if (forScript) {
            QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTP response body script intercepted URL=%s",
                         absolute.c_str());
        } else {
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "HTTP response body rewrite intercepted URL=%s rule=%s",
                         absolute.c_str(), rewrite->urlRegex.c_str());
        }
        heldResponseBody_.emplace();
        holdResponseBodyPiece(std::move(body));
        return false;
    }
    out = head->toData();
    out.insert(out.end(), body.begin(), body.end());
    if (scriptBody || responseBodyReplaced_) {
        writeBufferedResponse(std::move(out), true);
        return false;
    }
    return true;
}

void QVHTTPProxySocket::holdResponseBodyPiece(std::vector<uint8_t> piece) {
    heldResponseBody_->insert(heldResponseBody_->end(), piece.begin(), piece.end());
    if (heldResponseBody_->size() > heldBodyLimit()) {
        flushHeldResponseBody(false, false);
    } else if (heldResponseBodyIsComplete(*heldResponseBody_)) {
        flushHeldResponseBody(true, true);
    } else {
        askForMoreUpstream();
    }
}

bool QVHTTPProxySocket::heldResponseBodyIsComplete(const std::vector<uint8_t>& held) const {
    const auto& head = response_.header;
    if (head && head->chunkedTransfer())
        return response_.completed() == 1 || decodedChunkedBodyData(held).has_value();
    if (head && head->contentLength() >= 0) return int64_t(held.size()) >= head->contentLength();
    return response_.completed() == 1;
}

bool QVHTTPProxySocket::heldResponseBodyWasCutShort(const std::vector<uint8_t>& held) const {
    const auto& head = response_.header;
    if (!head || (!head->chunkedTransfer() && head->contentLength() < 0)) return false;
    return !heldResponseBodyIsComplete(held);
}

void QVHTTPProxySocket::flushHeldResponseBody(bool apply, bool final) {
    std::vector<uint8_t> held = std::move(*heldResponseBody_);
    heldResponseBody_.reset();
    auto rewrite = std::exchange(activeResponseBodyRewrite_, nullptr);
    const bool forScript = std::exchange(responseBodyHeldForScript_, false);
    auto head = response_.header;
    auto request = requestHeader();
    if (!head || !request) return;
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (apply && forScript)
        rewrite = bodies.getResponseBodyRewriteFor(*request, matchURLsForHeader(*request, "http"));
    if (apply && rewrite) {
        if (auto rewritten = bodies.applyBodyRewrite(*rewrite, held, *head, record_.get())) {
            held = std::move(*rewritten);
            noteResponseHeader(*head);
        }
    }
    if (apply && forScript) {
        auto given = decodedBodyDataForJS(held, head.get());
        uint64_t action = 0;
        nlohmann::json result;
        if (QVSJSScriptManager::sharedInstance().executeHTTPResponseBodyScriptSyncForRequestHeader(
                *request, *head, session().get(), &given, false, &action, &result)) {
            if (action == 2) {
                responseBodyReplaced_ = true;
                setWriteStatus(3);
                disconnect();
                return;
            }
            if (action == 1 && !result.is_null()) {
                applyScriptResponseModifications(result, *head);
                auto body = responseBodyFromScriptResult(result);
                if (body && *body != given) record_->setBodyModified(true);
                const auto* status = jsonMember(result, "status");
                if (status && http_status_forbids_body(*status)) {
                    held.clear();
                    final = true;
                } else if (body) {
                    prepareHeaderForBodyData(*head, body->size());
                    held = std::move(*body);
                }
                noteResponseHeader(*head);
            }
        }
    }
    std::vector<uint8_t> out = head->toData();
    out.insert(out.end(), held.begin(), held.end());
    writeBufferedResponse(std::move(out), final);
}

void QVHTTPProxySocket::writeBufferedResponse(std::vector<uint8_t> bytes, bool final) {
    if (!final) {
        writeToSocket(std::move(bytes));
        return;
    }
    if (isCancelled() || !socket()) return;
    // The response is whole: nothing the upstream still sends is written,
    // and the connection closes once this write is out.
    responseBodyReplaced_ = true;
    writeToSocket(std::move(bytes), kCloseTag);
    after(std::chrono::seconds(1), [](QVHTTPProxySocket& leg) { leg.disconnect(); });
}

bool QVHTTPProxySocket::flushHeldResponseBodyAtUpstreamEnd() {
    std::lock_guard lock(responseLock_);
    if (!heldResponseBody_) return false;
    // A body the upstream cut short goes out as far as it came, unchanged.
    flushHeldResponseBody(!heldResponseBodyWasCutShort(*heldResponseBody_), true);
    return true;
}

bool QVHTTPProxySocket::remoteDidDisconnectBeforeTunnelClose() {
    if (tlsConnection()) return interceptedUpstreamDidClose();
    return flushHeldResponseBodyAtUpstreamEnd();
}

void QVHTTPProxySocket::shutdownWrite() {
    // The upstream's end of stream reaches the leg here; a held body is
    // written first, and that write closes the connection.
    if (tlsConnection()) {
        // TLS has no half-close: the client side ends once the middler and
        // processor are done with it.
        if (!interceptedUpstreamDidClose()) disconnect();
        return;
    }
    if (flushHeldResponseBodyAtUpstreamEnd()) return;
    QVProxySocket::shutdownWrite();
}

void QVHTTPProxySocket::askForMoreUpstream() {
    std::weak_ptr<QVHTTPProxySocket> weak =
        std::static_pointer_cast<QVHTTPProxySocket>(shared_from_this());
    QVQueueManager::executeOnQueueAsynchronizedly([weak] {
        auto leg = weak.lock();
        if (!leg) return;
        if (auto owner = leg->delegate()) owner->didWrite(nullptr, leg.get());
    });
}
