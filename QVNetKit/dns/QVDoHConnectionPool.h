#pragma once
// The transport under DNS over HTTPS: one POST and its response over HTTP/2,
// on connections kept per server and route and shared by every request to
// them (streams multiplexed, TLS set up once). A server that does not take
// HTTP/2 (its TLS handshake selects no "h2") is asked over the engine's
// HTTP/1.1 client instead, and remembered as such for a while.
//
// Every request ends exactly once: with the HTTP status and the body, or
// with an error (the socket's, a time-out, a cap). Bounds: the request's own
// time-out, a response cap, 16 KiB of response header per stream, and at
// most 1024 requests waiting on one connection. Requests through a policy
// are pooled only when the caller names the route; without a name each gets
// a connection of its own.
//
// Connections live on serial queues of their own; completions are called on
// those queues, never inside the caller's call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QVError.h"
#include "QVURL.h"
#include "QVURLSession.h"

struct QVDoHExchange {
    QVURL URL;  // an https URL with a host
    std::vector<uint8_t> body;
    // Extra request fields, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    QVURLSessionSocketProvider socketProvider;  // none: a direct connection
    std::string routeKey;                       // names the provider's route
    bool skipCertVerify = false;
    double timeout = 3.0;
    uint64_t maximumResponseSize = 65536;
};

// status and body, or an error (status 0, no body).
using QVDoHExchangeCompletion = std::function<void(
    int64_t status, std::optional<std::vector<uint8_t>> body, std::optional<QVError> error)>;

namespace qv::detail {
class DoHConnection;
}

class QVDoHConnectionPool {
public:
    static QVDoHConnectionPool& sharedInstance();

    void post(QVDoHExchange exchange, QVDoHExchangeCompletion completion);
    // Closes every connection (the network changed, or connections made
    // without certificate checks must not stay); requests on them fail.
    void closeAll();

    struct Counts {
        size_t connections = 0;        // pooled and open now
        uint64_t connectionsMade = 0;  // HTTP/2 connections opened since start
        uint64_t http1Requests = 0;    // requests sent over HTTP/1.1
    };
    Counts counts() const;

    static constexpr size_t kMaxRequestsPerConnection = 1024;
    static constexpr size_t kMaxPooledConnections = 64;
    static constexpr size_t kMaxResponseHeaderBytes = 16384;
    // Connections without a request for this long are closed.
    static constexpr double kIdleSeconds = 30;
    // A server found without HTTP/2 is asked over HTTP/1.1 for this long.
    static constexpr double kHTTP1Seconds = 600;

private:
    friend class qv::detail::DoHConnection;
    QVDoHConnectionPool() = default;

    struct Request;
    static std::string keyOf(const QVDoHExchange& exchange);
    void start(std::shared_ptr<Request> request);
    void postOverHTTP1(std::shared_ptr<Request> request);
    // Called by a connection that will take no further requests.
    void connectionClosed(const std::string& key, const qv::detail::DoHConnection* connection);
    void markHTTP1(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<qv::detail::DoHConnection>> connections_;
    std::unordered_map<std::string, double> http1Until_;  // steady seconds
    uint64_t connectionsMade_ = 0;
    uint64_t http1Requests_ = 0;
};
