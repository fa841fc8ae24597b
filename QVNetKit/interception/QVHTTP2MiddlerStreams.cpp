// The HTTP/2 middler's streams: deciding each request and response,
// submitting it on the other session, moving its body, and the ends of
// streams on either side.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "QVHTTP2MiddlerImpl.h"
#include "QVHTTPHeader.h"

using qv::detail::H2Bytes;
using qv::detail::H2Exchange;
using qv::detail::H2Fields;
using qv::detail::H2Message;
using qv::detail::H2Pseudo;
using qv::detail::HTTP2MiddlerImpl;

namespace {

using Mode = H2Message::Mode;

nghttp2_nv nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Pseudo-header fields first, then the regular ones in order. The list
// points into its arguments.
std::vector<nghttp2_nv> fieldList(const H2Pseudo& pseudo, const H2Fields& fields) {
    std::vector<nghttp2_nv> list;
    list.reserve(pseudo.size() + fields.size());
    for (const char* name : {":status", ":method", ":scheme", ":authority", ":path"}) {
        auto it = pseudo.find(name);
        if (it != pseudo.end()) list.push_back(nv(it->first, it->second));
    }
    for (const auto& [name, value] : fields) list.push_back(nv(name, value));
    return list;
}

std::vector<nghttp2_nv> fieldList(const H2Fields& fields) { return fieldList(H2Pseudo(), fields); }

// Bodies that are consumed as they come (event streams, gRPC calls) would
// stall while held: they are decided on their head and stream from the
// start.
bool streamsByNature(const H2Fields& fields) {
    for (const auto& [name, value] : fields) {
        if (name != "content-type") continue;
        std::string type(value);
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return type.starts_with("text/event-stream") || type.starts_with("application/grpc");
    }
    return false;
}

// A head whose body was replaced describes the new one.
void prepareHeader(QVHTTPHeader& head, size_t bodyLength) {
    head.removeHeaderKey("Transfer-Encoding");
    head.setContentLength(static_cast<int64_t>(bodyLength));
    if (head.isResponse) head.removeLengthFieldsForAnswerStatus();
}

}  // namespace

void HTTP2MiddlerImpl::messageHeadComplete(const std::shared_ptr<H2Exchange>& exchange,
                                           bool request) {
    H2Message& message = request ? exchange->request : exchange->response;
    if (request && message.mode == Mode::Holding) answerExpectContinue(*exchange);
    if (message.mode != Mode::Holding || !streamsByNature(message.fields)) return;
    if (request)
        decideRequest(exchange, false);
    else
        decideResponse(exchange, false);
}

// A client that waits for "100" before its body would wait for it here
// until its own time-out, since the request goes to the origin only once
// its body is held: the middler answers it, and the origin, given the whole
// body, is not asked.
void HTTP2MiddlerImpl::answerExpectContinue(H2Exchange& ex) {
    auto& fields = ex.request.fields;
    const auto expects = [](const auto& field) {
        if (field.first != "expect" || field.second.size() != 12) return false;
        for (size_t i = 0; i < 12; ++i)
            if (std::tolower(static_cast<unsigned char>(field.second[i])) != "100-continue"[i])
                return false;
        return true;
    };
    if (std::find_if(fields.begin(), fields.end(), expects) == fields.end()) return;
    fields.erase(std::remove_if(fields.begin(), fields.end(), expects), fields.end());
    static const nghttp2_nv kContinue[] = {{(uint8_t*)":status", (uint8_t*)"100", 7, 3,
                                            NGHTTP2_NV_FLAG_NONE}};
    nghttp2_submit_headers(server_, NGHTTP2_FLAG_NONE, ex.clientStreamID, nullptr, kContinue, 1,
                           nullptr);
}

void HTTP2MiddlerImpl::messageEnded(const std::shared_ptr<H2Exchange>& exchange, bool request) {
    H2Message& message = request ? exchange->request : exchange->response;
    message.ended = true;
    switch (message.mode) {
        case Mode::Holding:
            if (request)
                decideRequest(exchange, true);
            else
                decideResponse(exchange, true);
            break;
        case Mode::Streaming:
            message.mode = Mode::Done;
            message.outEnd = true;
            message.outTrailers = message.trailers;
            resumeIfDeferred(*exchange, request);
            break;
        case Mode::Dropping:
            message.mode = Mode::Done;
            break;
        case Mode::Done:
            break;
    }
}

void HTTP2MiddlerImpl::takeBody(H2Message& message, H2Bytes body, bool counted, bool complete) {
    message.out = std::move(body);
    message.outOffset = 0;
    message.countedInOut = counted ? message.out.size() : 0;
    message.unconsumedInOut = 0;
    message.outEnd = complete;
}

void HTTP2MiddlerImpl::decideRequest(const std::shared_ptr<H2Exchange>& exchange, bool complete) {
    H2Exchange& ex = *exchange;
    H2Message& message = ex.request;
    H2Bytes body = std::move(message.held);
    message.held = {};
    // The held bytes stay counted until they are sent on or dropped.
    auto dropBody = [&] {
        totalHeld_ -= body.size();
        message.mode = complete ? Mode::Done : Mode::Dropping;
    };
    auto head =
        QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(message.pseudo, message.fields, false);
    if (!head) {
        dropBody();
        resetClientStream(ex, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    auto result = QVHTTP2RequestProcessingResult::forwardWithBody(std::nullopt);
    if (auto owner = delegate_.lock())
        result = owner->h2MiddlerProcessRequest(*this, body, *head, ex.clientStreamID, complete);
    if (closed_) return;
    if (result.shouldResetStream) {
        dropBody();
        resetClientStream(ex, NGHTTP2_CANCEL);
        return;
    }
    if (result.shouldSendSyntheticResponse && result.syntheticResponseHeader) {
        dropBody();
        QVHTTPHeader& answer = *result.syntheticResponseHeader;
        // The client takes exactly the bytes sent as the response's length.
        answer.isResponse = true;
        prepareHeader(answer, result.syntheticResponseBody.size());
        ex.response.headComplete = ex.response.ended = true;
        ex.response.mode = Mode::Done;
        takeBody(ex.response, std::move(result.syntheticResponseBody), false, true);
        if (!submitResponse(ex, answer)) resetClientStream(ex, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    if (result.requestBody) {
        // A body given while the stream's own is still arriving replaces all
        // of it; the rest is thrown away as it comes.
        if (!complete || *result.requestBody != body)
            prepareHeader(*head, result.requestBody->size());
        dropBody();
        takeBody(message, std::move(*result.requestBody), false, true);
    } else {
        message.mode = complete ? Mode::Done : Mode::Streaming;
        takeBody(message, std::move(body), true, complete);
    }
    if (complete) message.outTrailers = message.trailers;
    submitRequest(exchange, *head);
}

void HTTP2MiddlerImpl::decideResponse(const std::shared_ptr<H2Exchange>& exchange, bool complete) {
    H2Exchange& ex = *exchange;
    H2Message& message = ex.response;
    H2Bytes body = std::move(message.held);
    message.held = {};
    auto dropBody = [&] {
        totalHeld_ -= body.size();
        message.mode = complete ? Mode::Done : Mode::Dropping;
    };
    if (!ex.clientOpen) {
        dropBody();
        return;
    }
    auto head =
        QVHTTP2HeaderConverter::HTTP1HeaderFromPseudoHeaders(message.pseudo, message.fields, true);
    if (!head) {
        dropBody();
        resetClientStream(ex, NGHTTP2_PROTOCOL_ERROR);
        return;
    }
    auto result = QVHTTP2ResponseProcessingResult::forwardWithBody(std::nullopt);
    if (auto owner = delegate_.lock())
        result = owner->h2MiddlerProcessResponse(*this, body, *head, ex.clientStreamID, complete);
    if (closed_) return;
    if (result.shouldResetStream) {
        dropBody();
        resetClientStream(ex, NGHTTP2_CANCEL);
        return;
    }
    message.discardsTrailers = result.discardsTrailers;
    if (result.responseBody) {
        if (!complete || *result.responseBody != body)
            prepareHeader(*head, result.responseBody->size());
        dropBody();
        takeBody(message, std::move(*result.responseBody), false, true);
    } else {
        message.mode = complete ? Mode::Done : Mode::Streaming;
        takeBody(message, std::move(body), true, complete);
    }
    if (complete) message.outTrailers = message.trailers;
    if (!submitResponse(ex, *head)) {
        releaseMessage(ex, false);
        resetClientStream(ex, NGHTTP2_INTERNAL_ERROR);
    }
}

void HTTP2MiddlerImpl::submitRequest(const std::shared_ptr<H2Exchange>& exchange,
                                     const QVHTTPHeader& head) {
    H2Exchange& ex = *exchange;
    H2Message& message = ex.request;
    int32_t id = -1;
    // After the origin's GOAWAY no new stream can start: the client may
    // retry the request on a new connection.
    if (!originGoaway_ && nghttp2_session_want_read(client_)) {
        H2Pseudo pseudo;
        H2Fields fields;
        QVHTTP2HeaderConverter::convertHTTP1Header(head, &pseudo, &fields);
        const auto list = fieldList(pseudo, fields);
        const bool withBody =
            !message.out.empty() || !message.outTrailers.empty() || !message.outEnd;
        const nghttp2_data_provider provider = bodyProvider();
        id = nghttp2_submit_request(client_, nullptr, list.data(), list.size(),
                                    withBody ? &provider : nullptr, nullptr);
    }
    if (id < 0) {
        releaseMessage(ex, true);
        resetClientStream(ex, NGHTTP2_REFUSED_STREAM);
        return;
    }
    ex.originStreamID = id;
    ex.originOpen = true;
    message.submitted = true;
    clientStreams_[id] = exchange;
}

bool HTTP2MiddlerImpl::submitResponse(H2Exchange& ex, const QVHTTPHeader& head) {
    if (!ex.clientOpen) return false;
    H2Message& message = ex.response;
    H2Pseudo pseudo;
    H2Fields fields;
    QVHTTP2HeaderConverter::convertHTTP1Header(head, &pseudo, &fields);
    const auto list = fieldList(pseudo, fields);
    const bool withBody = !message.out.empty() ||
                          (!message.outTrailers.empty() && !message.discardsTrailers) ||
                          !message.outEnd;
    const nghttp2_data_provider provider = bodyProvider();
    if (nghttp2_submit_response(server_, ex.clientStreamID, list.data(), list.size(),
                                withBody ? &provider : nullptr) != 0)
        return false;
    message.submitted = true;
    return true;
}

void HTTP2MiddlerImpl::forwardInterimResponse(H2Exchange& ex) {
    if (!ex.clientOpen || ex.interim.empty() || ex.response.submitted) return;
    const auto list = fieldList(ex.interim);
    nghttp2_submit_headers(server_, NGHTTP2_FLAG_NONE, ex.clientStreamID, nullptr, list.data(),
                           list.size(), nullptr);
}

void HTTP2MiddlerImpl::resetClientStream(H2Exchange& ex, uint32_t errorCode) {
    if (!ex.clientOpen || ex.clientResetSent) return;
    ex.clientResetSent = true;
    ex.response.aborted = true;
    nghttp2_submit_rst_stream(server_, NGHTTP2_FLAG_NONE, ex.clientStreamID, errorCode);
}

void HTTP2MiddlerImpl::resetOriginStream(H2Exchange& ex, uint32_t errorCode) {
    if (!ex.originOpen || ex.originResetSent) return;
    ex.originResetSent = true;
    ex.request.aborted = true;
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, ex.originStreamID, errorCode);
}

void HTTP2MiddlerImpl::releaseMessage(H2Exchange& ex, bool request) {
    H2Message& message = request ? ex.request : ex.response;
    nghttp2_session* receivedOn = request ? server_ : client_;
    const int32_t receivedID = request ? ex.clientStreamID : ex.originStreamID;
    totalHeld_ -= message.held.size() + message.countedInOut;
    message.held = {};
    message.countedInOut = 0;
    // Given back to the sender's windows (the connection's alone when its
    // stream is closed already).
    if (message.unconsumedInOut > 0 && receivedOn && receivedID > 0)
        nghttp2_session_consume(receivedOn, receivedID, message.unconsumedInOut);
    message.unconsumedInOut = 0;
    message.out = {};
    message.outOffset = 0;
    message.outEnd = true;
    message.aborted = true;
    message.mode = message.ended ? Mode::Done : Mode::Dropping;
}

void HTTP2MiddlerImpl::resumeIfDeferred(H2Exchange& ex, bool request) {
    H2Message& message = request ? ex.request : ex.response;
    if (!message.deferred || !message.submitted || message.aborted) return;
    message.deferred = false;
    nghttp2_session_resume_data(request ? client_ : server_,
                                request ? ex.originStreamID : ex.clientStreamID);
}

ssize_t HTTP2MiddlerImpl::readBody(bool server, int32_t streamID, uint8_t* buffer, size_t length,
                                   uint32_t* flags) {
    auto exchange = exchangeFor(server, streamID);
    if (!exchange) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    H2Exchange& ex = *exchange;
    // The server session sends responses, the client session requests.
    H2Message& message = server ? ex.response : ex.request;
    if (message.aborted) {
        // Its reset goes out ahead of any DATA.
        message.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, message.out.size() - message.outOffset);
    if (n > 0) std::memcpy(buffer, message.out.data() + message.outOffset, n);
    message.outOffset += n;
    const size_t counted = std::min(n, message.countedInOut);
    message.countedInOut -= counted;
    totalHeld_ -= counted;
    const size_t unconsumed = std::min(n - counted, message.unconsumedInOut);
    message.unconsumedInOut -= unconsumed;
    // Moved on: the sender may send as much again.
    if (unconsumed > 0) {
        if (server)
            nghttp2_session_consume(client_, ex.originStreamID, unconsumed);
        else
            nghttp2_session_consume(server_, ex.clientStreamID, unconsumed);
    }
    if (message.outOffset == message.out.size()) {
        message.outOffset = 0;
        message.out.clear();
        if (message.out.capacity() > (size_t(1) << 20)) message.out.shrink_to_fit();
    } else if (message.outOffset >= (size_t(256) << 10) &&
               message.outOffset * 2 >= message.out.size()) {
        message.out.erase(message.out.begin(),
                          message.out.begin() + static_cast<ptrdiff_t>(message.outOffset));
        message.outOffset = 0;
    }
    if (message.out.empty()) {
        if (message.outEnd) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            message.eofSent = true;
            if (!message.outTrailers.empty() && !message.discardsTrailers) {
                const auto list = fieldList(message.outTrailers);
                if (nghttp2_submit_trailer(server ? server_ : client_, streamID, list.data(),
                                           list.size()) == 0)
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        } else if (n == 0) {
            message.deferred = true;
            return NGHTTP2_ERR_DEFERRED;
        }
    }
    return static_cast<ssize_t>(n);
}

int HTTP2MiddlerImpl::onStreamClose(bool server, int32_t streamID, uint32_t errorCode) {
    auto exchange = exchangeFor(server, streamID);
    if (!exchange) return 0;
    H2Exchange& ex = *exchange;
    if (server) {
        serverStreams_.erase(streamID);
        ex.clientOpen = false;
        // Nothing more reaches the client.
        releaseMessage(ex, false);
        if (errorCode != NGHTTP2_NO_ERROR || !ex.request.ended) {
            // The client gave up on its request: so does the origin.
            releaseMessage(ex, true);
            resetOriginStream(ex,
                              errorCode != NGHTTP2_NO_ERROR ? errorCode : uint32_t(NGHTTP2_CANCEL));
        } else if (!ex.response.ended && (!ex.request.submitted || ex.request.eofSent)) {
            // Answered without the origin's whole response (a replaced body):
            // the rest of it is not wanted.
            resetOriginStream(ex, NGHTTP2_CANCEL);
        }
        return 0;
    }
    clientStreams_.erase(streamID);
    ex.originOpen = false;
    // Nothing more reaches the origin.
    releaseMessage(ex, true);
    if (!ex.response.ended) {
        // The response will not come whole: the client's stream ends the
        // way the origin's did.
        releaseMessage(ex, false);
        resetClientStream(ex, errorCode != NGHTTP2_NO_ERROR ? errorCode : uint32_t(NGHTTP2_CANCEL));
    }
    return 0;
}
