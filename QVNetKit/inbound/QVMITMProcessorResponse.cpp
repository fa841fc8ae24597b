// The response path: the head is held until whole (interim responses leave
// at once), the response phases run on the final head (response script,
// header rewrite, mock), the body passes or is held for a body script or a
// body rewrite, and the client connection ends once the response is out.

#include <nlohmann/json.hpp>

#include "QVBodyRewriteManager.h"
#include "QVConnectSession.h"
#include "QVDataExtensions.h"
#include "QVHTTPProxyHooks.h"
#include "QVMITMProcessorImpl.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"
#include "QVRewriteManagers.h"
#include "QVSJSScriptManager.h"
#include "http_head.h"

using namespace qv::mitm;
using namespace qv::proxyhooks;

namespace {

std::string pathWithoutQuery(const std::string& path) { return path.substr(0, path.find('?')); }

std::string bounded(std::string_view text) { return QVLogManager::boundedString(text, 253); }

std::vector<uint8_t> bodyDataAfterHeaderInData(const std::vector<uint8_t>& data) {
    const size_t end = findHeadEnd(data);
    if (end == std::string_view::npos) return {};
    return std::vector<uint8_t>(data.begin() + ptrdiff_t(end + 4), data.end());
}

}  // namespace

// ---- Dispatch ---------------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::processDecryptedServerData(Bytes data) {
    if (closed_) return data;
    if (scriptAborted_) return {};
    QVLOG(QVLogSectionMitM, QVLogLevelTuning, "[SSL-DES-SER] %s", HEXDebug(data).c_str());
    if (responseDone_) return {};
    Bytes out;
    if (!response_->headDataEnd && !response_->headShown) {
        const size_t searchFrom =
            responseHeadBuffer_.size() < 3 ? 0 : responseHeadBuffer_.size() - 3;
        responseHeadBuffer_.insert(responseHeadBuffer_.end(), data.begin(), data.end());
        std::optional<Bytes> interim = takeInterimResponsesFromHeldHead(searchFrom);
        const size_t end = findHeadEnd(responseHeadBuffer_, interim ? 0 : searchFrom);
        if (end == std::string_view::npos) {
            if (responseHeadBuffer_.size() <= kMaxHeadBytes) return interim.value_or(Bytes());
            QVLOG_SOURCE(*this, QVLogLevelWarning,
                         "MITM response header exceeded %lu bytes without terminator, passing "
                         "through",
                         static_cast<unsigned long>(kMaxHeadBytes));
            Bytes held = std::move(responseHeadBuffer_);
            responseHeadBuffer_ = Bytes();
            response_->addData(held);
            response_->headShown = true;
            out = interim.value_or(Bytes());
            out.insert(out.end(), held.begin(), held.end());
            return out;
        }
        Bytes held = std::move(responseHeadBuffer_);
        responseHeadBuffer_ = Bytes();
        if (interim && !interim->empty()) {
            // The interim responses go out ahead of the final one.
            if (auto owner = delegate()) owner->mitmProcessorSendToClient(std::move(*interim));
            if (closed_) return {};
            Bytes processed = processDecryptedServerResponseData(std::move(held));
            if (!processed.empty()) {
                if (auto owner = delegate()) owner->mitmProcessorSendToClient(std::move(processed));
            }
        } else {
            out = processDecryptedServerResponseData(std::move(held));
        }
    } else {
        out = processDecryptedServerResponseData(std::move(data));
    }
    if (!closed_ && response_ && response_->completed() == 1) closeOnceResponseIsOut();
    return out;
}

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::takeInterimResponsesFromHeldHead(
    size_t from) {
    std::optional<Bytes> taken;
    for (;;) {
        const size_t end = findHeadEnd(responseHeadBuffer_, taken ? 0 : from);
        if (end == std::string_view::npos) break;
        auto head =
            QVHTTPHeader::initWithHeaderData(std::span(responseHeadBuffer_).first(end), true);
        if (!head || head->code < 100 || head->code > 199 || head->code == 101) break;
        Bytes interim(responseHeadBuffer_.begin(),
                      responseHeadBuffer_.begin() + ptrdiff_t(end + 4));
        responseHeadBuffer_.erase(responseHeadBuffer_.begin(),
                                  responseHeadBuffer_.begin() + ptrdiff_t(end + 4));
        response_->addData(interim);
        if (!taken) taken.emplace();
        taken->insert(taken->end(), interim.begin(), interim.end());
    }
    return taken;
}

// ---- Processing one piece ------------------------------------------------------------

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::processDecryptedServerResponseData(Bytes data) {
    // An owner may close the processor from inside a call made to it.
    if (!response_) return data;
    response_->addData(data);
    if (response_->firstResponseLength < data.size()) {
        // Bytes beyond the one response of this connection go nowhere.
        if (response_->firstResponseLength == 0) return {};
        data.resize(response_->firstResponseLength);
    }
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (responseBodyRewriteIntercepted_) {
        responseBodyBuffer_.insert(responseBodyBuffer_.end(), data.begin(), data.end());
        if (responseBodyBuffer_.size() > bodies.maxSize()) {
            flushSSLResponseBodyWithoutRewriteFinal(false);
        } else if (responseBodyBufferHasCompleteBody(responseBodyBuffer_)) {
            flushSSLResponseBodyRewriteFinal(true);
        }
        return {};
    }
    if (jsResponseBodyIntercepted_) {
        jsResponseBodyBuffer_.insert(jsResponseBodyBuffer_.end(), data.begin(), data.end());
        if (jsResponseBodyBuffer_.size() > bodies.maxSize()) {
            flushJSSSLResponseBodyWithoutScriptFinal(false);
        } else if (responseBodyBufferHasCompleteBody(jsResponseBodyBuffer_)) {
            flushJSSSLResponseBodyScriptFinal(true);
        }
        return {};
    }
    if (!response_->headDataEnd || response_->headShown) return afterPassedThrough(std::move(data));

    response_->headShown = true;
    auto r = record();
    if (response_->header) {
        originalResponseHeader_ = response_->header->toString();
        if (r) r->setSSLResponseHeader(originalResponseHeader_);
        QVLOG_SOURCE(*this, QVLogLevelTrace, "HTTPS response header received %s",
                     originalResponseHeader_.c_str());
    }
    auto request = requestHeader_;
    auto head = response_->header;

    // Response script, head phase.
    bool noBody = false;
    std::optional<Bytes> scriptBody;
    if (head && request) {
        if (auto s = session()) {
            uint64_t action = 0;
            nlohmann::json result;
            const bool ran =
                QVSJSScriptManager::sharedInstance().executeHTTPResponseScriptSyncForRequestHeader(
                    *request, *head, s.get(), nullptr, true, &action, &result);
            if (ran && action == 2) {
                abortForScript();
                return {};
            }
            if (ran && action == 1 && !result.is_null()) {
                noBody = applyResponseScriptResult(result, *head);
                scriptBody = scriptBodyInPlaceOfResponseBody(result, *head, *request);
                noteResponseHeader();
            }
        }
    }

    // Header rewrite and mock, matched with the request's absolute URL.
    if (head && request) {
        auto matching = matchingHeaderForHeader(*request, "https");
        if (matching) {
            head = QVHeaderRewriteManager::sharedInstance().restructResponseHeader(head, *matching,
                                                                                   r.get());
            response_->header = head;
            noteResponseHeader();

            if (auto mock = mockResponseFor(*matching, true)) {
                QVLOG_SOURCE(*this, QVLogLevelTrace, "Return mock HTTPS data");
                Bytes out = http_force_connection_close(
                    http_strip_length_fields_for_bodyless_status(*mock, request->method));
                recordSyntheticResponse(out);
                closeOnceResponseIsOut();
                return out;
            }
        }
    }
    if (!head) return afterPassedThrough(std::move(data));

    if (noBody) {
        noteResponseHeader();
        closeOnceResponseIsOut();
        return head->toData();
    }

    // Body decisions.
    Bytes body = scriptBody ? *scriptBody : bodyDataAfterHeaderInData(data);
    if (request) {
        const auto urls = matchURLsForHeader(*request, "https");
        const std::string absolute = http_absolute_url_for_header(*request, "https");
        if (QVSJSScriptManager::sharedInstance().hasBodyRequiredScriptForType(1, absolute) &&
            responseMayHaveBody(*head, *request) && bodyRewriteCanBufferHeader(*head)) {
            jsResponseBodyIntercepted_ = true;
            jsResponseBodyBuffer_ = std::move(body);
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "HTTPS response body script intercepted host=%s path=%s",
                         bounded(request->host).c_str(), pathWithoutQuery(request->path).c_str());
            if (responseBodyBufferHasCompleteBody(jsResponseBodyBuffer_))
                flushJSSSLResponseBodyScriptFinal(true);
            if (scriptBody) closeOnceResponseIsOut();
            return {};
        }
        if (auto rewrite = bodies.getResponseBodyRewriteFor(*request, urls);
            rewrite && responseMayHaveBody(*head, *request) && bodyRewriteCanBufferHeader(*head)) {
            responseBodyRewriteIntercepted_ = true;
            activeResponseBodyRewrite_ = rewrite;
            responseBodyBuffer_ = std::move(body);
            responseBodyRewriteFinalRetryCount_ = 0;
            QVLOG_SOURCE(*this, QVLogLevelTrace,
                         "HTTPS response body rewrite intercepted host=%s path=%s",
                         bounded(request->host).c_str(), pathWithoutQuery(request->path).c_str());
            if (responseBodyBufferHasCompleteBody(responseBodyBuffer_))
                flushSSLResponseBodyRewriteFinal(true);
            if (scriptBody) closeOnceResponseIsOut();
            return {};
        }
    }
    if (scriptBody) {
        Bytes out = head->toData();
        out.insert(out.end(), scriptBody->begin(), scriptBody->end());
        noteResponseHeader();
        closeOnceResponseIsOut();
        return out;
    }
    if (head->toString() != originalResponseHeader_) {
        Bytes out = head->toData();
        out.insert(out.end(), body.begin(), body.end());
        if (r) r->setSSLResponseModified(true);
        noteResponseHeader();
        return afterPassedThrough(std::move(out));
    }
    return afterPassedThrough(std::move(data));
}

bool QVMITMProcessorImpl::applyResponseScriptResult(const nlohmann::json& result,
                                                    QVHTTPHeader& head) {
    applyScriptResponseModifications(result, head);
    if (auto r = record()) r->setSSLResponseModified(true);
    const auto* status = jsonMember(result, "status");
    return status && http_status_forbids_body(*status);
}

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::scriptBodyInPlaceOfResponseBody(
    const nlohmann::json& result, QVHTTPHeader& response, const QVHTTPHeader& request) {
    auto body = responseBodyFromScriptResult(result);
    if (!body || !responseCanHaveBody(response, request)) return std::nullopt;
    prepareHeaderForBodyData(response, body->size());
    return body;
}

std::optional<QVMITMProcessorImpl::Bytes> QVMITMProcessorImpl::mockResponseFor(
    const QVHTTPHeader& matching, bool askClose) {
    auto r = record();
    std::shared_ptr<QVHTTPHeader> mockHead;
    auto mock = QVMockManager::sharedInstance().getMockDataFor(matching, r.get(), &mockHead);
    if (!mock) return std::nullopt;
    if (r) r->setSSLResponseModified(true);
    if (mockHead) {
        if (askClose) mockHead->pipeliningModify();
        mockHead->removeLengthFieldsForAnswerStatus();
        if (r) r->setSSLResponseHeader(mockHead->toString());
    }
    return mock;
}

QVMITMProcessorImpl::Bytes QVMITMProcessorImpl::afterPassedThrough(Bytes out) {
    if (closeAfterResponseFlag_ && response_ && response_->completed() == 1) {
        closeAfterResponseFlag_ = false;
        if (sslResponseRequiresCloseDelimitedDisconnect()) {
            if (auto owner = delegate()) owner->mitmProcessorScheduleDisconnect();
        }
    }
    return out;
}

bool QVMITMProcessorImpl::sslResponseRequiresCloseDelimitedDisconnect() const {
    if (!response_ || !response_->header) return false;
    return response_->header->getConnection() == 0 && response_->header->contentLength() < 0;
}

// ---- Held bodies ------------------------------------------------------------------------

bool QVMITMProcessorImpl::responseBodyBufferHasCompleteBody(const Bytes& held) const {
    if (!response_) return false;
    const auto& head = response_->header;
    if (head && head->chunkedTransfer()) {
        // A whole chunked body ends with a CRLF; other pieces are not worth
        // decoding again.
        const bool endsLine =
            held.size() >= 2 && held[held.size() - 2] == '\r' && held.back() == '\n';
        return response_->completed() == 1 ||
               (endsLine && decodedChunkedBodyData(held).has_value());
    }
    if (!head || head->contentLength() < 0) return response_->completed() == 1;
    return int64_t(held.size()) >= head->contentLength();
}

bool QVMITMProcessorImpl::responseBodyBufferWasCutShort(const Bytes& held) const {
    if (!response_) return false;
    const auto& head = response_->header;
    if (!head || (!head->chunkedTransfer() && head->contentLength() < 0)) return false;
    return !responseBodyBufferHasCompleteBody(held);
}

void QVMITMProcessorImpl::endResponseBodyRewriteHold() {
    responseBodyRewriteIntercepted_ = false;
    activeResponseBodyRewrite_.reset();
    responseBodyBuffer_ = Bytes();
    responseBodyRewriteFinalRetryCount_ = 0;
}

void QVMITMProcessorImpl::endResponseBodyScriptHold() {
    jsResponseBodyIntercepted_ = false;
    jsResponseBodyBuffer_ = Bytes();
}

void QVMITMProcessorImpl::sendClosingWhenDone(Bytes bytes, bool close) {
    auto owner = delegate();
    if (!owner) return;
    std::weak_ptr<QVMITMProcessorImpl> weak = weak_from_this();
    owner->mitmProcessorSendToClient(std::move(bytes), [weak, close] {
        if (!close) return;
        if (auto self = weak.lock()) self->dispatchDisconnect();
    });
}

void QVMITMProcessorImpl::flushSSLResponseBodyRewriteFinal(bool final) {
    if (!responseBodyRewriteIntercepted_ || !activeResponseBodyRewrite_ || !response_ ||
        !response_->header)
        return;
    auto head = response_->header;
    const int64_t length = head->contentLength();
    if (final && length > 0 && int64_t(responseBodyBuffer_.size()) < length &&
        responseBodyRewriteFinalRetryCount_ < kMaxFinalRetries) {
        // The origin closed with the body short: its last decrypted bytes
        // may still be on their way through the middler.
        ++responseBodyRewriteFinalRetryCount_;
        std::weak_ptr<QVMITMProcessorImpl> weak = weak_from_this();
        QVQueueManager::queue()->after(std::chrono::milliseconds(50), [weak, final] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            auto owner = self->delegate();
            if (!owner) return;
            owner->mitmProcessorPerformAfterPendingActions([weak, final] {
                auto again = weak.lock();
                if (!again || again->closed_) return;
                again->flushSSLResponseBodyRewriteFinal(final);
            });
        });
        return;
    }
    if (final && responseBodyBufferWasCutShort(responseBodyBuffer_)) {
        flushSSLResponseBodyWithoutRewriteFinal(final);
        return;
    }
    auto rewritten = QVBodyRewriteManager::sharedInstance().applyBodyRewrite(
        *activeResponseBodyRewrite_, responseBodyBuffer_, *head, record().get());
    if (!rewritten) {
        flushSSLResponseBodyWithoutRewriteFinal(final);
        return;
    }
    noteResponseHeader();
    Bytes out = head->toData();
    out.insert(out.end(), rewritten->begin(), rewritten->end());
    if (auto owner = delegate()) owner->mitmProcessorSendToClient(std::move(out));
    disconnectAfterHeldResponseFinal(final);
    endResponseBodyRewriteHold();
}

void QVMITMProcessorImpl::flushSSLResponseBodyRewriteAfterPendingTLSFinal(bool final) {
    auto owner = delegate();
    if (!owner) return;
    std::weak_ptr<QVMITMProcessorImpl> weak = weak_from_this();
    owner->mitmProcessorPerformAfterPendingActions([weak, final] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (self->responseBodyRewriteIntercepted_) {
            self->flushSSLResponseBodyRewriteFinal(final);
        } else if (final && self->closeAfterResponseFlag_) {
            self->closeAfterResponseFlag_ = false;
            if (self->sslResponseRequiresCloseDelimitedDisconnect()) self->dispatchDisconnect();
        }
    });
}

void QVMITMProcessorImpl::flushHeldResponseBodyUnchanged(Bytes& buffer, bool final) {
    Bytes out = response_ && response_->header ? response_->header->toData() : Bytes();
    out.insert(out.end(), buffer.begin(), buffer.end());
    sendClosingWhenDone(std::move(out), final && sslResponseRequiresCloseDelimitedDisconnect());
    disconnectAfterHeldResponseFinal(final);
}

void QVMITMProcessorImpl::flushSSLResponseBodyWithoutRewriteFinal(bool final) {
    if (!responseBodyRewriteIntercepted_) return;
    flushHeldResponseBodyUnchanged(responseBodyBuffer_, final);
    endResponseBodyRewriteHold();
}

void QVMITMProcessorImpl::flushJSSSLResponseBodyWithoutScriptFinal(bool final) {
    if (!jsResponseBodyIntercepted_) return;
    flushHeldResponseBodyUnchanged(jsResponseBodyBuffer_, final);
    endResponseBodyScriptHold();
}

void QVMITMProcessorImpl::flushJSSSLResponseBodyScriptFinal(bool final) {
    if (!jsResponseBodyIntercepted_ || !response_ || !response_->header) return;
    if (final && responseBodyBufferWasCutShort(jsResponseBodyBuffer_)) {
        flushJSSSLResponseBodyWithoutScriptFinal(final);
        return;
    }
    auto head = response_->header;
    auto request = requestHeader_;
    Bytes body = jsResponseBodyBuffer_;
    auto& bodies = QVBodyRewriteManager::sharedInstance();
    if (request) {
        if (auto rewrite =
                bodies.getResponseBodyRewriteFor(*request, matchURLsForHeader(*request, "https"))) {
            if (auto rewritten = bodies.applyBodyRewrite(*rewrite, body, *head, record().get())) {
                body = std::move(*rewritten);
                noteResponseHeader();
            }
        }
    }
    bool noBody = false;
    if (request) {
        const std::optional<Bytes> decoded = decodedBodyDataForJS(body, head.get());
        uint64_t action = 0;
        nlohmann::json result;
        auto s = session();
        const bool ran =
            QVSJSScriptManager::sharedInstance().executeHTTPResponseBodyScriptSyncForRequestHeader(
                *request, *head, s.get(), &*decoded, true, &action, &result);
        if (ran && action == 2) {
            endResponseBodyScriptHold();
            abortForScript();
            return;
        }
        if (ran && action == 1 && !result.is_null()) {
            noBody = applyResponseScriptResult(result, *head);
            auto scriptBody = responseBodyFromScriptResult(result);
            noteScriptBody(scriptBody, decoded);
            if (noBody) {
                body.clear();
            } else if (scriptBody) {
                prepareHeaderForBodyData(*head, scriptBody->size());
                body = std::move(*scriptBody);
            }
            noteResponseHeader();
        }
    }
    Bytes out = head->toData();
    out.insert(out.end(), body.begin(), body.end());
    sendClosingWhenDone(std::move(out),
                        noBody || (final && sslResponseRequiresCloseDelimitedDisconnect()));
    disconnectAfterHeldResponseFinal(final);
    endResponseBodyScriptHold();
}
