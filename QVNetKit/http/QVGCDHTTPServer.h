#pragma once
// QVGCDHTTPServer: the engine's HTTP/1.1 server (under the control API). It
// listens on one interface and port, wraps each accepted connection in a
// QVHTTPSession, keeps the live sessions under a cap, forwards complete
// requests to its delegate, owns the server's resource budget, and reports
// the port it listens on. Start and stop may come from any thread and follow
// each other quickly: every start, stop and loss of the listener begins a new
// listener generation, and callbacks of an older one do nothing.
//
// Clients that open connections and send their heads slowly (or never) must
// not lock others out: when the table of sessions is full, or a peer already
// holds its share of sessions still reading their heads, the oldest session
// still reading its head (of that peer, or of anyone) makes room for the new
// connection; when every session is past its head, the new connection is
// answered 503 and closed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GCDStreamSocket.h"
#include "QVHTTPServerResourceBudget.h"
#include "QVHTTPSession.h"
#include "QVLogManager.h"

class QVGCDHTTPServer;

class QVGCDHTTPServerDelegate {
public:
    virtual ~QVGCDHTTPServerDelegate() = default;
    // The server listens on `port` (the system's choice for a start with 0).
    virtual void HTTPServer(QVGCDHTTPServer* server, int64_t port) = 0;
    virtual QVHTTPSessionResponse::Ptr HTTPServer(
        QVGCDHTTPServer* server, const std::string& method, const std::string& path,
        const std::optional<std::vector<uint8_t>>& body) = 0;
    // Optional: with the header fields.
    virtual bool implementsHeadersForm() const { return false; }
    virtual QVHTTPSessionResponse::Ptr HTTPServer(QVGCDHTTPServer* server,
                                                  const std::string& method,
                                                  const std::string& path,
                                                  const QVHTTPHeaders& headers,
                                                  const std::optional<std::vector<uint8_t>>& body) {
        (void)headers;
        return HTTPServer(server, method, path, body);
    }
    // Optional: asynchronous; `complete` at most once, from any thread.
    virtual bool implementsAsynchronousForm() const { return false; }
    virtual void HTTPServer(QVGCDHTTPServer* server, const std::string& method,
                            const std::string& path, const QVHTTPHeaders& headers,
                            const std::optional<std::vector<uint8_t>>& body,
                            QVHTTPResponseCompletion complete) {
        complete(HTTPServer(server, method, path, headers, body));
    }
    // Declared for delegates that offer it; the server's own limit governs.
    virtual uint64_t maxRequestBodySizeForHTTPServer(QVGCDHTTPServer* /*server*/) { return 0; }
};

class QVGCDHTTPServer : public GCDStreamSocketDelegate,
                        public QVHTTPSessionDelegate,
                        public QVLogProtocol,
                        public std::enable_shared_from_this<QVGCDHTTPServer> {
public:
    static std::shared_ptr<QVGCDHTTPServer> init();
    static std::shared_ptr<QVGCDHTTPServer> initWithPort(
        int64_t port, std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    static std::shared_ptr<QVGCDHTTPServer> initWithDelegate(
        std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    ~QVGCDHTTPServer() override;

    void startWithDelegate(std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    void startWithPort(int64_t port, std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    // `interface`: nullopt, "" or "0.0.0.0" for all interfaces; otherwise an
    // address or interface name as the socket class reads it.
    void startWithInterface(const std::optional<std::string>& interface, int64_t port,
                            std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    void stop();
    bool isRunning() const;
    int64_t listenOnPort() const;
    void handleNewSocket(std::shared_ptr<QVTCPSocketProtocol>) {}

    // Settings: session settings apply to connections accepted afterwards,
    // budget settings at the next start.
    uint64_t maximumConcurrentSessions = 64;
    // Sessions still reading their heads that one client address may hold at
    // once (0: no limit of its own).
    uint64_t maximumSessionsPerPeer = 16;
    double headerReadTimeout = 10.0;
    double bodyReadTimeout = 30.0;
    double handlerResponseTimeout = 30.0;
    uint64_t maximumRequestHeaderSize = 65536;
    uint64_t maximumRequestBodySize = 4194304;
    uint64_t maximumResidentRequestBytes = 33554432;
    uint64_t maximumPendingRequestHandlers = 64;
    uint64_t maximumConcurrentRequestHandlers = 4;

    const std::shared_ptr<QVHTTPServerResourceBudget>& resourceBudget() const { return budget_; }
    size_t sessionCount() const;

    // GCDStreamSocketDelegate (on the shared engine queue)
    qv::dispatch::QueuePtr newSocketQueueForConnectionFromAddress(
        std::span<const uint8_t> address, GCDStreamSocket* listener) override;
    void socketDidAcceptNewSocket(GCDStreamSocket* listener,
                                  std::shared_ptr<GCDStreamSocket> newSocket) override;
    void socketDidDisconnect(GCDStreamSocket* sock, const std::optional<QVError>& error) override;

    // QVHTTPSessionDelegate (on the handler queue)
    QVHTTPSessionResponse::Ptr responseMethod(
        const std::string& method, const std::string& path,
        const std::optional<std::vector<uint8_t>>& body) override;
    bool implementsResponseWithHeaders() const override { return true; }
    QVHTTPSessionResponse::Ptr responseMethod(
        const std::string& method, const std::string& path, const QVHTTPHeaders& headers,
        const std::optional<std::vector<uint8_t>>& body) override;
    bool implementsAsynchronousResponse() const override { return true; }
    void responseMethod(const std::string& method, const std::string& path,
                        const QVHTTPHeaders& headers,
                        const std::optional<std::vector<uint8_t>>& body,
                        QVHTTPResponseCompletion complete) override;
    void didDisconnect(QVHTTPSession* session) override;

private:
    QVGCDHTTPServer();
    void _performListenerLifecycleOperation(const std::function<void()>& operation);
    void _startWithInterface(const std::optional<std::string>& interface, int64_t port,
                             std::weak_ptr<QVGCDHTTPServerDelegate> delegate);
    void _stop();
    bool _listenerIsCurrentForGeneration(const GCDStreamSocket* listener,
                                         uint64_t generation) const;
    void _enqueueOnPort(int64_t port, std::shared_ptr<GCDStreamSocket> listener,
                        uint64_t generation);
    std::shared_ptr<GCDStreamSocket> _newListener();
    std::shared_ptr<GCDStreamSocket> listener();
    void dropListener(const std::shared_ptr<GCDStreamSocket>& socket);

    std::recursive_mutex listenerLifecycleLock_;
    mutable std::mutex monitor_;
    uint64_t listenerLifecycleGeneration_ = 1;
    uint64_t pendingListenerCallbacks_ = 0;
    std::shared_ptr<QVOperationQueue> listenerCallbackQueue_;
    std::shared_ptr<QVHTTPServerResourceBudget> budget_;
    std::shared_ptr<GCDStreamSocket> listener_;
    std::vector<std::shared_ptr<QVHTTPSession>> sessions_;  // oldest first
    std::mutex delegateMutex_;
    std::weak_ptr<QVGCDHTTPServerDelegate> delegate_;
};
