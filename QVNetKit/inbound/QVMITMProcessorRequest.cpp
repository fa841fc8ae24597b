// The request path: one request per decrypted connection. Its head is
// collected, the request phases run in their order (request script, header
// rewrite, URL rewrite and map remote, close decisions, then a held body or
// the before-send script), and the body is tracked to its end so that
// nothing beyond it reaches the origin.

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVEngineState.h"
#include "QVHTTPProxyHooks.h"
#include "QVMITMProcessorImpl.h"
#include "QVNetworkUtils.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVRewriteManagers.h"
#include "QVSJSScriptManager.h"
#include "QVURL.h"
#include "http_head.h"

using namespace qv::mitm;
using namespace qv::proxyhooks;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string pathWithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

std::string bounded(std::string_view text) { return QVLogManager::boundedString(text, 253); }

}  // namespace

// ---- Dispatch ---------------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::processDecryptedClientData(Bytes data) {
    QVLOG(QVLogSectionMitM, QVLogLevelTuning, "[SSL-DES-CLI] %s", HEXDebug(data).c_str());
    if (answeredWithoutUpstream_ || scriptAborted_ || responseDone_) return {};
    if (closed_) return data;
    if (requestBodyRewriteIntercepted_) return appendSSLRequestBodyDataAndFlushIfComplete(data);
    if (jsRequestBodyIntercepted_) return appendJSSSLRequestBodyDataAndFlushIfComplete(data);
    if (closeAfterResponseFlag_ && requestHeader_ &&
        (scanner_.nextAction == QVHTTPScanActionHeaderOnly ||
         scanner_.nextAction == QVHTTPScanActionReadHeader || response_->headDataEnd))
        return {};
    if (requestHeader_) {
        const bool switched = response_->switchedProtocols;
        if (requestBodyReplaced_ && !switched) return {};
        Bytes out = std::move(data);
        if (!switched && !requestBodyUntracked_) out = requestBodyPartOf(out).value_or(Bytes());
        recordSendData(out);
        return out;
    }
    return collectRequestHead(std::move(data));
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::collectRequestHead(Bytes data) {
    const size_t searchFrom = requestHeaderBuffer_.size() < 3 ? 0 : requestHeaderBuffer_.size() - 3;
    requestHeaderBuffer_.insert(requestHeaderBuffer_.end(), data.begin(), data.end());
    const size_t end = findHeadEnd(requestHeaderBuffer_, searchFrom);
    if (end == std::string_view::npos) {
        if (requestHeaderBuffer_.size() <= kMaxHeadBytes) return {};
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "MITM request header exceeded 64KB without terminator, closing");
        requestHeaderBuffer_ = Bytes();
        // What follows would reach the origin without the bytes dropped
        // here: the connection ends instead of carrying a cut stream.
        dispatchDisconnect();
        close();
        return {};
    }
    Bytes whole = std::move(requestHeaderBuffer_);
    requestHeaderBuffer_ = Bytes();
    Bytes head(whole.begin(), whole.begin() + ptrdiff_t(end + 4));
    Bytes tail(whole.begin() + ptrdiff_t(end + 4), whole.end());
    auto scanned = scanner_.input(head);
    if (!scanned || scanned->type != "header" || !scanned->header) {
        recordSendData(whole);
        return whole;
    }
    requestHeader_ = scanned->header;
    {
        std::string method = requestHeader_->method;
        std::transform(method.begin(), method.end(), method.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        response_->answersHEAD = method == "HEAD";
    }
    const std::string received(textOf(head));
    if (auto r = record()) {
        r->setSSLHeaderString(received);
        r->setSSLHost(requestHeader_->host);
    }
    QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTPS request header received %s", received.c_str());
    return runRequestPhases(std::move(tail));
}

// ---- Request phases -----------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::runRequestPhases(Bytes tail) {
    auto& scripts = QVSJSScriptManager::sharedInstance();
    auto head = requestHeader_;
    auto r = record();

    // 1. The request script, header phase, without body.
    {
        uint64_t action = 0;
        nlohmann::json result;
        auto s = session();
        const bool ran = scripts.executeHTTPRequestScriptSyncForHeader(*head, s.get(), nullptr,
                                                                       true, &action, &result);
        if (ran && action == 2) requestHeader_.reset();
        if (ran && action == 1 && !result.is_null() && r) r->setSSLHeaderModified(true);
        if (takeRequestScriptResult(ran, action, result, std::nullopt, nullptr) ==
            ScriptOutcome::Answered)
            return {};
    }

    // 2. Header rewrite.
    bool headerChanged = false;
    {
        const std::string before = head->toString();
        head = QVHeaderRewriteManager::sharedInstance().restructHeader(
            head, matchURLsForHeader(*head, "https"), r.get());
        if (!head) return {};
        requestHeader_ = head;
        headerChanged = head->toString() != before;
        if (headerChanged && r) r->setSSLHeaderModified(true);
    }

    // 3. URL rewrite and map remote, matched against the head as rewritten.
    bool urlRewriteMatched = false;
    {
        std::string matched;
        auto line = QVURLRewriteManager::sharedInstance().rewriteForURLs(
            matchURLsForHeader(*head, "https"), &matched, r.get());
        if (line) {
            urlRewriteMatched = true;
            if (r) r->setSSLHeaderModified(true);
            if (applyURLRewrite(*line, *head, matched)) return {};
            QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTPS request header modified %s",
                         HEXDebug(head->toData()).c_str());
        }
    }

    // 4.-6. Close decisions and the coding the response is asked in.
    const auto urls = matchURLsForHeader(*head, "https");
    if (sslRewriteRulesMayAffectRequestHeader(urls, headerChanged, urlRewriteMatched))
        markSSLRequestNeedsCloseAfterResponse();
    prepareRequestHeaderForPotentialResponseBodyRewrite(*head, urls);
    askOriginToCloseAfterResponse();
    auto& bodies = QVBodyRewriteManager::sharedInstance();

    // 7. and 8. Holding the body for a body script or a body rewrite.
    const std::string absolute = http_absolute_url_for_header(*head, "https");
    if (scripts.hasBodyRequiredRequestScriptForURL(absolute) && requestHeaderMayHaveBody(*head) &&
        bodyRewriteCanBufferHeader(*head)) {
        jsRequestBodyIntercepted_ = true;
        jsRequestBodyBuffer_.clear();
        continueExpectation();
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "HTTPS request body script intercepted host=%s path=%s",
                     bounded(head->host).c_str(), pathWithoutQuery(head->path).c_str());
        return appendJSSSLRequestBodyDataAndFlushIfComplete(tail);
    }
    if (auto rewrite = bodies.getRequestBodyRewriteFor(*head, urls);
        rewrite && requestHeaderMayHaveBody(*head) && bodyRewriteCanBufferHeader(*head)) {
        requestBodyRewriteIntercepted_ = true;
        activeRequestBodyRewrite_ = rewrite;
        requestBodyBuffer_.clear();
        continueExpectation();
        QVLOG_SOURCE(*this, QVLogLevelTrace,
                     "HTTPS request body rewrite intercepted host=%s path=%s",
                     bounded(head->host).c_str(), pathWithoutQuery(head->path).c_str());
        return appendSSLRequestBodyDataAndFlushIfComplete(tail);
    }

    // 9. Forward: the before-send script, then the head and what came of
    // the body.
    std::optional<Bytes> body = requestBodyPartOf(tail);
    std::optional<Bytes> scriptBody;
    switch (runBeforeSendScript(std::nullopt, &scriptBody)) {
        case ScriptOutcome::Answered:
            if (scriptAborted_) requestHeader_.reset();
            return {};
        case ScriptOutcome::Applied:
            if (scriptBody) {
                body = std::move(scriptBody);
                requestBodyReplaced_ = true;
            }
            break;
        case ScriptOutcome::Unchanged:
            break;
    }
    Bytes out = headWithBody(body.value_or(Bytes()));
    recordSendData(out);
    return out;
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::headWithBody(const Bytes& body) const {
    Bytes out = requestHeader_ ? requestHeader_->toData() : Bytes();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- Script results ---------------------------------------------------------------

QVMITMProcessorImpl::RequestScriptDecision QVMITMProcessorImpl::readRequestScriptResult(
    bool ran, uint64_t action, const nlohmann::json& result, QVHTTPHeader* head,
    const std::optional<Bytes>& given, bool takesBody) {
    RequestScriptDecision decision;
    if (!ran) return decision;
    if (action == 2) {
        decision.kind = RequestScriptDecision::Abort;
        return decision;
    }
    if (action != 1 || result.is_null() || !head) return decision;
    applyJSRequestModifications(result, *head);
    if (const auto* response = jsonMember(result, "response"); response && response->is_object()) {
        decision.kind = RequestScriptDecision::Answer;
        decision.response = *response;
        return decision;
    }
    decision.kind = RequestScriptDecision::Applied;
    if (takesBody) {
        if (auto body = bodyDataFromJSValue(jsonMember(result, "body"))) {
            noteScriptBody(body, given);
            prepareHeaderForBodyData(*head, body->size());
            decision.body = std::move(body);
        }
    }
    return decision;
}

QVMITMProcessorImpl::ScriptOutcome QVMITMProcessorImpl::takeRequestScriptResult(
    bool ran, uint64_t action, const nlohmann::json& result, const std::optional<Bytes>& given,
    std::optional<Bytes>* scriptBody) {
    auto decision = readRequestScriptResult(ran, action, result, requestHeader_.get(), given,
                                            scriptBody != nullptr);
    switch (decision.kind) {
        case RequestScriptDecision::Unchanged:
            return ScriptOutcome::Unchanged;
        case RequestScriptDecision::Abort:
            endRequestHolds();
            abortForScript();
            return ScriptOutcome::Answered;
        case RequestScriptDecision::Answer:
            endRequestHolds();
            answerWithScriptResponse(decision.response);
            return ScriptOutcome::Answered;
        case RequestScriptDecision::Applied:
            break;
    }
    if (scriptBody && decision.body) *scriptBody = std::move(decision.body);
    markSSLRequestNeedsCloseAfterResponse();
    return ScriptOutcome::Applied;
}

QVMITMProcessorImpl::ScriptOutcome QVMITMProcessorImpl::runBeforeSendScript(
    const std::optional<Bytes>& given, std::optional<Bytes>* scriptBody) {
    if (!requestHeader_) return ScriptOutcome::Unchanged;
    uint64_t action = 0;
    nlohmann::json result;
    auto s = session();
    const bool ran =
        QVSJSScriptManager::sharedInstance().executeHTTPRequestBeforeSendScriptSyncForHeader(
            *requestHeader_, given ? &*given : nullptr, s.get(), true, &action, &result);
    return takeRequestScriptResult(ran, action, result, given, scriptBody);
}

void QVMITMProcessorImpl::applyJSRequestModifications(const nlohmann::json& result,
                                                      QVHTTPHeader& head) {
    if (!result.is_object()) return;
    if (const auto* url = jsonMember(result, "url"); url && url->is_string()) {
        if (auto parsed = QVURL::URLWithString(url->get_ref<const std::string&>());
            parsed && !parsed->host().empty()) {
            const std::string host = QVNetworkUtils::formatURLHost(parsed->host());
            auto s = session();
            head.host = host;
            head.path = http_url_path_with_query(*parsed);
            if (s) {
                s->setHost(host);
                s->url = head.path;
            }
            if (parsed->port()) {
                head.port = *parsed->port();
                if (s) s->port = *parsed->port();
            }
        }
    }
    if (const auto* headers = jsonMember(result, "headers")) applyScriptHeaders(*headers, head);
}

void QVMITMProcessorImpl::answerWithScriptResponse(const nlohmann::json& response) {
    if (auto r = record()) r->setSSLResponseModified(true);
    const std::string method = requestHeader_ ? requestHeader_->method : "";
    Bytes bytes = http_force_connection_close(
        http_strip_length_fields_for_bodyless_status(buildSyntheticResponse(response), method));
    recordSyntheticResponse(bytes);
    if (auto owner = delegate()) owner->mitmProcessorSendToClient(std::move(bytes));
    closeOnceResponseIsOut();
}

// ---- URL rewrite answers ------------------------------------------------------------

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::syntheticResponseForURLRewrite(
    const QVURLRewrite& line, const std::string& matchedURL) {
    switch (line.type) {
        case QVURLRewriteType302:
            return line.handleHTTP302WithRequestURL(matchedURL);
        case QVURLRewriteType307:
            return line.handleHTTP307WithRequestURL(matchedURL);
        case QVURLRewriteTypeReject:
            return bytesOf(
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nKeep-Alive: "
                "max=1\r\n\r\n");
        case QVURLRewriteTypeReject200:
            return line.handleReject200();
        case QVURLRewriteTypeRejectImg:
            return line.handleRejectImg();
        case QVURLRewriteTypeRejectDict:
            return line.handleRejectDict();
        case QVURLRewriteTypeRejectArray:
            return line.handleRejectArray();
        case QVURLRewriteTypeRejectTinyGif:
            return line.handleRejectTinyGif();
        default:
            QVLOG_SOURCE(*this, QVLogLevelWarning, "URL rewrite skipped: unsupported rule type");
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Unsupported HTTPS URL-rewrite rule type=%ld",
                         static_cast<long>(line.type));
            return std::nullopt;
    }
}

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::urlRewriteAnswer(
    const QVURLRewrite& line, QVHTTPHeader& head, const std::string& matchedURL, bool* mapped) {
    if (line.type != QVURLRewriteTypeHeader)
        return syntheticResponseForURLRewrite(line, matchedURL);
    auto s = session();
    const std::string currentHost = s && !s->host().empty() ? s->host() : head.host;
    const int64_t currentPort = s && s->port >= 1 ? s->port : 443;
    auto target = line.mapRemoteTargetForRequestURL(matchedURL, currentHost, currentPort, true);
    if (!target) return std::nullopt;
    if (mapped) *mapped = true;
    if (!target->destinationChanged) {
        QVURLRewrite::applyMapRemoteTarget(*target, head);
        return std::nullopt;
    }
    // A decrypted connection is bound to the origin it was opened to.
    QVLOG(QVLogSectionMitM, QVLogLevelNotify,
          "Map Remote %s -> %s answered with a 307: the decrypted session is bound to the "
          "original host",
          bounded(head.host).c_str(), bounded(target->host).c_str());
    return line.handleHTTP307WithRequestURL(matchedURL);
}

bool QVMITMProcessorImpl::applyURLRewrite(const QVURLRewrite& line, QVHTTPHeader& head,
                                          const std::string& matchedURL) {
    const std::optional<Bytes> answer = urlRewriteAnswer(line, head, matchedURL, nullptr);
    if (!answer || answer->empty()) return false;
    Bytes bytes = http_force_connection_close(
        http_strip_length_fields_for_bodyless_status(*answer, head.method));
    if (auto r = record()) r->setSSLResponseModified(true);
    answeredWithoutUpstream_ = true;
    recordSyntheticResponse(bytes);
    if (auto owner = delegate()) {
        owner->mitmProcessorSendToClient(std::move(bytes));
        owner->mitmProcessorScheduleDisconnect();
    }
    return true;
}

void QVMITMProcessorImpl::prepareRequestHeaderForPotentialResponseBodyRewrite(
    QVHTTPHeader& head, const std::vector<std::string>& matchURLs) {
    if (!QVBodyRewriteManager::sharedInstance().getResponseBodyRewriteFor(head, matchURLs)) return;
    // Only codings the rewrite decodes, and only those the client reads.
    if (auto accepted = acceptEncodingForBodyRewrite(head))
        head.addHeaderKey("Accept-Encoding", *accepted);
}

// ---- Close decisions ------------------------------------------------------------------

bool QVMITMProcessorImpl::requestAsksToSwitchProtocols() const {
    if (!requestHeader_) return false;
    auto upgrade = requestHeader_->headerForKey("Upgrade");
    if (!upgrade || upgrade->empty()) return false;
    auto connections = requestHeader_->headersForKey("Connection");
    if (!connections) return false;
    for (const auto& value : *connections) {
        std::string_view rest = value;
        while (true) {
            const size_t comma = rest.find(',');
            std::string token(rest.substr(0, comma));
            const auto first = token.find_first_not_of(" \t\r\n");
            const auto last = token.find_last_not_of(" \t\r\n");
            token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
            if (lower(token) == "upgrade") return true;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return false;
}

void QVMITMProcessorImpl::askOriginToCloseAfterResponse() {
    if (requestHeader_ && !requestAsksToSwitchProtocols()) requestHeader_->pipeliningModify();
}

void QVMITMProcessorImpl::markSSLRequestNeedsCloseAfterResponse() {
    if (!requestHeader_ || requestAsksToSwitchProtocols()) return;
    requestHeader_->pipeliningModify();
    closeAfterResponseFlag_ = true;
}

bool QVMITMProcessorImpl::sslRewriteRulesMayAffectRequestHeader(
    const std::vector<std::string>& matchURLs, bool headerChanged, bool urlRewriteMatched) {
    if (headerChanged || urlRewriteMatched) return true;
    if (!requestHeader_) return false;
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (bodies.getRequestBodyRewriteFor(*requestHeader_, matchURLs) ||
        bodies.getResponseBodyRewriteFor(*requestHeader_, matchURLs))
        return true;
    return mockRulesMayAffectURL(matchURLs.empty() ? std::string() : matchURLs.front());
}

bool QVMITMProcessorImpl::mockRulesMayAffectURL(const std::string& url) const {
    if (url.empty() || !QVEngineState::shared().rewriteEnabled()) return false;
    for (const auto& mock : QVMockManager::sharedInstance().currentMocks())
        if (mock && mock->matchesURLString(url)) return true;
    return false;
}

bool QVMITMProcessorImpl::bodyRewriteCanBufferHeader(const QVHTTPHeader& head) const {
    const int64_t length = head.contentLength();
    if (length < 0 || uint64_t(length) <= QVBodyRewriteManager::sharedInstance().maxSize())
        return true;
    QVLOG_SOURCE(*this, QVLogLevelWarning, "BodyRewrite skipped: content length exceeds max size");
    return false;
}

void QVMITMProcessorImpl::continueExpectation() {
    if (!requestHeader_ || !headerHasExpectContinue(*requestHeader_)) return;
    // The body comes to the processor, not the origin: the origin must not
    // answer an expectation it never sees the end of.
    requestHeader_->removeHeaderKey("Expect");
    if (auto owner = delegate()) owner->mitmProcessorSendContinueToClient();
}

// ---- Body tracking -----------------------------------------------------------------------

bool QVMITMProcessorImpl::scanRequestBodyData(const Bytes& data, Bytes& out) {
    Bytes bytes;
    if (requestBodyUnscanned_) {
        bytes = std::move(*requestBodyUnscanned_);
        requestBodyUnscanned_.reset();
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    const bool chunked = scanner_.currentHeader && scanner_.currentHeader->chunkedTransfer();
    size_t at = 0;
    while (at < bytes.size() && scanner_.nextAction == QVHTTPScanActionReadBody) {
        const size_t remaining = bytes.size() - at;
        size_t unit = 0;
        if (chunked && scanner_.readingChunkData) {
            unit =
                std::min<uint64_t>(remaining, uint64_t(std::max<int64_t>(scanner_.readCount, 0)));
        } else if (chunked && scanner_.readingChunkDataTerminator) {
            if (remaining < 2) break;
            unit = 2;
        } else if (chunked) {
            const size_t lineEnd = textOf(bytes).find("\r\n", at);
            if (lineEnd == std::string_view::npos) {
                if (remaining <= kMaxFramingLineBytes) break;
                // A framing line without end: nothing more can be tracked.
                out.insert(out.end(), bytes.begin() + ptrdiff_t(at), bytes.end());
                requestBodyUntracked_ = true;
                return false;
            }
            unit = lineEnd - at + 2;
        } else {
            unit = remaining;
            if (scanner_.remainContentLength >= 1)
                unit = std::min<uint64_t>(unit, uint64_t(scanner_.remainContentLength));
        }
        if (unit == 0) break;
        auto scanned = scanner_.input(
            Bytes(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + unit)));
        if (!scanned) {
            out.insert(out.end(), bytes.begin() + ptrdiff_t(at), bytes.end());
            requestBodyUntracked_ = true;
            return false;
        }
        out.insert(out.end(), scanned->content.begin(), scanned->content.end());
        at += unit;
    }
    if (at < bytes.size() && scanner_.nextAction == QVHTTPScanActionReadBody)
        requestBodyUnscanned_ = Bytes(bytes.begin() + ptrdiff_t(at), bytes.end());
    return true;
}

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::requestBodyPartOf(
    const Bytes& data) {
    if (data.empty() || scanner_.nextAction != QVHTTPScanActionReadBody) return std::nullopt;
    Bytes out;
    scanRequestBodyData(data, out);
    return out;
}

void QVMITMProcessorImpl::endRequestHolds() {
    requestBodyRewriteIntercepted_ = false;
    activeRequestBodyRewrite_.reset();
    requestBodyBuffer_ = Bytes();
    jsRequestBodyIntercepted_ = false;
    jsRequestBodyBuffer_ = Bytes();
}

// ---- Body-rewrite hold -----------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::appendSSLRequestBodyDataAndFlushIfComplete(
    const Bytes& data) {
    if (!requestBodyRewriteIntercepted_) return data;
    const bool acceptable = data.empty() || (scanRequestBodyData(data, requestBodyBuffer_) &&
                                             requestBodyBuffer_.size() <=
                                                 QVBodyRewriteManager::sharedInstance().maxSize());
    if (!acceptable) return flushSSLRequestBodyWithoutRewriteDataComplete(false);
    if (scanner_.nextAction == QVHTTPScanActionReadBody) return {};
    return flushSSLRequestBodyRewriteData();
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::flushSSLRequestBodyRewriteData() {
    if (!requestBodyRewriteIntercepted_ || !activeRequestBodyRewrite_ || !requestHeader_) return {};
    auto rewritten = QVBodyRewriteManager::sharedInstance().applyBodyRewrite(
        *activeRequestBodyRewrite_, requestBodyBuffer_, *requestHeader_, record().get());
    if (!rewritten) return flushSSLRequestBodyWithoutRewriteDataComplete(true);
    Bytes body = std::move(*rewritten);
    const std::optional<Bytes> given = decodedBodyDataForJS(body, requestHeader_.get());
    std::optional<Bytes> scriptBody;
    if (runBeforeSendScript(given, &scriptBody) == ScriptOutcome::Answered) return {};
    if (scriptBody) body = std::move(*scriptBody);
    Bytes out = headWithBody(body);
    endRequestHolds();
    recordSendData(out);
    return out;
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::flushSSLRequestBodyWithoutRewriteDataComplete(
    bool complete) {
    if (!requestHeader_) return {};
    Bytes held =
        std::move(requestBodyRewriteIntercepted_ ? requestBodyBuffer_ : jsRequestBodyBuffer_);
    std::optional<Bytes> given;
    if (complete) given = decodedBodyDataForJS(held, requestHeader_.get());
    std::optional<Bytes> scriptBody;
    if (runBeforeSendScript(given, &scriptBody) == ScriptOutcome::Answered) return {};
    if (scriptBody) {
        held = std::move(*scriptBody);
        requestBodyReplaced_ = true;
    }
    Bytes out = headWithBody(held);
    endRequestHolds();
    recordSendData(out);
    return out;
}

// ---- Body-script hold --------------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::appendJSSSLRequestBodyDataAndFlushIfComplete(
    const Bytes& data) {
    if (!jsRequestBodyIntercepted_) return data;
    const bool acceptable = data.empty() || (scanRequestBodyData(data, jsRequestBodyBuffer_) &&
                                             jsRequestBodyBuffer_.size() <=
                                                 QVBodyRewriteManager::sharedInstance().maxSize());
    if (!acceptable) return flushJSSSLRequestBodyWithoutScriptData();
    if (scanner_.nextAction == QVHTTPScanActionReadBody) return {};
    return flushJSSSLRequestBodyScriptData();
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::flushJSSSLRequestBodyScriptData() {
    if (!jsRequestBodyIntercepted_ || !requestHeader_) return {};
    auto head = requestHeader_;
    Bytes body = jsRequestBodyBuffer_;
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (auto rewrite = bodies.getRequestBodyRewriteFor(*head, matchURLsForHeader(*head, "https"))) {
        if (auto rewritten = bodies.applyBodyRewrite(*rewrite, body, *head, record().get()))
            body = std::move(*rewritten);
    }
    const std::optional<Bytes> decoded = decodedBodyDataForJS(body, head.get());
    std::optional<Bytes> scriptBody;
    {
        uint64_t action = 0;
        nlohmann::json result;
        auto s = session();
        const bool ran =
            QVSJSScriptManager::sharedInstance().executeHTTPRequestBodyScriptSyncForHeader(
                *head, s.get(), &*decoded, true, &action, &result);
        if (takeRequestScriptResult(ran, action, result, decoded, &scriptBody) ==
            ScriptOutcome::Answered)
            return {};
    }
    if (scriptBody) body = *scriptBody;
    std::optional<Bytes> beforeSendBody;
    if (runBeforeSendScript(scriptBody ? scriptBody : decoded, &beforeSendBody) ==
        ScriptOutcome::Answered)
        return {};
    if (beforeSendBody) body = std::move(*beforeSendBody);
    Bytes out = headWithBody(body);
    endRequestHolds();
    recordSendData(out);
    return out;
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::flushJSSSLRequestBodyWithoutScriptData() {
    if (!jsRequestBodyIntercepted_) return {};
    return flushSSLRequestBodyWithoutRewriteDataComplete(false);
}
