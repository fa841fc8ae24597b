#include "QVHTTP2ClientSession.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "QVQueueManager.h"
#include "QVTCPSocketProtocol.h"

QVHTTP2RequestSpec QVHTTP2RequestSpec::specWithMethod(
    std::string method, std::string scheme, std::string path, std::string authority,
    std::vector<std::vector<std::string>> extraHeaders, bool hasBody) {
    QVHTTP2RequestSpec spec;
    spec.method = std::move(method);
    spec.scheme = std::move(scheme);
    spec.path = std::move(path);
    spec.authority = std::move(authority);
    spec.extraHeaders = std::move(extraHeaders);
    spec.hasBody = hasBody;
    return spec;
}

struct QVHTTP2ClientStream {
    bool endStreamPending = false;
    bool localClosePending = false;
    bool responseHeadersReceived = false;
    bool currentHeaderHasStatus = false;
    bool closed = false;
    bool hasBody = false;
    int32_t streamID = -1;
    int32_t currentHeaderCategory = 0;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> outboundQueue;
    uint64_t outboundOffset = 0;
    uint64_t outboundBufferedBytes = 0;
    std::shared_ptr<const std::vector<uint8_t>> currentOutbound;
    uint64_t currentOutboundOffset = 0;
    std::vector<uint8_t> receiveAccumulator;
    int64_t responseStatus = -1;
    int64_t currentHeaderStatus = -1;
    uint64_t currentHeaderBytes = 0;
    uint64_t streamHeaderBytes = 0;  // every block's, against the owner's bound
    std::map<std::string, std::string> currentHeaders;
};

// The library's user data. Cleared first when the session object goes, so a
// callback that still arrives (a detached library session being deleted)
// finds no session.
struct QVH2ClientContext {
    QVHTTP2ClientSession* session = nullptr;
};

namespace {

QVError h2Error(int64_t code, std::string message) {
    return QVError{QVHTTP2ClientSession::kErrorDomain, code, std::move(message)};
}

void setError(QVError* out, QVError error) {
    if (out) *out = std::move(error);
}

bool validUTF8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string lowerCased(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

struct QVHTTP2ClientSession::Callbacks {
    static QVHTTP2ClientSession* from(void* user) {
        return user ? static_cast<QVH2ClientContext*>(user)->session : nullptr;
    }

    static ssize_t send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
        auto* self = from(user);
        if (!self) return NGHTTP2_ERR_CALLBACK_FAILURE;
        if (self->sendBuffer_.size() + length > kMaximumSendBufferBytes)
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        self->sendBuffer_.insert(self->sendBuffer_.end(), data, data + length);
        return static_cast<ssize_t>(length);
    }

    static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
        auto* self = from(user);
        if (!self || self->closed_) return 0;
        if (hd->type == NGHTTP2_HEADERS) {
            self->receivingCompressedHeaders_ = true;
            self->compressedHeaderStreamID_ = hd->stream_id;
            self->compressedHeaderBytes_ = 0;
        } else if (!(hd->type == NGHTTP2_CONTINUATION && self->receivingCompressedHeaders_ &&
                     hd->stream_id == self->compressedHeaderStreamID_)) {
            return 0;
        }
        if (self->compressedHeaderBytes_ + hd->length > kMaximumHeaderBlockBytes) {
            self->closeWithError(
                h2Error(-1103, "HTTP/2 compressed header block exceeded its limit"));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        self->compressedHeaderBytes_ += hd->length;
        return 0;
    }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = from(user);
        if (!self || self->closed_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto stream = self->streamFor(frame->hd.stream_id);
        if (!stream) return 0;
        stream->currentHeaderCategory = static_cast<int32_t>(frame->headers.cat);
        stream->currentHeaderStatus = -1;
        stream->currentHeaderHasStatus = false;
        stream->currentHeaderBytes = 0;
        stream->currentHeaders.clear();
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* user) {
        auto* self = from(user);
        if (!self || self->closed_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto stream = self->streamFor(frame->hd.stream_id);
        if (!stream) return 0;
        uint64_t cost = static_cast<uint64_t>(nameLength) + valueLength + 32;
        if (stream->currentHeaderBytes + cost > kMaximumHeaderBlockBytes) {
            self->closeWithError(h2Error(-1103, "HTTP/2 response headers exceeded their limit"));
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (self->options_.maximumStreamHeaderBytes) {
            if (stream->streamHeaderBytes + cost > self->options_.maximumStreamHeaderBytes) {
                self->retireStream(stream, true,
                                   h2Error(-1103, "HTTP/2 response headers exceeded their limit"));
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            stream->streamHeaderBytes += cost;
        }
        stream->currentHeaderBytes += cost;
        if (!validUTF8(name, nameLength) || !validUTF8(value, valueLength)) return 0;
        std::string n(reinterpret_cast<const char*>(name), nameLength);
        std::string v(reinterpret_cast<const char*>(value), valueLength);
        if (n == ":status") {
            stream->currentHeaderHasStatus = true;
            if (v.size() == 3 &&
                std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                stream->currentHeaderStatus = std::stoll(v);
        }
        stream->currentHeaders[lowerCased(std::move(n))] = std::move(v);
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = from(user);
        if (!self || self->closed_) return 0;
        switch (frame->hd.type) {
            case NGHTTP2_DATA:
                self->deliverAllPayloads();
                if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                    if (auto stream = self->streamFor(frame->hd.stream_id)) self->remoteEnd(stream);
                }
                break;
            case NGHTTP2_HEADERS:
                self->receivingCompressedHeaders_ = false;
                self->compressedHeaderBytes_ = 0;
                self->headerBlockDone(frame->hd.stream_id, frame->headers.cat,
                                      frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
                break;
            case NGHTTP2_RST_STREAM:
                self->streamClosed(frame->hd.stream_id, frame->rst_stream.error_code);
                break;
            case NGHTTP2_SETTINGS:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->ready_) {
                    self->ready_ = true;
                    if (auto d = self->delegate_.lock()) d->h2SessionDidBecomeReady(self);
                }
                break;
            case NGHTTP2_GOAWAY:
                self->goaway(frame->goaway.last_stream_id, frame->goaway.error_code);
                break;
            default:
                break;
        }
        return 0;
    }

    static int dataChunk(nghttp2_session*, uint8_t, int32_t streamID, const uint8_t* data,
                         size_t length, void* user) {
        auto* self = from(user);
        if (!self || self->closed_) return 0;
        if (auto stream = self->streamFor(streamID))
            stream->receiveAccumulator.insert(stream->receiveAccumulator.end(), data,
                                              data + length);
        return 0;
    }

    static int streamClose(nghttp2_session*, int32_t streamID, uint32_t errorCode, void* user) {
        auto* self = from(user);
        if (!self || self->closed_) return 0;
        self->streamClosed(streamID, errorCode);
        return 0;
    }

    // Looks the stream up by its identifier rather than holding the record,
    // so a record released after its retirement is never touched.
    static ssize_t readBody(nghttp2_session*, int32_t streamID, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = from(user);
        if (!self) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto stream = self->streamFor(streamID);
        if (!stream || stream->closed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto& s = *stream;
        if (!s.currentOutbound) {
            if (s.outboundOffset < s.outboundQueue.size()) {
                s.currentOutbound = std::move(s.outboundQueue[s.outboundOffset]);
                ++s.outboundOffset;
                s.currentOutboundOffset = 0;
            }
            if (s.outboundOffset >= s.outboundQueue.size()) {
                s.outboundQueue.clear();
                s.outboundOffset = 0;
            } else if (s.outboundOffset > 255 && s.outboundOffset * 2 >= s.outboundQueue.size()) {
                s.outboundQueue.erase(
                    s.outboundQueue.begin(),
                    s.outboundQueue.begin() + static_cast<std::ptrdiff_t>(s.outboundOffset));
                s.outboundOffset = 0;
            }
        }
        if (!s.currentOutbound) {
            if (!s.endStreamPending) return NGHTTP2_ERR_DEFERRED;
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        const auto& chunk = *s.currentOutbound;
        size_t n = std::min(length, chunk.size() - static_cast<size_t>(s.currentOutboundOffset));
        if (n) std::memcpy(buf, chunk.data() + s.currentOutboundOffset, n);
        s.currentOutboundOffset += n;
        s.outboundBufferedBytes -= std::min<uint64_t>(s.outboundBufferedBytes, n);
        if (s.currentOutboundOffset >= chunk.size()) {
            s.currentOutbound.reset();
            s.currentOutboundOffset = 0;
            if (s.outboundOffset >= s.outboundQueue.size() && s.endStreamPending)
                *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }
};

QVHTTP2ClientSession::QVHTTP2ClientSession()
    : QVHTTP2ClientSession(QVQueueManager::createQueueWithLabel("QVNE.H2.Client")) {}

QVHTTP2ClientSession::QVHTTP2ClientSession(qv::dispatch::QueuePtr queue,
                                           QVHTTP2ClientSessionOptions options)
    : options_(options), ctx_(std::make_shared<QVH2ClientContext>()), queue_(std::move(queue)) {
    ctx_->session = this;
}

std::shared_ptr<QVHTTP2ClientSession> QVHTTP2ClientSession::initWithExecutionQueue(
    qv::dispatch::QueuePtr queue, QVHTTP2ClientSessionOptions options) {
    return std::make_shared<QVHTTP2ClientSession>(std::move(queue), options);
}

QVHTTP2ClientSession::~QVHTTP2ClientSession() {
    ctx_->session = nullptr;
    if (session_) nghttp2_session_del(session_);
}

void QVHTTP2ClientSession::sync(const std::function<void()>& block) const {
    QVQueueManager::executeOnInstanceQueueSynchronizedly(queue_, block);
}

std::shared_ptr<QVHTTP2ClientSessionDelegate> QVHTTP2ClientSession::delegate() const {
    std::shared_ptr<QVHTTP2ClientSessionDelegate> d;
    sync([&] { d = delegate_.lock(); });
    return d;
}

void QVHTTP2ClientSession::setDelegate(std::weak_ptr<QVHTTP2ClientSessionDelegate> delegate) {
    sync([&] { delegate_ = std::move(delegate); });
}

bool QVHTTP2ClientSession::isReady() const {
    bool r = false;
    sync([&] { r = ready_; });
    return r;
}

bool QVHTTP2ClientSession::isClosed() const {
    bool r = false;
    sync([&] { r = closed_; });
    return r;
}

uint64_t QVHTTP2ClientSession::activeStreamCount() const {
    uint64_t r = 0;
    sync([&] { r = streams_.size(); });
    return r;
}

uint64_t QVHTTP2ClientSession::outboundBufferedBytesForStream(int32_t streamID) const {
    uint64_t r = 0;
    sync([&] {
        if (auto s = streamFor(streamID)) r = s->outboundBufferedBytes;
    });
    return r;
}

bool QVHTTP2ClientSession::goawayReceived() const {
    bool r = false;
    sync([&] { r = goawayReceived_; });
    return r;
}

QVHTTP2ClientSession::StreamPtr QVHTTP2ClientSession::streamFor(int32_t streamID) const {
    auto it = streams_.find(streamID);
    return it == streams_.end() ? nullptr : it->second;
}

int QVHTTP2ClientSession::sendPass() {
    // One send step writes all the library may send now: the send callback
    // never blocks, so a session that still wants to write is held back by
    // flow control and another step would only spin.
    if (session_ && nghttp2_session_want_write(session_)) return nghttp2_session_send(session_);
    return 0;
}

bool QVHTTP2ClientSession::startWithSocket(std::shared_ptr<QVTCPSocketProtocol> socket,
                                           QVError* error) {
    bool ok = false;
    sync([&] {
        if (closed_ || session_) {
            setError(error, h2Error(-1, "Session is closed or already started"));
            return;
        }
        socket_ = std::move(socket);
        ready_ = false;
        nghttp2_session_callbacks* callbacks = nullptr;
        int rv = nghttp2_session_callbacks_new(&callbacks);
        if (rv != 0) {
            setError(error, h2Error(rv, "Failed to create callbacks"));
            return;
        }
        nghttp2_session_callbacks_set_send_callback(callbacks, Callbacks::send);
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::beginFrame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClose);
        rv = nghttp2_session_client_new(&session_, callbacks, ctx_.get());
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) {
            session_ = nullptr;
            setError(error, h2Error(rv, "Failed to create client session"));
            return;
        }
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256},
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 65536},
        };
        rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 4);
        if (rv != 0) {
            setError(error, h2Error(rv, "Failed to submit HTTP/2 settings"));
            return;
        }
        // With the protocol's 64 KiB the server stalls after every 64 KiB
        // until its window update goes out, and that waits for the owner's
        // next read: a download then crawls, and more so while an upload
        // shares the connection.
        rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                   kConnectionWindowBytes);
        if (rv != 0) {
            setError(error, h2Error(rv, "Failed to enlarge the HTTP/2 connection window"));
            return;
        }
        rv = sendPass();
        if (rv < 0) {
            setError(error, h2Error(rv, "Failed to encode HTTP/2 client preface"));
            return;
        }
        ok = true;
    });
    return ok;
}

int32_t QVHTTP2ClientSession::openStreamWithSpec(const QVHTTP2RequestSpec& spec, QVError* error) {
    int32_t result = -1;
    sync([&] {
        if (closed_ || !session_) {
            setError(error, h2Error(-1, "Session is closed"));
            return;
        }
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":method", spec.method.empty() ? "GET" : spec.method);
        fields.emplace_back(":scheme", spec.scheme.empty() ? "https" : spec.scheme);
        fields.emplace_back(":path", spec.path.empty() ? "/" : spec.path);
        fields.emplace_back(":authority", spec.authority);
        for (const auto& pair : spec.extraHeaders)
            if (pair.size() == 2) fields.emplace_back(pair[0], pair[1]);
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields) {
            if (!validUTF8(reinterpret_cast<const uint8_t*>(name.data()), name.size()) ||
                !validUTF8(reinterpret_cast<const uint8_t*>(value.data()), value.size())) {
                setError(error, h2Error(-4, "Invalid HTTP/2 request header"));
                return;
            }
            nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                           reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        auto stream = std::make_shared<QVHTTP2ClientStream>();
        nghttp2_data_provider provider{};
        provider.read_callback = Callbacks::readBody;
        int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                            spec.hasBody ? &provider : nullptr, nullptr);
        if (id < 0) {
            setError(error, h2Error(id, "Failed to submit request"));
            return;
        }
        stream->streamID = id;
        stream->hasBody = spec.hasBody;
        streams_[id] = stream;
        int rv = sendPass();
        if (rv < 0) {
            setError(error, h2Error(rv, "Failed to encode HTTP/2 request headers"));
            return;
        }
        result = id;
    });
    return result;
}

void QVHTTP2ClientSession::discardOutbound(QVHTTP2ClientStream& s) {
    s.outboundQueue.clear();
    s.outboundOffset = 0;
    s.outboundBufferedBytes = 0;
    s.currentOutbound.reset();
    s.currentOutboundOffset = 0;
}

int QVHTTP2ClientSession::resumeBody(const StreamPtr& stream) {
    int rv = nghttp2_session_resume_data(session_, stream->streamID);
    if (rv == NGHTTP2_ERR_INVALID_ARGUMENT &&
        nghttp2_session_find_stream(session_, stream->streamID))
        return 0;
    return rv;
}

bool QVHTTP2ClientSession::writeData(std::span<const uint8_t> data, int32_t toStream,
                                     QVError* error) {
    if (data.size() > kMaximumStreamBufferedBytes) {
        setError(error, h2Error(-1103, "Invalid or oversized HTTP/2 outbound data"));
        return false;
    }
    auto chunk = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    bool ok = false;
    sync([&] {
        auto stream = (closed_ || !session_) ? nullptr : streamFor(toStream);
        if (!stream) {
            setError(error, h2Error(-3, "Not ready"));
            return;
        }
        auto& s = *stream;
        uint64_t pending =
            (s.outboundQueue.size() - s.outboundOffset) + (s.currentOutbound ? 1 : 0);
        if (pending >= kMaximumPendingChunks ||
            s.outboundBufferedBytes + chunk->size() > kMaximumStreamBufferedBytes) {
            setError(error, h2Error(-1103, "HTTP/2 outbound buffer exceeded its limit"));
            return;
        }
        s.outboundQueue.push_back(chunk);
        s.outboundBufferedBytes += chunk->size();
        int rv = resumeBody(stream);
        if (rv < 0) {
            s.outboundQueue.pop_back();
            s.outboundBufferedBytes -= chunk->size();
            setError(error, h2Error(rv, "Failed to resume request body"));
            return;
        }
        rv = sendPass();
        if (rv < 0) {
            QVError e = h2Error(rv, "Failed to encode HTTP/2 request data");
            setError(error, e);
            closeWithError(e);
            return;
        }
        ok = true;
    });
    return ok;
}

void QVHTTP2ClientSession::finishStream(int32_t streamID) {
    sync([&] {
        if (closed_ || !session_) return;
        auto stream = streamFor(streamID);
        if (!stream || !stream->hasBody || stream->endStreamPending) return;
        stream->endStreamPending = true;
        int rv = resumeBody(stream);
        if (rv >= 0) rv = sendPass();
        if (rv < 0) closeWithError(h2Error(rv, "Failed to end HTTP/2 request body"));
    });
}

void QVHTTP2ClientSession::closeStream(int32_t streamID) {
    sync([&] { abandonStream(streamID, false); });
}

void QVHTTP2ClientSession::resetStream(int32_t streamID) {
    sync([&] { abandonStream(streamID, true); });
}

void QVHTTP2ClientSession::abandonStream(int32_t streamID, bool reset) {
    if (closed_ || !session_) return;
    auto stream = streamFor(streamID);
    if (!stream) return;
    stream->localClosePending = true;
    bool unsent = stream->outboundBufferedBytes > 0 ||
                  (stream->currentOutbound &&
                   stream->currentOutboundOffset < stream->currentOutbound->size());
    discardOutbound(*stream);
    int rv;
    if (reset || !stream->hasBody || unsent) {
        rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamID, NGHTTP2_CANCEL);
    } else {
        stream->endStreamPending = true;
        rv = resumeBody(stream);
    }
    if (rv >= 0) rv = sendPass();
    if (rv < 0) closeWithError(h2Error(rv, "Failed to close HTTP/2 request stream"));
}

void QVHTTP2ClientSession::receiveBytes(std::span<const uint8_t> data) {
    if (data.empty()) return;
    sync([&] {
        size_t offset = 0;
        while (offset < data.size() && !closed_ && session_) {
            size_t piece = std::min(kReceivePieceBytes, data.size() - offset);
            ssize_t rv = nghttp2_session_mem_recv(session_, data.data() + offset, piece);
            if (closed_) break;
            if (rv <= 0 || static_cast<size_t>(rv) > piece) {
                closeWithError(h2Error(
                    rv < 0 ? static_cast<int64_t>(rv) : int64_t{NGHTTP2_ERR_CALLBACK_FAILURE},
                    "nghttp2 receive error"));
                break;
            }
            // A partial take leaves the rest of the piece for the next turn.
            offset += static_cast<size_t>(rv);
            int sent = sendPass();
            if (sent < 0) {
                closeWithError(h2Error(sent, "nghttp2 send error"));
                break;
            }
            deliverAllPayloads();
            // The library ends a connection it found broken with a GOAWAY of
            // its own and no error result; once that is out it neither reads
            // nor writes, and the streams would wait forever.
            if (!closed_ && session_ && !goawayReceived_ && !nghttp2_session_want_read(session_) &&
                !nghttp2_session_want_write(session_)) {
                closeWithError(h2Error(NGHTTP2_ERR_CALLBACK_FAILURE, "nghttp2 receive error"));
                break;
            }
        }
    });
}

std::optional<std::vector<uint8_t>> QVHTTP2ClientSession::drainSendBuffer() {
    std::optional<std::vector<uint8_t>> out;
    sync([&] {
        retiredStreams_.clear();
        if (sendBuffer_.empty()) return;
        out.emplace();
        out->swap(sendBuffer_);
    });
    return out;
}

void QVHTTP2ClientSession::forceClose() {
    sync([&] { closeWithError(std::nullopt); });
}

void QVHTTP2ClientSession::deliverPayload(const StreamPtr& stream) {
    if (stream->receiveAccumulator.empty()) return;
    std::vector<uint8_t> bytes;
    bytes.swap(stream->receiveAccumulator);
    if (auto d = delegate_.lock()) d->h2Session(this, stream->streamID, std::move(bytes));
}

void QVHTTP2ClientSession::deliverAllPayloads() {
    std::vector<StreamPtr> open;
    for (auto& [id, s] : streams_)
        if (!s->receiveAccumulator.empty()) open.push_back(s);
    for (auto& s : open)
        if (!s->closed) deliverPayload(s);
}

void QVHTTP2ClientSession::retireStream(const StreamPtr& stream, bool notify,
                                        const std::optional<QVError>& error) {
    if (stream->closed) return;
    stream->closed = true;
    discardOutbound(*stream);
    streams_.erase(stream->streamID);
    retiredStreams_.push_back(stream);
    if (notify)
        if (auto d = delegate_.lock()) d->h2Session(this, stream->streamID, error);
}

void QVHTTP2ClientSession::remoteEnd(const StreamPtr& stream) {
    if (closed_ || stream->closed) return;
    deliverPayload(stream);
    if (closed_ || stream->closed) return;
    if (stream->responseHeadersReceived)
        retireStream(stream, true, std::nullopt);
    else
        retireStream(stream, true, h2Error(-2, "HTTP/2 stream ended before a response arrived"));
}

void QVHTTP2ClientSession::streamClosed(int32_t streamID, uint32_t errorCode) {
    if (closed_) return;
    auto stream = streamFor(streamID);
    if (!stream) return;
    if (stream->localClosePending) {
        retireStream(stream, false, std::nullopt);
    } else if (errorCode != 0) {
        retireStream(stream, true,
                     h2Error(errorCode, "HTTP/2 stream closed: " + std::to_string(errorCode)));
    } else {
        remoteEnd(stream);
    }
}

void QVHTTP2ClientSession::headerBlockDone(int32_t streamID, int category, bool endStream) {
    if (closed_) return;
    auto stream = streamFor(streamID);
    if (!stream || stream->currentHeaderCategory != category) return;
    deliverPayload(stream);
    if (closed_ || stream->closed) return;
    bool response = category == NGHTTP2_HCAT_RESPONSE || stream->currentHeaderHasStatus;
    int64_t status = stream->currentHeaderStatus;
    if (response && status >= 100 && status <= 199) {
        if (endStream)
            retireStream(stream, true,
                         h2Error(status, "Informational HTTP response ended the stream"));
        return;
    }
    if (response) {
        stream->responseStatus = status;
        stream->responseHeadersReceived = true;
    }
    auto headers = stream->currentHeaders;
    if (auto d = delegate_.lock()) d->h2Session(this, streamID, headers, response ? status : -1);
    if (closed_ || stream->closed) return;
    if (response && (status < 0 || (status != 200 && !options_.anyStatusCompletes))) {
        if (status < 0)
            retireStream(stream, true, h2Error(-1, "HTTP/2 response omitted a valid status"));
        else
            retireStream(stream, true, h2Error(status, "HTTP/2 status " + std::to_string(status)));
    } else if (endStream) {
        remoteEnd(stream);
    }
}

void QVHTTP2ClientSession::goaway(int32_t lastStreamID, uint32_t errorCode) {
    if (closed_) return;
    goawayReceived_ = true;
    std::string text = "GOAWAY received: " + std::to_string(errorCode);
    if (errorCode != 0) {
        deliverAllPayloads();
        if (!closed_) closeWithError(h2Error(errorCode, text));
        return;
    }
    std::vector<StreamPtr> abandoned;
    for (auto& [id, s] : streams_)
        if (id > lastStreamID) abandoned.push_back(s);
    for (auto& s : abandoned) {
        if (closed_) return;
        retireStream(s, true, h2Error(0, "Stream abandoned by GOAWAY"));
    }
    if (!closed_ && !abandoned.empty() && streams_.empty()) {
        deliverAllPayloads();
        closeWithError(h2Error(0, text));
    }
}

void QVHTTP2ClientSession::closeWithError(const std::optional<QVError>& error) {
    if (closed_) return;
    ready_ = false;
    closed_ = true;
    if (session_) {
        // Deleted after the current turn: a close raised inside a library
        // callback must not free the library session under the library.
        nghttp2_session* detached = session_;
        session_ = nullptr;
        auto ctx = ctx_;
        QVQueueManager::executeOnInstanceQueueAsynchronizedly(
            queue_, [detached, ctx] { nghttp2_session_del(detached); });
    }
    auto open = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : open) {
        if (s->closed) continue;
        s->closed = true;
        discardOutbound(*s);
        retiredStreams_.push_back(s);
        if (auto d = delegate_.lock()) d->h2Session(this, id, error);
    }
    sendBuffer_.clear();
    sendBuffer_.shrink_to_fit();
    receivingCompressedHeaders_ = false;
    compressedHeaderStreamID_ = 0;
    compressedHeaderBytes_ = 0;
    if (auto d = delegate_.lock()) d->h2SessionDidClose(this, error);
}
