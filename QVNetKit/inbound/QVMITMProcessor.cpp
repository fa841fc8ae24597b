// The processor's frame: creation and teardown, the origin's close, the
// deferred ways of ending the client connection, capture and the record.

#include "QVMITMProcessor.h"

#include "QVConnectSession.h"
#include "QVDumpManager.h"
#include "QVMITMProcessorImpl.h"
#include "QVProxySocketRecord.h"
#include "QVQueueManager.h"

using namespace qv::mitm;

std::shared_ptr<QVMITMProcessor> QVMITMProcessor::create(
    std::weak_ptr<QVMITMProcessorDelegate> delegate) {
    auto processor = std::make_shared<QVMITMProcessorImpl>(std::move(delegate));
    processor->start();
    return processor;
}

QVMITMProcessorImpl::QVMITMProcessorImpl(std::weak_ptr<QVMITMProcessorDelegate> delegate)
    : delegate_(std::move(delegate)), response_(std::make_shared<QVHTTPResponse>()) {}

void QVMITMProcessorImpl::start() {
    response_->delegate = weak_from_this();
    // The tracker reports every origin byte it parses: the record learns of a
    // response also when the connection is not captured, and `dumpData`
    // decides about the capture itself.
    response_->shouldDump = true;
    response_->stopsAtFirstResponse = true;
}

std::shared_ptr<QVConnectSession> QVMITMProcessorImpl::session() const {
    auto owner = delegate();
    return owner ? owner->mitmProcessorSession() : nullptr;
}

std::shared_ptr<QVProxySocketRecord> QVMITMProcessorImpl::record() const {
    auto owner = delegate();
    return owner ? owner->mitmProcessorRecord() : nullptr;
}

bool QVMITMProcessorImpl::shouldDump() const {
    auto owner = delegate();
    return owner && owner->mitmProcessorShouldDump();
}

bool QVMITMProcessorImpl::hasInterceptedData() const {
    return requestBodyRewriteIntercepted_ || jsRequestBodyIntercepted_ ||
           responseBodyRewriteIntercepted_ || jsResponseBodyIntercepted_ ||
           !responseHeadBuffer_.empty();
}

// ---- The origin's close and teardown ------------------------------------------

bool QVMITMProcessorImpl::upstreamDidClose() {
    if (closed_) return false;
    if (upstreamClosed_) return true;
    if (responseHeadBuffer_.empty() && !responseBodyRewriteIntercepted_ &&
        !jsResponseBodyIntercepted_)
        return false;
    flushPendingDataFinal();
    return true;
}

void QVMITMProcessorImpl::flushPendingDataFinal() {
    if (closed_) return;
    upstreamClosed_ = true;
    if (!responseHeadBuffer_.empty()) {
        // A head the origin never finished goes to the client as it came.
        Bytes held = std::move(responseHeadBuffer_);
        responseHeadBuffer_.clear();
        response_->addData(held);
        response_->headShown = true;
        if (auto owner = delegate()) {
            std::weak_ptr<QVMITMProcessorImpl> weak = weak_from_this();
            owner->mitmProcessorSendToClient(std::move(held), [weak] {
                auto self = weak.lock();
                if (!self) return;
                if (auto d = self->delegate()) d->mitmProcessorDisconnect();
            });
        }
    } else if (responseBodyRewriteIntercepted_) {
        flushSSLResponseBodyRewriteAfterPendingTLSFinal(true);
    } else if (jsResponseBodyIntercepted_) {
        flushJSSSLResponseBodyScriptFinal(true);
    }
}

void QVMITMProcessorImpl::close() {
    if (closed_.exchange(true)) return;
    delegate_.reset();
    requestHeader_.reset();
    requestHeaderBuffer_ = Bytes();
    if (response_) response_->delegate.reset();
    response_.reset();
    requestBodyBuffer_ = Bytes();
    responseBodyBuffer_ = Bytes();
    jsRequestBodyBuffer_ = Bytes();
    jsResponseBodyBuffer_ = Bytes();
    responseHeadBuffer_ = Bytes();
    requestBodyUnscanned_.reset();
    activeRequestBodyRewrite_.reset();
    activeResponseBodyRewrite_.reset();
    requestBodyRewriteIntercepted_ = false;
    jsRequestBodyIntercepted_ = false;
    responseBodyRewriteIntercepted_ = false;
    jsResponseBodyIntercepted_ = false;
    h2RequestHeader_.reset();
    h2RequestHeaders_.clear();
}

// ---- Ending the client connection -----------------------------------------------

void QVMITMProcessorImpl::dispatchDisconnect() {
    auto owner = delegate();
    if (!owner) return;
    std::weak_ptr<QVMITMProcessorDelegate> weakOwner = owner;
    QVQueueManager::executeOnQueueAsynchronizedly([weakOwner] {
        if (auto d = weakOwner.lock()) d->mitmProcessorDisconnect();
    });
}

void QVMITMProcessorImpl::disconnectAfterPendingWrites() {
    auto owner = delegate();
    if (!owner) return;
    std::weak_ptr<QVMITMProcessorImpl> weak = weak_from_this();
    owner->mitmProcessorPerformAfterPendingActions([weak] {
        if (auto self = weak.lock()) self->dispatchDisconnect();
    });
}

void QVMITMProcessorImpl::closeOnceResponseIsOut() {
    if (responseDone_ || scriptAborted_) return;
    responseDone_ = true;
    disconnectAfterPendingWrites();
}

void QVMITMProcessorImpl::abortForScript() {
    if (scriptAborted_) return;
    scriptAborted_ = true;
    disconnectAfterPendingWrites();
}

void QVMITMProcessorImpl::disconnectAfterHeldResponseFinal(bool final) {
    if (!final || !upstreamClosed_) return;
    if (auto owner = delegate()) owner->mitmProcessorScheduleDisconnect();
}

// ---- Capture and record ---------------------------------------------------------

void QVMITMProcessorImpl::recordSendData(const Bytes& data) {
    if (data.empty()) return;
    auto owner = delegate();
    if (!owner || !owner->mitmProcessorShouldDump()) return;
    if (auto r = owner->mitmProcessorRecord()) r->setHasSend(true);
    QVDumpManager::sharedInstance().appendSendData(data, owner->mitmProcessorTunnelId());
}

void QVMITMProcessorImpl::recordReceiveData(std::span<const uint8_t> data) {
    if (data.empty()) return;
    auto owner = delegate();
    if (!owner) return;
    if (auto r = owner->mitmProcessorRecord()) r->setHasReceive(true);
    if (owner->mitmProcessorShouldDump())
        QVDumpManager::sharedInstance().appendReceiveData(data, owner->mitmProcessorTunnelId());
}

void QVMITMProcessorImpl::dumpData(std::span<const uint8_t> data, QVHTTPResponse*) {
    recordReceiveData(data);
}

void QVMITMProcessorImpl::recordSyntheticResponse(const Bytes& data) {
    recordReceiveData(data);
    const size_t end = findHeadEnd(data);
    if (end == std::string_view::npos) return;
    auto head = QVHTTPHeader::initWithHeaderData(std::span(data).first(end + 4), true);
    if (!head) return;
    head->SSL = true;
    if (auto r = record()) r->setSSLResponseHeader(head->toString());
}

// The record's response head follows the tracker's when its text changed.
void QVMITMProcessorImpl::noteResponseHeader() {
    if (response_ && response_->header) noteResponseHeader(*response_->header);
}

void QVMITMProcessorImpl::noteResponseHeader(const QVHTTPHeader& head) {
    auto r = record();
    if (!r) return;
    std::string text = head.toString();
    if (text != r->SSLResponseHeader()) r->setSSLResponseHeader(std::move(text));
}

void QVMITMProcessorImpl::noteScriptBody(const std::optional<Bytes>& body,
                                         const std::optional<Bytes>& given) {
    if (!body) return;
    const bool modified = given ? *body != *given : !body->empty();
    if (!modified) return;
    if (auto r = record()) r->setBodyModified(true);
}
