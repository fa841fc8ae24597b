#include "QVDoHConnectionPool.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>

#include "Dispatch.h"
#include "QVLineText.h"
#include "QVLogManager.h"
#include "QVQueueManager.h"
#include "QVRawSocketManager.h"
#include "QVTransportStack.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double steadySeconds() {
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

QVError timedOut() { return QVURLError(QVURLErrorTimedOut, "request timed out"); }

}  // namespace

// One POST from its start to its one completion, across a retry on another
// connection or the move to HTTP/1.1.
struct QVDoHConnectionPool::Request {
    QVDoHExchange exchange;
    QVDoHExchangeCompletion completion;
    SteadyClock::time_point deadline;
    bool retried = false;
    std::atomic<bool> done{false};

    double remainingSeconds() const {
        return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
    }
    void finish(int64_t status, std::optional<std::vector<uint8_t>> body,
                std::optional<QVError> error) {
        if (done.exchange(true)) return;
        auto complete = std::move(completion);
        completion = nullptr;
        if (complete) complete(status, std::move(body), std::move(error));
    }
};

namespace qv::detail {

// One HTTP/2 connection over TLS with ALPN "h2": a raw socket (on the
// connection's own queue) or a stream made by a policy, under the engine's
// TLS layer. nghttp2 is driven from the connection's queue only; its
// callbacks only record, and teardown happens outside them.
class DoHConnection : public QVTCPSocketDelegate,
                      public std::enable_shared_from_this<DoHConnection> {
public:
    using Request = QVDoHConnectionPool::Request;

    static std::shared_ptr<DoHConnection> create(std::string key, bool pooled,
                                                 const QVDoHExchange& first) {
        std::shared_ptr<DoHConnection> c(new DoHConnection());
        c->key_ = std::move(key);
        c->pooled_ = pooled;
        c->host_ = first.URL.host();
        c->port_ = first.URL.port().value_or(443);
        c->skipVerify_ = first.skipCertVerify;
        c->provider_ = first.socketProvider;
        c->queue_ = QVQueueManager::createQueueWithLabel("QV.DNS.DoH.Connection");
        return c;
    }
    ~DoHConnection() override {
        if (session_) nghttp2_session_del(session_);
    }

    // Opens the connection; requests may be submitted before and after.
    void connect() {
        auto self = shared_from_this();
        queue_->async([self] { self->connectOnQueue(); });
    }

    // False when this connection takes no further request.
    bool submit(const std::shared_ptr<Request>& request) {
        if (!accepting_.load()) return false;
        if (load_.fetch_add(1) >= QVDoHConnectionPool::kMaxRequestsPerConnection) {
            load_.fetch_sub(1);
            return false;
        }
        auto self = shared_from_this();
        queue_->async([self, request] { self->submitOnQueue(request); });
        return true;
    }

    void close(const QVError& why) {
        auto self = shared_from_this();
        queue_->async([self, why] { self->closeOnQueue(why, false, false); });
    }

    // QVTCPSocketDelegate: events are handled on the connection's queue.
    void didConnectWith(QVTCPSocketProtocol* socket) override {
        onQueue(socket, [](DoHConnection& c) {
            c.connected_ = true;
            c.afterSessionWork();
            c.readNext();
        });
    }
    void didRead(std::vector<uint8_t> data, QVTCPSocketProtocol* from) override {
        onQueue(from, [data = std::move(data)](DoHConnection& c) { c.receive(data); });
    }
    void didWrite(const std::vector<uint8_t>*, QVTCPSocketProtocol*) override {}
    void didDisconnectWith(QVTCPSocketProtocol* socket,
                           const std::optional<QVError>& error) override {
        onQueue(socket, [error](DoHConnection& c) {
            // Our check of the selection, or the server's own refusal.
            const bool noH2 =
                error && (error->message.find("ALPN") != std::string::npos ||
                          error->message.find("no application protocol") != std::string::npos);
            c.closeOnQueue(error.value_or(QVURLError(QVURLErrorNetworkConnectionLost,
                                                     "the DoH connection was closed")),
                           true, noH2);
        });
    }

private:
    struct Stream {
        std::shared_ptr<Request> request;
        int64_t status = 0;
        std::vector<uint8_t> body;
        size_t bodySent = 0;
        size_t headerBytes = 0;
        bool finalHeaders = false;
        bool bodyTooLarge = false;
        bool headerTooLarge = false;
        bool reusedConnection = false;  // submitted after the connection had answered
        double submittedAt = 0;
    };

    DoHConnection() = default;

    template <class Work>
    void onQueue(QVTCPSocketProtocol* socket, Work work) {
        std::weak_ptr<DoHConnection> weak = weak_from_this();
        auto run = [weak, socket, work = std::move(work)]() mutable {
            auto self = weak.lock();
            if (self && !self->closed_ && self->socket_.get() == socket) work(*self);
        };
        if (queue_->isCurrent())
            run();
        else
            queue_->async(std::move(run));
    }

    void connectOnQueue() {
        if (closed_ || socket_) return;
        std::shared_ptr<QVTCPSocketProtocol> transport =
            provider_ ? provider_(false)
                      : QVRawSocketManager::sharedInstance().getGCDTCPSocketWithQueue(queue_);
        if (!transport) {
            closeOnQueue(
                QVURLError(QVURLErrorNetworkConnectionLost, "the DoH route gave no connection"),
                false, false);
            return;
        }
        QVTransportSettings settings;
        settings.serverHost = host_;
        settings.serverPort = port_;
        settings.tls = true;
        settings.serverName = host_;
        // HTTP/2 must be selected, so the TLS is a layer that insists on it.
        settings.alpn = {"h2"};
        settings.skipVerify = skipVerify_;
        const auto stack = QVTransportStack::build(std::move(transport), settings);
        socket_ = stack.top;
        socket_->setDelegate(weak_from_this());
        stack.connect(settings);
    }

    bool ensureSession() {
        if (session_) return true;
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
        const int made = nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) {
            session_ = nullptr;
            return false;
        }
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                   {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
        return true;
    }

    void submitOnQueue(const std::shared_ptr<Request>& request) {
        if (closed_) {
            load_.fetch_sub(1);
            QVDoHConnectionPool::sharedInstance().start(request);
            return;
        }
        if (request->remainingSeconds() <= 0) {
            load_.fetch_sub(1);
            request->finish(0, std::nullopt, timedOut());
            return;
        }
        if (!ensureSession()) {
            load_.fetch_sub(1);
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorResourceUnavailable, "HTTP/2 session failed"));
            return;
        }
        const QVURL& url = request->exchange.URL;
        std::string authority = url.hostIsIPLiteral() && url.host().find(':') != std::string::npos
                                    ? "[" + url.host() + "]"
                                    : url.host();
        if (port_ != 443) authority += ":" + std::to_string(port_);
        std::string path = url.path().empty() ? "/" : url.path();
        if (auto query = url.query(); query && !query->empty()) path += "?" + *query;
        const std::string length = std::to_string(request->exchange.body.size());
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", "POST"}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
        for (const auto& field : request->exchange.headers) fields.push_back(field);
        fields.emplace_back("content-length", length);
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                           reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});
        auto stream = std::make_unique<Stream>();
        stream->request = request;
        stream->reusedConnection = answered_;
        stream->submittedAt = steadySeconds();
        nghttp2_data_provider body{};
        body.source.ptr = stream.get();
        body.read_callback = readBody;
        const int32_t id =
            nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, stream.get());
        if (id < 0) {
            load_.fetch_sub(1);
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorResourceUnavailable, nghttp2_strerror(id)));
            return;
        }
        streams_[id] = std::move(stream);
        ++idleGeneration_;
        std::weak_ptr<DoHConnection> weak = weak_from_this();
        queue_->after(std::chrono::duration_cast<qv::dispatch::Duration>(
                          std::chrono::duration<double>(request->remainingSeconds())),
                      [weak, id, request] {
                          if (auto self = weak.lock()) self->expire(id, request);
                      });
        afterSessionWork();
    }

    // The request's time is up: its stream is cancelled; a connection that
    // has read nothing since the stream went out has stalled and is closed.
    void expire(int32_t id, const std::shared_ptr<Request>& request) {
        if (request->done.load()) return;
        request->finish(0, std::nullopt, timedOut());
        auto it = streams_.find(id);
        if (closed_ || it == streams_.end() || it->second->request != request) return;
        if (lastRead_ < it->second->submittedAt) {
            QVLOG(QVLogSectionDNS, QVLogLevelWarning,
                  "DoH server %s:%ld sent nothing for a request's whole time; closing the "
                  "connection",
                  host_.c_str(), long(port_));
            closeOnQueue(timedOut(), false, false);
            return;
        }
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        afterSessionWork();
    }

    void readNext() {
        if (!closed_ && socket_) socket_->readData();
    }

    void receive(const std::vector<uint8_t>& data) {
        lastRead_ = steadySeconds();
        if (!session_) return;
        const ssize_t used = nghttp2_session_mem_recv(session_, data.data(), data.size());
        if (used < 0) {
            closeOnQueue(
                QVURLError(QVURLErrorBadServerResponse,
                           std::string("HTTP/2 protocol error: ") + nghttp2_strerror(int(used))),
                false, false);
            return;
        }
        afterSessionWork();
        readNext();
    }

    // Sends what the session has to send, runs what the callbacks recorded,
    // and ends a connection the session is done with.
    void afterSessionWork() {
        if (closed_ || !session_) return;
        if (connected_) {
            std::vector<uint8_t> out;
            if (!drainOutput(&out)) return;
            if (!out.empty()) socket_->write(out, 0);
        }
        if (goaway_ && accepting_.exchange(false))
            QVDoHConnectionPool::sharedInstance().connectionClosed(key_, this);
        auto retries = std::move(retries_);
        retries_.clear();
        for (auto& request : retries) QVDoHConnectionPool::sharedInstance().start(request);
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            closeOnQueue(QVURLError(QVURLErrorNetworkConnectionLost, "the DoH server went away"),
                         true, false);
            return;
        }
        if (streams_.empty()) scheduleIdleClose();
    }

    // What the session has to send; false (after closing) on a session error.
    bool drainOutput(std::vector<uint8_t>* out) {
        for (;;) {
            const uint8_t* bytes = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &bytes);
            if (n < 0) {
                closeOnQueue(QVURLError(QVURLErrorResourceUnavailable, nghttp2_strerror(int(n))),
                             false, false);
                return false;
            }
            if (n == 0) return true;
            out->insert(out->end(), bytes, bytes + n);
        }
    }

    void scheduleIdleClose() {
        const uint64_t generation = ++idleGeneration_;
        const double delay = pooled_ ? QVDoHConnectionPool::kIdleSeconds : 0;
        std::weak_ptr<DoHConnection> weak = weak_from_this();
        queue_->after(std::chrono::duration_cast<qv::dispatch::Duration>(
                          std::chrono::duration<double>(delay)),
                      [weak, generation] {
                          auto self = weak.lock();
                          if (!self || self->closed_ || generation != self->idleGeneration_ ||
                              !self->streams_.empty())
                              return;
                          self->closeOnQueue({}, false, false);
                      });
    }

    // Ends the connection. Requests still open move to a new connection
    // when the server dropped a reused connection before answering them
    // (the race of a server closing an idle connection), to HTTP/1.1 when
    // the server refused HTTP/2, and fail otherwise.
    void closeOnQueue(const QVError& why, bool serverClosed, bool noHTTP2) {
        if (closed_) return;
        closed_ = true;
        accepting_ = false;
        auto& pool = QVDoHConnectionPool::sharedInstance();
        pool.connectionClosed(key_, this);
        if (noHTTP2) pool.markHTTP1(key_);
        if (socket_) {
            socket_->setDelegate({});
            std::vector<uint8_t> goodbye;
            if (why.domain.empty() && session_ && connected_ &&
                nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0) {
                for (;;) {
                    const uint8_t* bytes = nullptr;
                    const ssize_t n = nghttp2_session_mem_send(session_, &bytes);
                    if (n <= 0) break;
                    goodbye.insert(goodbye.end(), bytes, bytes + n);
                }
                if (!goodbye.empty()) socket_->write(goodbye, 0);
                socket_->disconnect();
            } else {
                socket_->forceDisconnect();
            }
        }
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, stream] : streams) {
            load_.fetch_sub(1);
            auto& request = stream->request;
            if (request->done.load()) continue;
            if (noHTTP2) {
                pool.postOverHTTP1(request);
            } else if (serverClosed && !stream->finalHeaders && stream->reusedConnection &&
                       !request->retried) {
                request->retried = true;
                pool.start(request);
            } else {
                request->finish(0, std::nullopt,
                                why.domain.empty() ? QVURLError(QVURLErrorNetworkConnectionLost,
                                                                "the DoH connection was closed")
                                                   : why);
            }
        }
        // Not released inside one of the socket's own callbacks.
        queue_->async([keep = std::move(socket_)] {});
    }

    // ---- nghttp2 callbacks: record only ----------------------------------

    static Stream* streamOf(nghttp2_session* session, int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<Stream*>(source->ptr);
        const auto& body = stream->request->exchange.body;
        const size_t n = std::min(length, body.size() - stream->bodySent);
        std::copy_n(body.data() + stream->bodySent, n, buffer);
        stream->bodySent += n;
        if (stream->bodySent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                        size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                        void*) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        Stream* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        stream->headerBytes += nameLength + valueLength + 32;
        if (stream->headerBytes > QVDoHConnectionPool::kMaxResponseHeaderBytes) {
            stream->headerTooLarge = true;
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        }
        if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status") {
            int64_t status = 0;
            for (size_t i = 0; i < valueLength && i < 3; ++i)
                status = status * 10 + (value[i] >= '0' && value[i] <= '9' ? value[i] - '0' : 0);
            stream->status = status;
        }
        return 0;
    }

    static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<DoHConnection*>(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self->goaway_ = true;
        } else if (frame->hd.type == NGHTTP2_HEADERS) {
            Stream* stream = streamOf(session, frame->hd.stream_id);
            // Informational (1xx) heads are followed by the final one.
            if (stream && stream->status >= 200) stream->finalHeaders = true;
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t length, void*) {
        Stream* stream = streamOf(session, id);
        if (!stream || stream->bodyTooLarge) return 0;
        if (stream->body.size() + length > stream->request->exchange.maximumResponseSize) {
            stream->bodyTooLarge = true;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            return 0;
        }
        stream->body.insert(stream->body.end(), data, data + length);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
        auto* self = static_cast<DoHConnection*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return 0;
        auto stream = std::move(it->second);
        self->streams_.erase(it);
        self->load_.fetch_sub(1);
        self->answered_ = true;
        auto& request = stream->request;
        if (request->done.load()) return 0;
        if (stream->bodyTooLarge) {
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                       "the response is larger than its limit"));
        } else if (stream->headerTooLarge) {
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorBadServerResponse,
                                       "the response header is larger than its limit"));
        } else if (errorCode == NGHTTP2_NO_ERROR && stream->finalHeaders) {
            request->finish(stream->status, std::move(stream->body), std::nullopt);
        } else if (errorCode == NGHTTP2_REFUSED_STREAM && !request->retried) {
            // Refused before any processing (a GOAWAY or a full server):
            // safe to send again elsewhere, once.
            request->retried = true;
            self->retries_.push_back(request);
        } else {
            request->finish(
                0, std::nullopt,
                QVURLError(QVURLErrorBadServerResponse,
                           "the DoH stream ended with HTTP/2 error " + std::to_string(errorCode)));
        }
        return 0;
    }

    // Set once.
    std::string key_;
    bool pooled_ = true;
    std::string host_;
    int64_t port_ = 443;
    bool skipVerify_ = false;
    QVURLSessionSocketProvider provider_;
    qv::dispatch::QueuePtr queue_;

    std::atomic<bool> accepting_{true};
    std::atomic<size_t> load_{0};

    // The queue's own.
    std::shared_ptr<QVTCPSocketProtocol> socket_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
    std::vector<std::shared_ptr<Request>> retries_;
    bool connected_ = false;
    bool closed_ = false;
    bool goaway_ = false;
    bool answered_ = false;
    double lastRead_ = 0;
    uint64_t idleGeneration_ = 0;
};

}  // namespace qv::detail

using qv::detail::DoHConnection;

QVDoHConnectionPool& QVDoHConnectionPool::sharedInstance() {
    // Connections may still finish on their queues while the process exits.
    static auto* const pool = new QVDoHConnectionPool();
    return *pool;
}

std::string QVDoHConnectionPool::keyOf(const QVDoHExchange& e) {
    return qv::detail::toLowerASCII(e.URL.host()) + "\t" +
           std::to_string(e.URL.port().value_or(443)) + "\t" +
           (e.skipCertVerify ? "insecure" : "verified") + "\t" + e.routeKey +
           (e.socketProvider ? "\tvia" : "");
}

void QVDoHConnectionPool::post(QVDoHExchange exchange, QVDoHExchangeCompletion completion) {
    auto request = std::make_shared<Request>();
    request->deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(exchange.timeout));
    request->exchange = std::move(exchange);
    request->completion = std::move(completion);
    const auto port = request->exchange.URL.port().value_or(443);
    if (request->exchange.URL.host().empty() || port < 1 || port > 65535) {
        // Never inside the caller's call.
        QVQueueManager::executeOnQueueAsynchronizedly([request] {
            request->finish(0, std::nullopt, QVURLError(QVURLErrorBadURL, "invalid DoH URL"));
        });
        return;
    }
    if (request->remainingSeconds() <= 0) {
        QVQueueManager::executeOnQueueAsynchronizedly(
            [request] { request->finish(0, std::nullopt, timedOut()); });
        return;
    }
    start(std::move(request));
}

void QVDoHConnectionPool::start(std::shared_ptr<Request> request) {
    if (request->remainingSeconds() <= 0) {
        request->finish(0, std::nullopt, timedOut());
        return;
    }
    const std::string key = keyOf(request->exchange);
    const bool pooled = !(request->exchange.socketProvider && request->exchange.routeKey.empty());
    std::shared_ptr<DoHConnection> made;
    bool http1 = false;
    {
        std::lock_guard lock(mutex_);
        if (auto h1 = http1Until_.find(key); h1 != http1Until_.end()) {
            if (h1->second > steadySeconds())
                http1 = true;
            else
                http1Until_.erase(h1);
        }
        if (!http1) {
            auto it = pooled ? connections_.find(key) : connections_.end();
            if (it != connections_.end() && it->second->submit(request)) return;
            made = DoHConnection::create(key, pooled, request->exchange);
            ++connectionsMade_;
            if (pooled) {
                if (it != connections_.end())
                    it->second = made;
                else if (connections_.size() < kMaxPooledConnections)
                    connections_[key] = made;
            }
            made->submit(request);
        }
    }
    if (http1)
        postOverHTTP1(std::move(request));
    else
        made->connect();
}

void QVDoHConnectionPool::postOverHTTP1(std::shared_ptr<Request> request) {
    {
        std::lock_guard lock(mutex_);
        ++http1Requests_;
    }
    const double remaining = request->remainingSeconds();
    if (remaining <= 0) {
        request->finish(0, std::nullopt, timedOut());
        return;
    }
    const auto& e = request->exchange;
    QVURLRequest http(e.URL);
    http.HTTPMethod = "POST";
    for (const auto& [name, value] : e.headers) http.setValue(value, name);
    http.HTTPBody = e.body;
    auto task = QVURLSession::dataTaskWithRequest(
        std::move(http), remaining, e.maximumResponseSize, e.socketProvider,
        [request](std::optional<std::vector<uint8_t>> data,
                  std::shared_ptr<QVHTTPURLResponse> response, std::optional<QVError> error) {
            if (error)
                request->finish(0, std::nullopt, std::move(error));
            else
                request->finish(response ? response->statusCode : 0,
                                std::move(data).value_or(std::vector<uint8_t>{}), std::nullopt);
        });
    task->setSkipCertVerify(e.skipCertVerify);
    task->resume();
}

void QVDoHConnectionPool::connectionClosed(const std::string& key,
                                           const qv::detail::DoHConnection* connection) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(key);
    if (it != connections_.end() && it->second.get() == connection) connections_.erase(it);
}

void QVDoHConnectionPool::markHTTP1(const std::string& key) {
    QVLOG(QVLogSectionDNS, QVLogLevelInfo,
          "DoH server %s does not speak HTTP/2; asking it over HTTP/1.1",
          key.substr(0, key.find('\t')).c_str());
    std::lock_guard lock(mutex_);
    http1Until_[key] = steadySeconds() + kHTTP1Seconds;
}

void QVDoHConnectionPool::closeAll() {
    std::unordered_map<std::string, std::shared_ptr<DoHConnection>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(connections_);
        http1Until_.clear();
    }
    for (auto& [key, connection] : all)
        connection->close(QVURLError(QVURLErrorNetworkConnectionLost, "the network changed"));
}

QVDoHConnectionPool::Counts QVDoHConnectionPool::counts() const {
    std::lock_guard lock(mutex_);
    return {connections_.size(), connectionsMade_, http1Requests_};
}
