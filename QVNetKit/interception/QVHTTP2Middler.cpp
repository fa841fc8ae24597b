#include "QVHTTP2Middler.h"

#include <iterator>
#include <utility>

#include "QVHTTP2MiddlerImpl.h"
#include "QVUtils.h"
#include "QVHTTPHeader.h"

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::forwardWithBody(
    std::optional<std::vector<uint8_t>> body) {
    QVHTTP2RequestProcessingResult result;
    result.requestBody = std::move(body);
    return result;
}

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::syntheticResponseWithHeader(
    std::shared_ptr<QVHTTPHeader> header, std::optional<std::vector<uint8_t>> body) {
    QVHTTP2RequestProcessingResult result;
    result.shouldSendSyntheticResponse = true;
    result.syntheticResponseHeader = std::move(header);
    result.syntheticResponseBody = std::move(body).value_or(std::vector<uint8_t>());
    return result;
}

QVHTTP2RequestProcessingResult QVHTTP2RequestProcessingResult::resetStream() {
    QVHTTP2RequestProcessingResult result;
    result.shouldResetStream = true;
    return result;
}

QVHTTP2ResponseProcessingResult QVHTTP2ResponseProcessingResult::forwardWithBody(
    std::optional<std::vector<uint8_t>> body) {
    QVHTTP2ResponseProcessingResult result;
    result.responseBody = std::move(body);
    return result;
}

QVHTTP2ResponseProcessingResult QVHTTP2ResponseProcessingResult::resetStream() {
    QVHTTP2ResponseProcessingResult result;
    result.shouldResetStream = true;
    return result;
}

// ---- the middler ----------------------------------------------------------

using qv::detail::H2Bytes;
using qv::detail::H2Exchange;
using qv::detail::HTTP2MiddlerImpl;

namespace {

// Stream windows let a stream move well past a round trip's worth of bytes;
// the connection window bounds what all streams may have unconsumed.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr uint32_t kMaxConcurrentStreams = 100;

HTTP2MiddlerImpl& middlerOf(void* userData, bool* server) {
    auto* ud = static_cast<HTTP2MiddlerImpl::UserData*>(userData);
    *server = ud->sessionType == 0;
    return *ud->self;
}

int onBeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    bool server;
    return middlerOf(userData, &server).onBeginHeaders(server, frame);
}

int onHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                     void* userData) {
    bool server;
    return middlerOf(userData, &server)
        .onHeader(server, frame, name, nameLength, value, valueLength);
}

int onFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    bool server;
    return middlerOf(userData, &server).onFrameReceived(server, frame);
}

int onDataChunkRecvCallback(nghttp2_session*, uint8_t, int32_t streamID, const uint8_t* data,
                            size_t length, void* userData) {
    bool server;
    return middlerOf(userData, &server).onDataChunk(server, streamID, data, length);
}

int onStreamCloseCallback(nghttp2_session*, int32_t streamID, uint32_t errorCode, void* userData) {
    bool server;
    return middlerOf(userData, &server).onStreamClose(server, streamID, errorCode);
}

ssize_t readBodyCallback(nghttp2_session*, int32_t streamID, uint8_t* buffer, size_t length,
                         uint32_t* flags, nghttp2_data_source*, void* userData) {
    bool server;
    return middlerOf(userData, &server).readBody(server, streamID, buffer, length, flags);
}

}  // namespace

nghttp2_data_provider HTTP2MiddlerImpl::bodyProvider() {
    nghttp2_data_provider provider{};
    provider.source.ptr = nullptr;  // the stream id finds the message
    provider.read_callback = readBodyCallback;
    return provider;
}

std::shared_ptr<QVHTTP2Middler> QVHTTP2Middler::create() {
    auto middler = std::make_shared<HTTP2MiddlerImpl>();
    if (!middler->init()) return nullptr;
    return middler;
}

HTTP2MiddlerImpl::~HTTP2MiddlerImpl() { close(); }

bool HTTP2MiddlerImpl::init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeadersCallback);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeaderCallback);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecvCallback);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecvCallback);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamCloseCallback);
    // Windows open as bytes move on to the other side, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const bool made = nghttp2_session_server_new2(&server_, callbacks, &serverUD_, option) == 0 &&
                      nghttp2_session_client_new2(&client_, callbacks, &clientUD_, option) == 0;
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (!made) return false;

    const nghttp2_settings_entry serverSettings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
    };
    const nghttp2_settings_entry clientSettings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
    };
    if (nghttp2_submit_settings(server_, NGHTTP2_FLAG_NONE, serverSettings,
                                std::size(serverSettings)) != 0 ||
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, clientSettings,
                                std::size(clientSettings)) != 0 ||
        nghttp2_session_set_local_window_size(server_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0 ||
        nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0)
        return false;
    // The origin-side preface and both SETTINGS wait for a delegate.
    flushSessionOutputs();
    return true;
}

void HTTP2MiddlerImpl::setDelegate(std::weak_ptr<QVHTTP2MiddlerDelegate> delegate) {
    delegate_ = std::move(delegate);
    auto owner = delegate_.lock();
    if (!owner || closed_) return;
    if (!pendingToLocal_.empty())
        owner->h2MiddlerWantsSendToLocal(*this, std::exchange(pendingToLocal_, {}));
    if (!pendingToRemote_.empty())
        owner->h2MiddlerWantsSendToRemote(*this, std::exchange(pendingToRemote_, {}));
}

bool HTTP2MiddlerImpl::feedClientData(std::span<const uint8_t> data, int* error) {
    return feed(true, data, error);
}

bool HTTP2MiddlerImpl::feedServerData(std::span<const uint8_t> data, int* error) {
    return feed(false, data, error);
}

bool HTTP2MiddlerImpl::feed(bool server, std::span<const uint8_t> data, int* error) {
    if (closed_) return false;
    if (inCall_) {
        // A delegate feeding from inside a callback: the sessions are in the
        // middle of a frame.
        if (error) *error = 2;
        return false;
    }
    inCall_ = true;
    const ssize_t result =
        nghttp2_session_mem_recv(server ? server_ : client_, data.data(), data.size());
    if (result < 0) {
        inCall_ = false;
        if (error) *error = result == NGHTTP2_ERR_PROTO ? 1 : 2;
        return false;
    }
    flushSessionOutputs();
    inCall_ = false;
    if (error) *error = 0;
    return true;
}

void HTTP2MiddlerImpl::flushSessionOutputs() {
    // Sending on one session can consume what the other received (the
    // body moved on), which gives that one a WINDOW_UPDATE to send: go round
    // until both are quiet.
    H2Bytes toLocal, toRemote;
    auto drain = [](nghttp2_session* session, H2Bytes& into) {
        bool any = false;
        while (session && nghttp2_session_want_write(session)) {
            const uint8_t* bytes = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session, &bytes);
            if (n <= 0) break;
            into.insert(into.end(), bytes, bytes + n);
            any = true;
        }
        return any;
    };
    for (;;) {
        const bool local = drain(server_, toLocal);
        const bool remote = drain(client_, toRemote);
        if (!local && !remote) break;
    }
    if (!toLocal.empty()) emitToLocal(std::move(toLocal));
    if (!toRemote.empty()) emitToRemote(std::move(toRemote));
}

void HTTP2MiddlerImpl::emitToLocal(H2Bytes bytes) {
    if (auto owner = delegate_.lock())
        owner->h2MiddlerWantsSendToLocal(*this, std::move(bytes));
    else
        pendingToLocal_.insert(pendingToLocal_.end(), bytes.begin(), bytes.end());
}

void HTTP2MiddlerImpl::emitToRemote(H2Bytes bytes) {
    if (auto owner = delegate_.lock())
        owner->h2MiddlerWantsSendToRemote(*this, std::move(bytes));
    else
        pendingToRemote_.insert(pendingToRemote_.end(), bytes.begin(), bytes.end());
}

bool HTTP2MiddlerImpl::wantRead() const {
    return !closed_ && (nghttp2_session_want_read(server_) || nghttp2_session_want_read(client_));
}

bool HTTP2MiddlerImpl::wantWrite() const {
    return !closed_ && (nghttp2_session_want_write(server_) || nghttp2_session_want_write(client_));
}

void HTTP2MiddlerImpl::close() {
    if (closed_) return;
    closed_ = true;
    nghttp2_session_del(server_);
    nghttp2_session_del(client_);
    server_ = client_ = nullptr;
    serverStreams_.clear();
    clientStreams_.clear();
    pendingToLocal_.clear();
    pendingToRemote_.clear();
    totalHeld_ = 0;
}

bool HTTP2MiddlerImpl::hasClientOutputPending() const {
    if (closed_) return false;
    if (!pendingToLocal_.empty() || nghttp2_session_want_write(server_)) return true;
    for (const auto& [id, exchange] : serverStreams_) {
        const H2Message& response = exchange->response;
        if (exchange->clientOpen && response.submitted && !response.eofSent && !response.aborted)
            return true;
    }
    return false;
}

size_t HTTP2MiddlerImpl::bufferedBytes() const {
    size_t total = 0;
    for (const auto& [id, exchange] : serverStreams_)
        total += exchange->request.buffered() + exchange->response.buffered();
    // Exchanges whose client stream is gone and whose origin stream is not.
    for (const auto& [id, exchange] : clientStreams_)
        if (!exchange->clientOpen)
            total += exchange->request.buffered() + exchange->response.buffered();
    return total;
}

std::shared_ptr<H2Exchange> HTTP2MiddlerImpl::exchangeFor(bool server, int32_t streamID) const {
    const auto& streams = server ? serverStreams_ : clientStreams_;
    auto it = streams.find(streamID);
    return it == streams.end() ? nullptr : it->second;
}

// ---- receiving

int HTTP2MiddlerImpl::onBeginHeaders(bool server, const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const int32_t id = frame->hd.stream_id;
    if (server) {
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto exchange = std::make_shared<H2Exchange>();
            exchange->clientStreamID = id;
            serverStreams_[id] = std::move(exchange);
            return 0;
        }
        if (auto exchange = exchangeFor(true, id)) {
            exchange->request.blockIsTrailers = true;
            exchange->request.blockBytes = 0;
        }
        return 0;
    }
    if (auto exchange = exchangeFor(false, id)) {
        // Blocks before the final head are heads (interim or final).
        exchange->response.blockIsTrailers = exchange->response.headComplete;
        exchange->response.blockBytes = 0;
    }
    return 0;
}

int HTTP2MiddlerImpl::onHeader(bool server, const nghttp2_frame* frame, const uint8_t* name,
                               size_t nameLength, const uint8_t* value, size_t valueLength) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto exchange = exchangeFor(server, frame->hd.stream_id);
    if (!exchange) return 0;
    H2Exchange& ex = *exchange;
    qv::detail::H2Message& message = server ? ex.request : ex.response;
    message.blockBytes += nameLength + valueLength + 32;
    // The stream is reset (INTERNAL_ERROR) and the block decoded no further.
    if (message.blockBytes > kMaxHeaderListBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!QVUtils::isValidUTF8({reinterpret_cast<const char*>(name), nameLength}) ||
        !QVUtils::isValidUTF8({reinterpret_cast<const char*>(value), valueLength}))
        return 0;
    std::string n(reinterpret_cast<const char*>(name), nameLength);
    std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (message.blockIsTrailers) {
        message.trailers.emplace_back(std::move(n), std::move(v));
        return 0;
    }
    if (!server) {
        if (n == ":status") {
            ex.receivingInterim = v.size() == 3 && v[0] == '1';
            if (ex.receivingInterim) ex.interim.clear();
        }
        if (ex.receivingInterim) {
            ex.interim.emplace_back(std::move(n), std::move(v));
            return 0;
        }
    }
    if (!n.empty() && n[0] == ':')
        message.pseudo[n] = std::move(v);
    else
        message.fields.emplace_back(std::move(n), std::move(v));
    return 0;
}

int HTTP2MiddlerImpl::onFrameReceived(bool server, const nghttp2_frame* frame) {
    if (!server && frame->hd.type == NGHTTP2_GOAWAY) {
        if (!originGoaway_) passGoawayToClient(frame->goaway.last_stream_id,
                                               frame->goaway.error_code);
        originGoaway_ = true;
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto exchange = exchangeFor(server, frame->hd.stream_id);
    if (!exchange) return 0;
    H2Exchange& ex = *exchange;
    qv::detail::H2Message& message = server ? ex.request : ex.response;
    const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS) {
        if (!server && ex.receivingInterim) {
            ex.receivingInterim = false;
            forwardInterimResponse(ex);
            ex.interim.clear();
            return 0;
        }
        if (!message.blockIsTrailers && !message.headComplete) {
            message.headComplete = true;
            if (!endStream) messageHeadComplete(exchange, server);
        }
    }
    // The exchange may have been decided and dropped meanwhile; `exchange`
    // keeps it alive here.
    if (endStream && message.headComplete && !message.ended) messageEnded(exchange, server);
    return 0;
}

// The origin will take no stream after `lastOriginStream`: the client hears
// the same of its own streams, so that it sends the requests the origin will
// not answer again on a new connection rather than losing them when the
// origin's connection ends.
void HTTP2MiddlerImpl::passGoawayToClient(int32_t lastOriginStream, uint32_t errorCode) {
    int32_t lastClientStream = 0;
    for (const auto& [clientStream, exchange] : serverStreams_)
        if (exchange->request.submitted && exchange->originStreamID <= lastOriginStream)
            lastClientStream = std::max(lastClientStream, clientStream);
    nghttp2_submit_goaway(server_, NGHTTP2_FLAG_NONE, lastClientStream, errorCode, nullptr, 0);
}

int HTTP2MiddlerImpl::onDataChunk(bool server, int32_t streamID, const uint8_t* data,
                                  size_t length) {
    auto exchange = exchangeFor(server, streamID);
    nghttp2_session* session = server ? server_ : client_;
    if (!exchange) {
        nghttp2_session_consume(session, streamID, length);
        return 0;
    }
    H2Exchange& ex = *exchange;
    qv::detail::H2Message& message = server ? ex.request : ex.response;
    using Mode = qv::detail::H2Message::Mode;
    switch (message.mode) {
        case Mode::Holding:
            message.held.insert(message.held.end(), data, data + length);
            totalHeld_ += length;
            nghttp2_session_consume(session, streamID, length);
            if (message.held.size() > kBodyHoldLimit || totalHeld_ > kConnectionHoldLimit) {
                if (server)
                    decideRequest(exchange, false);
                else
                    decideResponse(exchange, false);
            }
            break;
        case Mode::Streaming:
            message.out.insert(message.out.end(), data, data + length);
            message.unconsumedInOut += length;
            resumeIfDeferred(ex, server);
            break;
        case Mode::Dropping:
        case Mode::Done:
            nghttp2_session_consume(session, streamID, length);
            break;
    }
    return 0;
}
