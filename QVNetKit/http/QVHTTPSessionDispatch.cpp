// Answering a complete request: admission in the budget, one operation on
// the handler queue, and exactly one response, whichever of the handler's
// answer, the 502 page, the 504 at the deadline or the 503 at admission
// settles first.
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "Dispatch.h"
#include "QVHTTPSession.h"

namespace {

uint64_t nextGeneration(uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }

std::string demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && text) ? text : name;
    std::free(text);
    return out;
}

}  // namespace

void QVHTTPSession::_respondForMethod(const std::string& method, const std::string& path,
                                      const QVHTTPHeaders& headers, std::optional<Bytes> body) {
    if (_isClosingOrClosed()) return;
    readStatus = 2;
    requestFullyRead_ = true;
    _invalidateReadTimeout();
    bool acceptsGzip = scanner->currentHeader &&
                       scanner->currentHeader->acceptContentCoding(QVHTTPContentCodingGzip);
    uint64_t carried;
    {
        std::lock_guard lock(monitor_);
        carried = bodyReservedBytes_ + requestMetadataReservedBytes_;
        bodyReservedBytes_ = 0;
        requestMetadataReservedBytes_ = 0;
    }
    auto reservation = resourceBudget->_beginHandlerWithResidentBytes(carried);
    if (!reservation) {
        resourceBudget->_releaseResidentBytes(carried);
        _respondRequestCapacityExceeded();
        return;
    }

    auto invocation = std::make_shared<QVHTTPHandlerInvocation>();
    std::weak_ptr<QVHTTPSession> weakSession = shared_from_this();
    std::weak_ptr<QVHTTPHandlerInvocation> weakInvocation = invocation;
    invocation->session = shared_from_this();
    invocation->reservation = reservation;
    invocation->method = method;
    invocation->path = path;
    invocation->headers = headers;
    invocation->bodyData = std::move(body);
    invocation->complete = [weakSession, weakInvocation,
                            acceptsGzip](QVHTTPSessionResponse::Ptr response) {
        auto session = weakSession.lock();
        auto inv = weakInvocation.lock();
        if (!session || !inv) return;
        uint64_t generation;
        {
            std::lock_guard lock(inv->mutex);
            generation = inv->responseGeneration;
        }
        if (!session->_completeHandlerResponseForGeneration(generation, false)) return;
        if (!response) response = QVHTTPSessionResponse::init502Page();
        response->setGzip(acceptsGzip && !response->forbidContentCoding());
        session->writeResponse(*response);
    };
    auto operation = std::make_shared<QVOperation>([weakInvocation] {
        if (auto inv = weakInvocation.lock()) inv->execute();
    });
    uint64_t generation = _beginHandlerResponseWithReservation(reservation, invocation, operation);
    if (generation == 0) {
        if (reservation->markResponseSettledMarkingExecutingInvocationStalled(false)) {
            invocation->cancelBeforeStart();
            operation->cancel();
        }
        return;
    }
    resourceBudget->_enqueueHandlerOperation(operation);
}

uint64_t QVHTTPSession::_beginHandlerResponseWithReservation(
    std::shared_ptr<QVHTTPHandlerWorkReservation> reservation,
    std::shared_ptr<QVHTTPHandlerInvocation> invocation, std::shared_ptr<QVOperation> operation) {
    uint64_t generation;
    {
        std::lock_guard lock(monitor_);
        if (closingOrClosed_) return 0;
        handlerResponseGeneration_ = nextGeneration(handlerResponseGeneration_);
        generation = handlerResponseGeneration_;
        handlerResponsePending_ = true;
        handlerReservation_ = reservation;
        handlerInvocation_ = invocation;
        handlerOperation_ = operation;
        std::lock_guard invocationLock(invocation->mutex);
        invocation->responseGeneration = generation;
    }
    double deadline = handlerResponseTimeout;
    if (deadline > 0) {
        std::weak_ptr<QVHTTPSession> weakSession = shared_from_this();
        std::weak_ptr<QVHTTPHandlerWorkReservation> weakReservation = reservation;
        auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(deadline));
        qv::dispatch::Queue::global()->after(delay, [weakSession, weakReservation, generation,
                                                     deadline] {
            auto session = weakSession.lock();
            if (session && session->_completeHandlerResponseForGeneration(generation, true)) {
                QVLOG_SOURCE(*session, QVLogLevelWarning,
                             "HTTP request handler did not respond within %.1fs; returning 504.",
                             deadline);
                auto response = QVHTTPSessionResponse::initWithString(
                    "Gateway Timeout", "text/plain; charset=utf-8", 504, "Gateway Timeout");
                session->writeResponse(*response);
                return;
            }
            if (auto reservation = weakReservation.lock())
                reservation->markInvocationStalledIfStillExecuting();
        });
    }
    return generation;
}

bool QVHTTPSession::_completeHandlerResponseForGeneration(uint64_t generation,
                                                          bool markExecutingAsStalled) {
    std::shared_ptr<QVHTTPHandlerInvocation> invocation;
    std::shared_ptr<QVOperation> operation;
    bool cancelQueued = false;
    {
        std::lock_guard lock(monitor_);
        if (!handlerResponsePending_ || generation != handlerResponseGeneration_) return false;
        handlerResponsePending_ = false;
        handlerResponseGeneration_ = nextGeneration(handlerResponseGeneration_);
        auto reservation = std::move(handlerReservation_);
        invocation = std::move(handlerInvocation_);
        operation = std::move(handlerOperation_);
        handlerReservation_.reset();
        handlerInvocation_.reset();
        handlerOperation_.reset();
        if (reservation)
            cancelQueued = reservation->markResponseSettledMarkingExecutingInvocationStalled(
                markExecutingAsStalled);
    }
    if (cancelQueued) {
        if (invocation) invocation->cancelBeforeStart();
        if (operation) operation->cancel();
    }
    return true;
}

void QVHTTPSession::_invalidateHandlerResponse() {
    std::shared_ptr<QVHTTPHandlerWorkReservation> reservation;
    std::shared_ptr<QVHTTPHandlerInvocation> invocation;
    std::shared_ptr<QVOperation> operation;
    {
        std::lock_guard lock(monitor_);
        handlerResponsePending_ = false;
        handlerResponseGeneration_ = nextGeneration(handlerResponseGeneration_);
        reservation = std::move(handlerReservation_);
        invocation = std::move(handlerInvocation_);
        operation = std::move(handlerOperation_);
        handlerReservation_.reset();
        handlerInvocation_.reset();
        handlerOperation_.reset();
    }
    if (reservation && reservation->markResponseSettledMarkingExecutingInvocationStalled(true)) {
        if (invocation) invocation->cancelBeforeStart();
        if (operation) operation->cancel();
    }
}

void QVHTTPSession::_invokeHandlerForMethod(const std::string& method, const std::string& path,
                                            const QVHTTPHeaders& headers,
                                            const std::optional<Bytes>& body,
                                            QVHTTPResponseCompletion complete) {
    if (_isClosingOrClosed()) {
        complete(nullptr);
        return;
    }
    auto d = delegate();
    if (d && d->implementsAsynchronousResponse()) {
        d->responseMethod(method, path, headers, body, std::move(complete));
        return;
    }
    QVHTTPSessionResponse::Ptr response;
    if (d && d->implementsResponseWithHeaders())
        response = d->responseMethod(method, path, headers, body);
    else if (d)
        response = d->responseMethod(method, path, body);
    complete(std::move(response));
}

// ---- QVHTTPHandlerInvocation ----------------------------------------------------------------

void QVHTTPHandlerInvocation::cancelBeforeStart() {
    std::lock_guard lock(mutex);
    session.reset();
    reservation.reset();
    method.clear();
    path.clear();
    headers.clear();
    bodyData.reset();
    complete = nullptr;
}

void QVHTTPHandlerInvocation::execute() {
    std::shared_ptr<QVHTTPHandlerWorkReservation> ticket;
    {
        std::lock_guard lock(mutex);
        ticket = reservation;
    }
    if (!ticket || !ticket->beginInvocation()) {
        cancelBeforeStart();
        return;
    }
    std::shared_ptr<QVHTTPSession> s;
    std::string m, p;
    QVHTTPHeaders h;
    std::optional<std::vector<uint8_t>> body;
    QVHTTPResponseCompletion done;
    {
        std::lock_guard lock(mutex);
        s = std::move(session);
        m = std::move(method);
        p = std::move(path);
        h = std::move(headers);
        body = std::move(bodyData);
        done = std::move(complete);
        session.reset();
        complete = nullptr;
    }
    try {
        if (s && done && !s->_isClosingOrClosed()) s->_invokeHandlerForMethod(m, p, h, body, done);
    } catch (const std::exception& e) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP request handler raised %s: %s",
                     demangled(typeid(e).name()).c_str(),
                     QVLogManager::boundedString(e.what(), 240).c_str());
        if (done) done(nullptr);
    } catch (...) {
        QVLOG_SOURCE(*this, QVLogLevelWarning, "HTTP request handler raised %s: %s",
                     "unknown exception", "");
        if (done) done(nullptr);
    }
    ticket->markInvocationReturned();
}
