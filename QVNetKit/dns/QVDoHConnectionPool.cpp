#include "QVDoHConnectionPool.h"

#include <atomic>
#include <chrono>

#include "Dispatch.h"
#include "QVHTTP2ClientSession.h"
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
// TLS layer, carrying the engine's HTTP/2 client session. All of it runs on
// the connection's queue, the session included; the session's callbacks only
// record, and what they ask for (resets, retries, the connection's end) is
// done once the session's call has returned.
class DoHConnection : public QVTCPSocketDelegate,
                      public QVHTTP2ClientSessionDelegate,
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

    // QVHTTP2ClientSessionDelegate: called inside the session's calls.
    void h2SessionDidBecomeReady(QVHTTP2ClientSession*) override {}
    void h2Session(QVHTTP2ClientSession*, int32_t id, const std::map<std::string, std::string>&,
                   int64_t status) override {
        auto it = streams_.find(id);
        // Trailers come without a status, after the final response.
        if (it == streams_.end() || status < 200) return;
        it->second->status = status;
        it->second->finalHeaders = true;
    }
    void h2Session(QVHTTP2ClientSession*, int32_t id, std::vector<uint8_t> payload) override {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream& stream = *it->second;
        if (stream.body.size() + payload.size() > stream.request->exchange.maximumResponseSize) {
            auto request = stream.request;
            drop(it);
            resets_.push_back(id);
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorDataLengthExceedsMaximum,
                                       "the response is larger than its limit"));
            return;
        }
        stream.body.insert(stream.body.end(), payload.begin(), payload.end());
    }
    void h2Session(QVHTTP2ClientSession*, int32_t id,
                   const std::optional<QVError>& error) override {
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        auto stream = std::move(it->second);
        drop(it);
        answered_ = true;
        auto& request = stream->request;
        if (request->done.load()) return;
        if (!error) {
            request->finish(stream->status, std::move(stream->body), std::nullopt);
        } else if (unprocessed(*error) && !request->retried) {
            // Refused before any processing (a GOAWAY or a full server):
            // safe to send again elsewhere, once.
            request->retried = true;
            retries_.push_back(request);
        } else {
            request->finish(0, std::nullopt, streamFailure(*error));
        }
    }
    void h2SessionDidClose(QVHTTP2ClientSession*, const std::optional<QVError>& error) override {
        sessionEnded_ = true;
        sessionError_ = error;
    }

private:
    struct Stream {
        std::shared_ptr<Request> request;
        int64_t status = 0;
        std::vector<uint8_t> body;
        bool finalHeaders = false;
        bool reusedConnection = false;  // submitted after the connection had answered
        double submittedAt = 0;
    };
    using Streams = std::unordered_map<int32_t, std::unique_ptr<Stream>>;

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

    static bool unprocessed(const QVError& error) {
        if (error.domain != QVHTTP2ClientSession::kErrorDomain) return false;
        return (error.code == 0 && error.message == "Stream abandoned by GOAWAY") ||
               (error.code == 7 && error.message == "HTTP/2 stream closed: 7");
    }

    static QVError streamFailure(const QVError& error) {
        if (error.domain != QVHTTP2ClientSession::kErrorDomain) return error;
        if (error.code == -1103 && error.message == "HTTP/2 response headers exceeded their limit")
            return QVURLError(QVURLErrorBadServerResponse,
                              "the response header is larger than its limit");
        static const std::string kClosed = "HTTP/2 stream closed: ";
        if (error.message.starts_with(kClosed))
            return QVURLError(
                QVURLErrorBadServerResponse,
                "the DoH stream ended with HTTP/2 error " + error.message.substr(kClosed.size()));
        if (error.code == -2)
            return QVURLError(QVURLErrorBadServerResponse,
                              "the DoH stream ended with HTTP/2 error 0");
        return QVURLError(QVURLErrorBadServerResponse, "HTTP/2 protocol error: " + error.message);
    }

    void drop(Streams::iterator it) {
        streams_.erase(it);
        load_.fetch_sub(1);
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

    // The session is made with the first request, often before the socket:
    // its preface waits in the session until the connection is up.
    bool ensureSession() {
        if (session_) return true;
        QVHTTP2ClientSessionOptions options;
        // The status is the caller's to judge, with the body it came with.
        options.anyStatusCompletes = true;
        options.maximumStreamHeaderBytes = QVDoHConnectionPool::kMaxResponseHeaderBytes;
        auto session = QVHTTP2ClientSession::initWithExecutionQueue(queue_, options);
        session->setDelegate(std::weak_ptr<QVHTTP2ClientSessionDelegate>(shared_from_this()));
        QVError error;
        if (!session->startWithSocket(socket_, &error)) {
            QVLOG(QVLogSectionDNS, QVLogLevelWarning, "DoH HTTP/2 session for %s failed: %s",
                  host_.c_str(), error.message.c_str());
            return false;
        }
        session_ = std::move(session);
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
        const auto& body = request->exchange.body;
        std::vector<std::vector<std::string>> fields;
        for (const auto& [name, value] : request->exchange.headers) fields.push_back({name, value});
        fields.push_back({"content-length", std::to_string(body.size())});
        QVError error;
        const int32_t id = session_->openStreamWithSpec(
            QVHTTP2RequestSpec::specWithMethod("POST", "https", std::move(path),
                                               std::move(authority), std::move(fields), true),
            &error);
        if (id < 0) {
            load_.fetch_sub(1);
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorResourceUnavailable, error.message));
            afterSessionWork();
            return;
        }
        auto stream = std::make_unique<Stream>();
        stream->request = request;
        stream->reusedConnection = answered_;
        stream->submittedAt = steadySeconds();
        streams_[id] = std::move(stream);
        // The pool lets go of a connection that takes no more requests (a
        // GOAWAY, a full connection replaced): its answers still on their
        // way keep it.
        if (!inFlight_) inFlight_ = shared_from_this();
        if (!body.empty() && !session_->writeData(body, id, &error)) {
            if (auto it = streams_.find(id); it != streams_.end()) {
                drop(it);
                resets_.push_back(id);
            }
            request->finish(0, std::nullopt,
                            QVURLError(QVURLErrorResourceUnavailable, error.message));
            afterSessionWork();
            return;
        }
        session_->finishStream(id);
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
        drop(it);
        resets_.push_back(id);
        afterSessionWork();
    }

    void readNext() {
        if (!closed_ && socket_) socket_->readData();
    }

    void receive(const std::vector<uint8_t>& data) {
        lastRead_ = steadySeconds();
        if (!session_) return;
        session_->receiveBytes(data);
        afterSessionWork();
        readNext();
    }

    // Sends what the session has to send, runs what its callbacks recorded,
    // and ends a connection the session or the server is done with.
    void afterSessionWork() {
        if (closed_ || !session_) return;
        auto resets = std::move(resets_);
        resets_.clear();
        for (int32_t id : resets) session_->resetStream(id);
        if (sessionEnded_) {
            // Its streams have been told already.
            const QVError why = sessionError_ ? streamFailure(*sessionError_)
                                              : QVURLError(QVURLErrorNetworkConnectionLost,
                                                           "the DoH server went away");
            closeOnQueue(why, false, false);
            return;
        }
        if (connected_) {
            if (auto out = session_->drainSendBuffer()) socket_->write(*out, 0);
            if (closed_) return;  // the write found the connection gone
        }
        const bool goaway = session_->goawayReceived();
        if (goaway && accepting_.exchange(false))
            QVDoHConnectionPool::sharedInstance().connectionClosed(key_, this);
        runRetries();
        if (goaway && streams_.empty()) {
            closeOnQueue(QVURLError(QVURLErrorNetworkConnectionLost, "the DoH server went away"),
                         true, false);
            return;
        }
        if (streams_.empty()) {
            scheduleIdleClose();
            // A pooled connection waits for its next request in the pool; one
            // of its own is kept until its idle close.
            if (pooled_) inFlight_.reset();
        }
    }

    void runRetries() {
        auto retries = std::move(retries_);
        retries_.clear();
        for (auto& request : retries) QVDoHConnectionPool::sharedInstance().start(request);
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
        if (session_) {
            // The streams are ours to settle below, not reported as ended.
            session_->setDelegate({});
            session_->forceClose();
        }
        if (socket_) {
            socket_->setDelegate({});
            if (why.domain.empty() && connected_)
                socket_->disconnect();
            else
                socket_->forceDisconnect();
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
        runRetries();
        // Not released inside one of the socket's or the session's own calls.
        queue_->async([socket = std::move(socket_), session = std::move(session_),
                       self = std::move(inFlight_)] {});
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
    std::shared_ptr<QVHTTP2ClientSession> session_;
    Streams streams_;
    std::vector<int32_t> resets_;  // streams given up on inside a session call
    std::vector<std::shared_ptr<Request>> retries_;
    std::shared_ptr<DoHConnection> inFlight_;  // itself, while it has streams or no pool
    bool sessionEnded_ = false;
    std::optional<QVError> sessionError_;
    bool connected_ = false;
    bool closed_ = false;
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
