// HTTP/2 streams of an intercepted connection: each request and each final
// response arrives whole (or, past the middler's hold limit, as its head and
// start) and is decided on its own, with the same rules and scripts as
// HTTP/1.1. Answers are results for the stream, never bytes on the
// connection: nothing here closes it, and a script abort resets only its
// stream.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVHTTPProxyHooks.h"
#include "QVMITMProcessorImpl.h"
#include "QVProxySocketRecord.h"
#include "QVRewriteManagers.h"
#include "QVSJSScriptManager.h"
#include "QVStringExtensions.h"
#include "http_head.h"

using namespace qv::mitm;
using namespace qv::proxyhooks;

namespace {

using Bytes = std::vector<uint8_t>;

std::string trimmedOfSpaces(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t end = text.find("\r\n");
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 2);
    }
    return lines;
}

// A body still arriving goes on as it is, and so must the fields that frame
// it, whatever a rule or a script did to the head.
struct LengthFields {
    std::optional<std::vector<std::string>> contentLength;
    std::optional<std::vector<std::string>> transferEncoding;
};

LengthFields lengthFieldsOf(const QVHTTPHeader& head) {
    return {head.headersForKey("Content-Length"), head.headersForKey("Transfer-Encoding")};
}

void restoreLengthFields(QVHTTPHeader& head, const LengthFields& fields) {
    const auto restore = [&head](const char* name, const auto& values) {
        if (head.headersForKey(name) == values) return;
        head.removeHeaderKey(name);
        if (values) head.setHeaderValues(*values, name);
    };
    restore("Content-Length", fields.contentLength);
    restore("Transfer-Encoding", fields.transferEncoding);
}

// Fields a mock's own head cannot carry into an HTTP/2 answer: the length is
// the answer's own, and the connection is not the stream's to manage.
bool mockFieldIsDropped(const std::string& name) {
    static const char* const kDropped[] = {"host",       "content-length", "transfer-encoding",
                                           "connection", "keep-alive",     "proxy-connection"};
    const std::string key = qv::detail::asciiLowercased(name);
    return key.empty() || std::any_of(std::begin(kDropped), std::end(kDropped),
                                      [&key](const char* dropped) { return key == dropped; });
}

}  // namespace

// ---- Stream entries ---------------------------------------------------------------

void QVMITMProcessorImpl::storeH2RequestHeader(int32_t streamID,
                                               const std::shared_ptr<QVHTTPHeader>& head) {
    h2RequestHeader_ = head;
    if (auto it = h2RequestHeaders_.find(streamID); it != h2RequestHeaders_.end()) {
        it->second = head;
        return;
    }
    // Client streams count up: the lowest identifier is the oldest stream.
    while (h2RequestHeaders_.size() >= kMaxH2StreamEntries)
        h2RequestHeaders_.erase(h2RequestHeaders_.begin());
    h2RequestHeaders_.emplace(streamID, head);
}

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::h2AbortedRequestResultForStreamID(
    int32_t streamID) {
    h2RequestHeaders_.erase(streamID);
    return QVHTTP2RequestProcessingResult::resetStream();
}

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::h2Answer(QVHTTP2RequestProcessingResult result,
                                                             int32_t streamID) {
    h2RequestHeaders_.erase(streamID);
    return result;
}

// ---- Answers built from HTTP/1.1 bytes -------------------------------------------------

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::h2SyntheticResultFromData(
    const Bytes& data, const std::string& requestMethod) {
    // An answer that cannot be read must not turn into the request going
    // on without its body: the stream is reset instead.
    if (data.empty()) return QVHTTP2RequestProcessingResult::resetStream();
    const size_t end = findHeadEnd(data);
    std::shared_ptr<QVHTTPHeader> head;
    if (end != std::string_view::npos)
        head = QVHTTPHeader::initWithHeaderData(std::span(data).first(end + 4), true);
    if (!head) {
        QVLOG_SOURCE(*this, QVLogLevelWarning,
                     "H2 synthetic response skipped: invalid HTTP response data");
        return QVHTTP2RequestProcessingResult::resetStream();
    }
    head->SSL = true;
    Bytes body(data.begin() + ptrdiff_t(end + 4), data.end());
    head->removeHeaderKey("Transfer-Encoding");
    head->setContentLength(int64_t(body.size()));
    head->removeLengthFieldsForAnswerStatus();
    if (!http_response_may_have_body(head->code, requestMethod)) body.clear();
    Bytes seen = head->toData();
    seen.insert(seen.end(), body.begin(), body.end());
    recordReceiveData(seen);
    if (auto r = record()) r->setSSLResponseHeader(head->toString());
    return QVHTTP2RequestProcessingResult::syntheticResponseWithHeader(std::move(head),
                                                                       std::move(body));
}

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::h2MockResultFromData(
    const Bytes& data, const std::string& requestMethod) {
    const size_t end = findHeadEnd(data);
    if (end == std::string_view::npos) {
        const nlohmann::json response = {{"body", nlohmann::json::binary(data)}};
        return h2SyntheticResultFromData(buildSyntheticResponse(response), requestMethod);
    }
    const auto lines = splitLines(textOf(std::span(data).first(end)));
    int64_t status = 200;
    size_t firstField = 0;
    if (std::string first = qv::detail::asciiLowercased(lines.front()); first.rfind("http/", 0) == 0) {
        firstField = 1;
        const size_t space = first.find(' ');
        if (space != std::string::npos) {
            const std::string_view rest = std::string_view(first).substr(space + 1);
            const std::string_view word = rest.substr(0, rest.find(' '));
            int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
            if (ec == std::errc() && ptr != word.data() && value >= 200 && value <= 599)
                status = value;
        }
    }
    nlohmann::json headers = nlohmann::json::object();
    for (size_t i = firstField; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name(lines[i].substr(0, colon));
        if (mockFieldIsDropped(name)) continue;
        // A later field replaces an earlier one of the same name, in any
        // case: the answer carries each name once.
        for (auto it = headers.begin(); it != headers.end();) {
            if (qv::detail::asciiLowercased(it.key()) == qv::detail::asciiLowercased(name)) {
                it = headers.erase(it);
            } else {
                ++it;
            }
        }
        headers[name] = trimmedOfSpaces(lines[i].substr(colon + 1));
    }
    const nlohmann::json response = {
        {"status", status},
        {"headers", std::move(headers)},
        {"body", nlohmann::json::binary(Bytes(data.begin() + ptrdiff_t(end + 4), data.end()))}};
    return h2SyntheticResultFromData(buildSyntheticResponse(response), requestMethod);
}

// ---- Request of a stream ------------------------------------------------------------------

QVHTTP2RequestProcessingResult QVMITMProcessorImpl::processDecryptedH2ClientData(
    Bytes body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (closed_)
        return QVHTTP2RequestProcessingResult::forwardWithBody(
            bodyComplete ? std::optional<Bytes>(std::move(body)) : std::nullopt);

    head.SSL = true;
    if (head.port < 1) head.port = 443;
    auto work = std::make_shared<QVHTTPHeader>(head);
    storeH2RequestHeader(streamID, work);
    auto r = record();
    if (r) {
        r->setSSLHeaderString(work->toString());
        r->setSSLHost(work->host);
    }
    const std::string method = work->method;
    const LengthFields lengths = lengthFieldsOf(*work);
    auto& scripts = QVSJSScriptManager::sharedInstance();
    auto s = session();

    // A script's abort resets the stream, its own response answers it.
    const auto ends = [&](const RequestScriptDecision& decision)
        -> std::optional<QVHTTP2RequestProcessingResult> {
        if (decision.kind == RequestScriptDecision::Abort)
            return h2AbortedRequestResultForStreamID(streamID);
        if (decision.kind != RequestScriptDecision::Answer) return std::nullopt;
        if (r) r->setSSLResponseModified(true);
        return h2Answer(
            h2SyntheticResultFromData(buildSyntheticResponse(decision.response), method), streamID);
    };

    // Request script, header phase.
    {
        uint64_t action = 0;
        nlohmann::json result;
        const bool ran = scripts.executeHTTPRequestScriptSyncForHeader(*work, s.get(), nullptr,
                                                                       true, &action, &result);
        const auto decision =
            readRequestScriptResult(ran, action, result, work.get(), std::nullopt, false);
        if (decision.kind == RequestScriptDecision::Applied ||
            decision.kind == RequestScriptDecision::Answer) {
            if (r) r->setSSLHeaderModified(true);
        }
        if (auto done = ends(decision)) return *done;
    }

    // Header rewrite.
    {
        const std::string before = work->toString();
        auto rewritten = QVHeaderRewriteManager::sharedInstance().restructHeader(
            work, matchURLsForHeader(*work, "https"), r.get());
        if (rewritten && rewritten != work) {
            work = std::move(rewritten);
            storeH2RequestHeader(streamID, work);
        }
        if (r && work->toString() != before) r->setSSLHeaderModified(true);
    }

    // URL rewrite and map remote, matched against the head as rewritten.
    {
        std::string matched;
        if (auto line = QVURLRewriteManager::sharedInstance().rewriteForURLs(
                matchURLsForHeader(*work, "https"), &matched, r.get())) {
            bool mapped = false;
            const auto answer = urlRewriteAnswer(*line, *work, matched, &mapped);
            if (mapped && r) r->setSSLHeaderModified(true);
            if (answer && !answer->empty()) {
                if (r) r->setSSLResponseModified(true);
                return h2Answer(h2SyntheticResultFromData(*answer, method), streamID);
            }
        }
    }

    const auto urls = matchURLsForHeader(*work, "https");
    prepareRequestHeaderForPotentialResponseBodyRewrite(*work, urls);

    // Body rewrite and body script: only on a body that is all here.
    if (bodyComplete) {
        auto& bodies = QVBodyRewriteManager::sharedInstance();
        if (auto rewrite = bodies.getRequestBodyRewriteFor(*work, urls)) {
            if (auto rewritten = bodies.applyBodyRewrite(*rewrite, body, *work, r.get()))
                body = std::move(*rewritten);
        }
        if (scripts.hasBodyRequiredRequestScriptForURL(
                http_absolute_url_for_header(*work, "https"))) {
            const std::optional<Bytes> decoded = decodedBodyDataForJS(body, work.get());
            uint64_t action = 0;
            nlohmann::json result;
            const bool ran = scripts.executeHTTPRequestBodyScriptSyncForHeader(
                *work, s.get(), &*decoded, true, &action, &result);
            auto decision = readRequestScriptResult(ran, action, result, work.get(), decoded, true);
            if (auto done = ends(decision)) return *done;
            if (decision.body) body = std::move(*decision.body);
        }
    }

    // Before-send script, with the body as it now is.
    {
        std::optional<Bytes> given;
        if (bodyComplete) given = decodedBodyDataForJS(body, work.get());
        uint64_t action = 0;
        nlohmann::json result;
        const bool ran = scripts.executeHTTPRequestBeforeSendScriptSyncForHeader(
            *work, given ? &*given : nullptr, s.get(), true, &action, &result);
        auto decision =
            readRequestScriptResult(ran, action, result, work.get(), given, bodyComplete);
        if (auto done = ends(decision)) return *done;
        if (decision.body) body = std::move(*decision.body);
    }

    // Mock: answered at request time, the origin never asked.
    if (auto matching = matchingHeaderForHeader(*work, "https")) {
        if (auto mock = mockResponseFor(*matching, false)) {
            work->path = matching->path;
            QVLOG_SOURCE(*this, QVLogLevelTrace, "Return mock HTTP/2 HTTPS data");
            return h2Answer(h2MockResultFromData(*mock, method), streamID);
        }
    }

    // Forward; the entry stays for the response.
    if (!bodyComplete) restoreLengthFields(*work, lengths);
    head = *work;
    Bytes sent = head.toData();
    sent.insert(sent.end(), body.begin(), body.end());
    recordSendData(sent);
    if (!bodyComplete) return QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    return QVHTTP2RequestProcessingResult::forwardWithBody(std::move(body));
}

// ---- Response of a stream -----------------------------------------------------------------

QVHTTP2ResponseProcessingResult QVMITMProcessorImpl::processDecryptedH2ServerData(
    Bytes body, QVHTTPHeader& head, int32_t streamID, bool bodyComplete) {
    if (closed_)
        return QVHTTP2ResponseProcessingResult::forwardWithBody(
            bodyComplete ? std::optional<Bytes>(std::move(body)) : std::nullopt);

    head.SSL = true;
    std::shared_ptr<QVHTTPHeader> request;
    if (auto it = h2RequestHeaders_.find(streamID); it != h2RequestHeaders_.end()) {
        request = it->second;
    } else if (h2RequestHeader_) {
        request = h2RequestHeader_;
    } else {
        request = std::make_shared<QVHTTPHeader>(head);
    }
    auto response = std::make_shared<QVHTTPHeader>(head);
    const std::string original = response->toString();
    const LengthFields lengths = lengthFieldsOf(*response);
    bool bodyChanged = false;
    bool redirect = false;
    bool noBody = false;
    auto r = record();
    auto s = session();
    auto& scripts = QVSJSScriptManager::sharedInstance();
    const auto reset = [&] {
        h2RequestHeaders_.erase(streamID);
        return QVHTTP2ResponseProcessingResult::resetStream();
    };
    const auto redirects = [](const nlohmann::json& result) {
        const auto* url = jsonMember(result, "url");
        return url && url->is_string();
    };

    if (r) r->setSSLResponseHeader(original);

    // Response script, head phase.
    if (s) {
        uint64_t action = 0;
        nlohmann::json result;
        const bool ran = scripts.executeHTTPResponseScriptSyncForRequestHeader(
            *request, *response, s.get(), nullptr, true, &action, &result);
        if (ran && action == 2) return reset();
        if (ran && action == 1 && !result.is_null()) {
            noBody = applyResponseScriptResult(result, *response);
            redirect = redirects(result);
            if (bodyComplete) {
                if (auto scriptBody =
                        scriptBodyInPlaceOfResponseBody(result, *response, *request)) {
                    body = std::move(*scriptBody);
                    bodyChanged = true;
                }
            }
            noteResponseHeader(*response);
        }
    }

    // Header rewrite, matched with the request's absolute URL.
    if (auto matching = matchingHeaderForHeader(*request, "https")) {
        if (auto rewritten = QVHeaderRewriteManager::sharedInstance().restructResponseHeader(
                response, *matching, r.get()))
            response = std::move(rewritten);
        noteResponseHeader(*response);
    }

    if (bodyComplete) {
        // Body rewrite. A response that can carry no body (to HEAD, 204,
        // 304) gets none made up for it.
        auto& bodies = QVBodyRewriteManager::sharedInstance();
        if (responseCanHaveBody(*response, *request)) {
            if (auto rewrite = bodies.getResponseBodyRewriteFor(
                    *request, matchURLsForHeader(*request, "https"))) {
                if (auto rewritten = bodies.applyBodyRewrite(*rewrite, body, *response, r.get())) {
                    body = std::move(*rewritten);
                    bodyChanged = true;
                    noteResponseHeader(*response);
                }
            }
        }

        // Response body script.
        if (scripts.hasBodyRequiredScriptForType(1,
                                                 http_absolute_url_for_header(*request, "https"))) {
            const std::optional<Bytes> decoded = decodedBodyDataForJS(body, response.get());
            uint64_t action = 0;
            nlohmann::json result;
            const bool ran = scripts.executeHTTPResponseBodyScriptSyncForRequestHeader(
                *request, *response, s.get(), &*decoded, true, &action, &result);
            if (ran && action == 2) return reset();
            if (ran && action == 1 && !result.is_null()) {
                noBody = applyResponseScriptResult(result, *response) || noBody;
                redirect = redirect || redirects(result);
                auto scriptBody = responseBodyFromScriptResult(result);
                noteScriptBody(scriptBody, decoded);
                if (scriptBody) {
                    prepareHeaderForBodyData(*response, scriptBody->size());
                    body = std::move(*scriptBody);
                    bodyChanged = true;
                }
                noteResponseHeader(*response);
            }
        }

        if ((bodyChanged || response->toString() != original) &&
            responseCanHaveBody(*response, *request))
            response->setContentLength(int64_t(body.size()));
    }

    bool emptied = false;
    if (noBody && !responseCanHaveBody(*response, *request)) {
        body.clear();
        response->removeHeaderKey("Content-Length");
        response->removeHeaderKey("Transfer-Encoding");
        emptied = true;
    } else if (!bodyComplete) {
        restoreLengthFields(*response, lengths);
    }
    noteResponseHeader(*response);

    head = *response;
    Bytes seen = head.toData();
    seen.insert(seen.end(), body.begin(), body.end());
    recordReceiveData(seen);
    h2RequestHeaders_.erase(streamID);
    auto result = QVHTTP2ResponseProcessingResult::forwardWithBody(
        bodyComplete || emptied ? std::optional<Bytes>(std::move(body)) : std::nullopt);
    result.discardsTrailers = redirect || noBody;
    return result;
}
